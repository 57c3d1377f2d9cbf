// The link to the bridge on slow lines, behind an adapter's turnaround, and through a stall of
// the bridge's replies: every command works on a slow line, a stall fails at most the command in
// flight, every later command works without di, and no sector is taken for another.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fsck_lines.h"
#include "tests/system/volume_fixture.h"

namespace {

#ifdef TAVREK_SIM_BIN
const std::string SIM = TAVREK_SIM_BIN;
#else
const std::string SIM;
#endif

// Every rc= the monitor printed is rc=0.
bool all_results_ok(const std::string& output) {
    static const std::regex result("rc=(\\d+)");
    bool any = false;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), result);
         it != std::sregex_iterator(); ++it) {
        any = true;
        if ((*it)[1] != "0") {
            return false;
        }
    }
    return any;
}

struct LineCase {
    uint32_t rate;
    uint32_t latency;
    uint8_t fill;
};

// The slow lines move less: 9600 bit/s carries under a kilobyte a second, a 0xFF twice as long.
uint32_t sectors_at(uint32_t rate) {
    return rate < 38400 ? 2 : 8;
}

uint32_t file_bytes_at(uint32_t rate) {
    if (rate < 38400) {
        return 512;
    }
    if (rate < 115200) {
        return 4096;
    }
    return rate < 312500 ? 16384 : 40960;
}

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.rate << "bps_" << c.latency << "ms_" << int(c.fill);
}

class SlowLine : public VolumeTest, public ::testing::WithParamInterface<LineCase> {};

// The sim paces the line at the monitor's rate and adds the adapter's turnaround; the raw
// commands, then a file written and read back on a volume, all give rc=0, and the card holds
// what was written.
TEST_P(SlowLine, EveryCommandWorksAndTheBytesAreEqual) {
    if (IsSkipped() || SIM.empty()) {
        return;
    }
    const LineCase c = GetParam();
    const uint32_t sectors = sectors_at(c.rate);
    const uint32_t size = file_bytes_at(c.rate);
    make_volume(12, 4096, 4);
    char fill[8];
    std::snprintf(fill, sizeof fill, "0x%02X", c.fill);
    std::ostringstream input;
    input << "di\nbf " << fill << "\nbw 1000 1\nbw 1010 " << sectors << "\nbf 0x00\nbr 1010 "
          << sectors << "\nbd " << (sectors - 1) * 512 << "\ndd 1000\nfi\nfo 0x0A F.BIN\nfw "
          << size << " " << fill << "\nfc\nfo 1 F.BIN\nfr " << size << "\nfc\n";
    const std::string rate = std::to_string(c.rate);
    Transcript t =
        run_transcript(SIM,
                       {"--image", image, "--type", "sdhc", "--pace", rate, "--latency",
                        std::to_string(c.latency), "--", monitor_program(), "-pb1:" + rate},
                       input.str(), {}, 120000);
    ASSERT_EQ(t.status, 0) << t.output;
    EXPECT_TRUE(all_results_ok(t.output)) << t.output;
    const std::vector<uint8_t> sector(512, c.fill);
    // bd of the last sector read, then dd 1000: the same bytes twice.
    EXPECT_NE(t.output.find(dump_text(sector.data(), 512, (sectors - 1) * 512) + ">Sector:1000\n" +
                            dump_text(sector.data(), 512, 0)),
              std::string::npos)
        << t.output;
    const std::vector<uint8_t> bytes = image_bytes();
    for (uint32_t s : std::vector<uint32_t>{1000, 1010, 1010 + sectors - 1}) {
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bytes.begin() + s * 512)) << s;
    }
    EXPECT_EQ(get("F.BIN"), std::vector<uint8_t>(size, c.fill));
    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;
}

std::vector<LineCase> line_cases() {
    std::vector<LineCase> cases;
    for (uint32_t rate : {9600u, 38400u, 57600u, 115200u, 312500u}) {
        for (uint32_t latency : {0u, 16u}) {
            for (uint8_t fill : {uint8_t(0x55), uint8_t(0xFF)}) {
                cases.push_back({rate, latency, fill});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowLine, ::testing::ValuesIn(line_cases()), [](const auto& info) {
    return std::to_string(info.param.rate) + "bps_" + std::to_string(info.param.latency) + "ms_" +
           (info.param.fill == 0xFF ? "FF" : "55");
});

// Delays a card counts in bytes clocked, behind an adapter's 16 ms turnaround: the waits poll in
// the longest read-backs once the card is later than it was, and keep what they learned, so the
// commands show what they show on a card without the delay.
struct CardDelay {
    const char* name;
    const char* type;
    std::vector<std::string> options;
};

const CardDelay card_delays[] = {
    {"Access2000", "sdhc", {"--access-delay", "2000"}},
    {"Busy30000", "sdhc", {"--busy-bytes", "30000"}},
    {"Access300", "sdhc", {"--access-delay", "300"}},
    {"SdV1Access3200",
     "sdv1",
     {"--access-delay", "3200"}}, // about the longest NSAC of MMC and SD v1
};

class SlowCard : public VolumeTest, public ::testing::WithParamInterface<CardDelay> {};

TEST_P(SlowCard, DelaysCountedInBytesWorkBehindAnAdapter) {
    if (IsSkipped() || SIM.empty()) {
        return;
    }
    const CardDelay& c = GetParam();
    blank_card(4096);
    const std::string input =
        "di\nds\ndd 5\nbr 10 8\nbf 0x55\nbw 5\nbw 10 8\ndd 5\nbr 10 8\nbd 3584\n";
    std::vector<std::string> args{"--image", image, "--type", c.type, "--latency", "16"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--", monitor_program()});
    Transcript t = run_transcript(SIM, args, input, {}, 60000);
    blank_card(4096);
    Transcript healthy = run_transcript(
        SIM, {"--image", image, "--type", c.type, "--latency", "16", "--", monitor_program()},
        input, {}, 60000);
    ASSERT_EQ(t.status, 0);
    EXPECT_TRUE(all_results_ok(t.output)) << t.output;
    EXPECT_EQ(t.output, healthy.output);
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowCard, ::testing::ValuesIn(card_delays),
                         [](const auto& info) { return std::string(info.param.name); });

// A command family of the stall tests: the lines before it, the command the stall hits, and the
// commands after it, which must all work.
struct Family {
    const char* name;
    const char* setup;
    const char* command;
    const char* follow;
    bool writes_file;
};

constexpr const char* RAW_FOLLOW = "br 8040 8\nbd 0\nbd 3584\ndd 8050\ndd\n";
constexpr const char* FILE_FOLLOW = "fi\nfo 1 SRC.BIN\nfe 8192\nfd 512\nfc\n";

const Family families[] = {
    {"br8", "di\n", "br 8000 8\nbd 2048\n", RAW_FOLLOW, false},
    {"dd", "di\n", "dd 8000\n", RAW_FOLLOW, false},
    {"fw", "fi\nfo 0x0A NEW.BIN\n", "fw 20480 0x55\n", "fc\n", true},
    {"fr", "fi\nfo 1 SRC.BIN\n", "fr 16384\n", "fc\n", false},
};

struct StallCase {
    int family;
    uint32_t stall_ms;
    uint32_t latency;
};

// The bridge's replies counted in a --stats file.
uint64_t replies_in(const std::string& stats) {
    std::vector<uint8_t> bytes = file_bytes(stats);
    const std::string text(bytes.begin(), bytes.end());
    uint64_t sum = 0;
    for (const char* kind : {"handshake", "config", "exchange", "readback"}) {
        std::smatch found;
        if (std::regex_search(text, found, std::regex(std::string("\"") + kind + "\": (\\d+)"))) {
            sum += std::stoull(found[1]);
        }
    }
    return sum;
}

class Stall : public VolumeTest, public ::testing::WithParamInterface<StallCase> {
  protected:
    std::vector<uint8_t> source;

    // FAT12 with a file, and raw sectors behind it that each hold a pattern of their own.
    void make_card() {
        make_volume(12, 4096, 4);
        source = pattern(16384, 31);
        put("SRC.BIN", source);
        std::vector<uint8_t> bytes = image_bytes();
        const std::vector<uint8_t> raw = pattern(100 * 512, 32);
        std::copy(raw.begin(), raw.end(), bytes.begin() + 8000 * 512);
        std::FILE* file = std::fopen(image.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        std::fclose(file);
    }

    Transcript run_healthy(const std::string& input, const std::string& stats) {
        return run_transcript(
            SIM, {"--image", image, "--type", "sdhc", "--stats", stats, "--", monitor_program()},
            input, {}, 60000);
    }
};

// A stall of the bridge's replies of 150 ms or 1.2 s in the middle of a command: that command
// may fail and says so; the ones after it work without di and show the right sectors; the
// volume is sound but for the file being written; a new monitor on the same bridge works.
TEST_P(Stall, FailsAtMostTheCommandInFlight) {
    if (IsSkipped() || SIM.empty()) {
        return;
    }
    const StallCase c = GetParam();
    const Family& f = families[c.family];
    make_card();
    const std::string base = directory + "/base.img";
    std::filesystem::copy_file(image, base);
    auto restore = [&] {
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
    };
    const std::string stats = directory + "/stats.json";
    const std::string setup = f.setup;
    const std::string through = setup + f.command;
    const std::string whole = through + f.follow + RAW_FOLLOW + FILE_FOLLOW;
    // The healthy session, in three lengths: where the command's output starts and ends, and
    // where in the bridge's replies the command runs.
    Transcript before = run_healthy(setup, stats);
    const uint64_t setup_replies = replies_in(stats);
    restore();
    Transcript command = run_healthy(through, stats);
    const uint64_t command_replies = replies_in(stats) - setup_replies;
    restore();
    Transcript healthy = run_healthy(whole, stats);
    restore();
    ASSERT_EQ(healthy.status, 0);
    ASSERT_GT(command_replies, 0u);
    ASSERT_TRUE(all_results_ok(healthy.output)) << healthy.output;
    const std::string prefix = before.output.substr(0, before.output.size() - 1);
    const std::string healthy_command =
        command.output.substr(prefix.size(), command.output.size() - 1 - prefix.size());
    const std::string suffix = healthy.output.substr(command.output.size() - 1);

    // The stalled session, on a bridge served on its own, so that a second monitor can follow.
    const std::string link = directory + "/bridge";
    const std::string stall =
        "stall:" + std::to_string(setup_replies + 1 + (command_replies - 1) / 2) + ":" +
        std::to_string(c.stall_ms);
    ChildStreams streams;
    streams.output = open("/dev/null", O_WRONLY | O_CLOEXEC);
    streams.error = streams.output;
    Child sim = child_start({SIM, "--image", image, "--type", "sdhc", "--latency",
                             std::to_string(c.latency), "--fault", stall, "--link", link},
                            streams);
    close(streams.output);
    ASSERT_GT(sim.pid, 0);
    for (int i = 0; i < 200 && !std::filesystem::exists(link); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<std::string> env{"TAVREK_COM1=" + link};
    Transcript t = run_transcript(monitor_program(), {}, whole, env, 60000);
    const std::string second = std::string("di\n") + RAW_FOLLOW;
    Transcript again = run_transcript(monitor_program(), {}, second, env, 30000);
    kill(sim.pid, SIGTERM);
    child_wait(&sim);
    SCOPED_TRACE(std::string(f.name) + " with --fault " + stall + " --latency " +
                 std::to_string(c.latency));

    ASSERT_EQ(t.status, 0) << t.output;
    ASSERT_TRUE(t.output.starts_with(prefix)) << t.output;
    ASSERT_TRUE(t.output.ends_with(suffix)) << "a command after the stall failed:\n" << t.output;
    const std::string shown =
        t.output.substr(prefix.size(), t.output.size() - prefix.size() - suffix.size());
    // The command in flight shows what a healthy one shows, or fails and says so.
    if (shown != healthy_command) {
        EXPECT_FALSE(all_results_ok(shown)) << "a failure reported as success:\n" << shown;
    }
    EXPECT_EQ(get("SRC.BIN"), source);
    const std::vector<uint8_t> now = image_bytes();
    const std::vector<uint8_t> was = file_bytes(base);
    EXPECT_TRUE(
        std::equal(now.begin() + 8000 * 512, now.begin() + 8100 * 512, was.begin() + 8000 * 512))
        << "a raw sector changed";
    std::string report;
    if (!fsck(&report)) {
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(f.writes_file && allowed_fsck_line(line, false)) << line;
        }
    }
    // A second monitor on the same bridge: its handshake and commands find the line in step.
    restore();
    Transcript fresh = run_healthy(second, stats);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.output, fresh.output);
}

std::vector<StallCase> stall_cases() {
    std::vector<StallCase> cases;
    for (int family = 0; family < int(std::size(families)); ++family) {
        for (uint32_t stall : {150u, 1200u}) {
            for (uint32_t latency : {0u, 16u}) {
                cases.push_back({family, stall, latency});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Commands, Stall, ::testing::ValuesIn(stall_cases()), [](const auto& info) {
    return std::string(families[info.param.family].name) + "_" +
           std::to_string(info.param.stall_ms) + "ms_latency" + std::to_string(info.param.latency);
});

} // namespace
