// Every fault form of tavrek-sim against a command of each family: the command shows its result
// within a bound, the monitor takes the next command, and no sector outside the command's target
// changes. The target is what the same commands change on a healthy card: a failure may stop a
// command early, never send its writes elsewhere.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "emulator/options.h"
#include "tests/system/volume_fixture.h"

namespace {

// Longest run of one case, monitor start to exit. The slowest cases wait out a card timeout a
// few times: init-never costs about a second per initialisation attempt.
constexpr int BOUND_MS = 8000;

const std::vector<uint8_t> SOURCE = pattern(10000, 21);
const std::vector<uint8_t> KEEP = pattern(3000, 22);

// Where sector faults aim, on the volume of the test.
struct Places {
    uint32_t source_data; // first data sector of SRC.BIN
    uint32_t root;        // first root directory sector
    uint32_t fat;         // first FAT sector
    uint32_t free_data;   // first sector of the first free cluster (where a new file goes)
    uint32_t middle;      // the middle one of the sectors a healthy run changes
};

const std::string R = "rc=\\d+ FR_[A-Z_]+\\n";
const std::string LISTING = "([-DRHSA]{5} [^\\n]*\\n)*(" + R +
                            "|[^\\n]*File\\(s\\)[^\\n]*\\n[^\\n]*Dir\\(s\\)(, [^\\n]*\\n|\\n" + R +
                            "))";

struct Family {
    const char* name;
    std::string setup;        // lines before the command (no faults aimed at them)
    std::string setup_answer; // their output, as a pattern
    std::string input;        // the command's lines
    std::string answer;       // their output, dump lines taken out, as a pattern
    uint32_t (*read_aim)(const Places&);
    uint32_t (*write_aim)(const Places&);
    unsigned reject; // the command index that reject-cmd refuses
    bool formats;    // the card's files are its target
};

constexpr uint32_t RAW = 8100; // raw transfers go near the card's end, behind every file

const Family families[] = {
    {"di", "", "", "di\n", "rc=\\d+\\n>", [](const Places&) { return RAW; },
     [](const Places&) { return RAW; }, 41, false},
    {"dd", "di\n", "rc=\\d+\\n>", "dd 8100\n", "(rc=\\d+\\n|Sector:8100\\n)>",
     [](const Places&) { return RAW; }, [](const Places&) { return RAW; }, 17, false},
    {"br", "di\n", "rc=\\d+\\n>", "br 8100 4\n", "\\nrc=\\d+>",
     [](const Places&) { return RAW + 1; }, [](const Places&) { return RAW + 1; }, 18, false},
    {"bw", "di\n", "rc=\\d+\\n>", "bf 0xA5\nbw 8100 4\n", ">\\nrc=\\d+>",
     [](const Places&) { return RAW + 2; }, [](const Places&) { return RAW + 2; }, 25, false},
    {"fi_fl", "", "", "fi\nfl\n", "rc=0 FR_OK\\n>" + LISTING + ">",
     [](const Places& p) { return p.root; }, [](const Places& p) { return p.root; }, 17, false},
    {"fo_fr", "fi\n", "rc=0 FR_OK\\n>", "fo 1 SRC.BIN\nfr 10000\nfc\n",
     R + ">(" + R + ")?>" + R + ">", [](const Places& p) { return p.source_data + 1; },
     [](const Places& p) { return p.source_data + 1; }, 18, false},
    {"fw", "fi\n", "rc=0 FR_OK\\n>", "fo 0x0A NEW.BIN\nfw 10000 0x55\nfc\n",
     R + ">(" + R + ")?>" + R + ">", [](const Places& p) { return p.fat; },
     [](const Places& p) { return p.free_data + 1; }, 25, false},
    {"fx", "fi\n", "rc=0 FR_OK\\n>", "fx SRC.BIN COPY.BIN\n",
     "\\nOpening \"SRC.BIN\"(" + R + "|\\nCreating \"COPY.BIN\"(" + R +
         "|\\nCopying\\.\\.\\.\\n\\d+ bytes copied\\.(\\n" + R + ")?))>",
     [](const Places& p) { return p.source_data + 1; },
     [](const Places& p) { return p.free_data + 1; }, 25, false},
    {"fk", "fi\n", "rc=0 FR_OK\\n>", "fk NEWDIR\n", R + ">", [](const Places& p) { return p.root; },
     [](const Places& p) { return p.root; }, 24, false},
    {"fm", "fi\n", "rc=0 FR_OK\\n>", "fm 0 4096\nY\n",
     "\\nThe card will be formatted\\. Are you sure\\? \\(Y/n\\)=" + R + ">",
     [](const Places& p) { return p.middle; }, [](const Places& p) { return p.middle; }, 24, true},
};

void PrintTo(const Family& f, std::ostream* out) {
    *out << f.name;
}

// What a healthy card shows for a family: the sectors its commands change, and how many card
// commands and sectors written the setup and the whole run take (to aim the vanishing card into
// the command).
struct Baseline {
    std::set<uint32_t> changed;
    uint64_t setup_commands = 0;
    uint64_t all_commands = 0;
    uint64_t setup_writes = 0;
    uint64_t all_writes = 0;
    uint64_t setup_replies = 0; // bridge replies (handshake, config, exchange, read-back)
    uint64_t all_replies = 0;
    uint64_t setup_reply_bytes = 0;
    uint64_t all_reply_bytes = 0;
    std::string output; // dump lines taken out
};

// Whether a fault form must change what a family shows: each is aimed where the family reads,
// writes or talks to the card, so that a case cannot pass by missing its command. Write faults
// cannot reach the reading families, read faults not the raw write nor the format (which reads
// nothing), and corrupted replies may by chance all fall on bytes nobody looks at.
bool must_show(const std::string& fault, const std::string& family) {
    // A reply byte lost is found at once and the link put back in step, so that a command that
    // repeats its step (di's initialisation) may still succeed.
    if (fault == "corrupt-replies" || fault == "lose-byte") {
        return false;
    }
    if (fault == "read-error" || fault == "no-token") {
        return family != "di" && family != "bw" && family != "fm";
    }
    // A stall in the middle of di lands in the initialisation's attempts (one trip each), where
    // the failed attempt is followed, once the link is back in step, by one the card answers.
    if (fault == "stall" && family == "di") {
        return false;
    }
    if (fault == "write-refuse" || fault == "busy-ms" || fault == "vanish-after-writes") {
        return family == "bw" || family == "fw" || family == "fx" || family == "fk" ||
               family == "fm";
    }
    return true;
}

// The fault forms come from tavrek-sim's own table, so that a new form cannot go untested: the
// case of a form this file gives no arguments for fails.
std::span<const SimFaultForm> forms() {
    return options_fault_forms();
}

std::string stats_text(const std::string& stats_path) {
    std::vector<uint8_t> bytes = file_bytes(stats_path);
    return std::string(bytes.begin(), bytes.end());
}

// A top-level count of a --stats file.
uint64_t stats_count(const std::string& stats_path, const std::string& key) {
    std::smatch found;
    std::string text = stats_text(stats_path);
    std::regex count("\"" + key + "\": (\\d+)");
    return std::regex_search(text, found, count) ? std::stoull(found[1]) : 0;
}

// The bridge's replies counted in a --stats file: one for each handshake, config, exchange and
// read-back command.
uint64_t bridge_replies(const std::string& stats_path) {
    return stats_count(stats_path, "handshake") + stats_count(stats_path, "config") +
           stats_count(stats_path, "exchange") + stats_count(stats_path, "readback");
}

// The sum of the counts in the "card_commands" object of a --stats file.
uint64_t card_commands(const std::string& stats_path) {
    std::string text = stats_text(stats_path);
    size_t start = text.find("\"card_commands\"");
    size_t end = text.find('}', start);
    uint64_t sum = 0;
    if (start == std::string::npos || end == std::string::npos) {
        return 0;
    }
    std::string part = text.substr(start, end - start);
    std::regex count(": (\\d+)");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), count);
         it != std::sregex_iterator(); ++it) {
        sum += std::stoull((*it)[1]);
    }
    return sum;
}

// The output with every dump line ("%08X  ..." to its newline, at a line's or a prompt's start)
// taken out, so that the answers can be compared as patterns.
std::string without_dump_lines(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        bool line_start = at == 0 || text[at - 1] == '\n' || text[at - 1] == '>';
        bool dump =
            line_start && at + 10 <= text.size() && text[at + 8] == ' ' && text[at + 9] == ' ';
        for (size_t k = 0; dump && k < 8; ++k) {
            dump = std::isxdigit(static_cast<unsigned char>(text[at + k])) != 0;
        }
        if (dump) {
            size_t end = text.find('\n', at);
            at = end == std::string::npos ? text.size() : end + 1;
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string escaped(const std::string& text) {
    static const std::regex special("[.^$|()\\[\\]{}*+?\\\\]");
    return std::regex_replace(text, special, "\\$&");
}

// The next commands after each case's command: they answer without the card.
const std::string FOLLOW = "bf 0x5A\nbd 3584\n";

class FaultMatrix : public VolumeTest,
                    public ::testing::WithParamInterface<std::tuple<int, Family>> {
  protected:
    // The volume of every case: FAT12, two files, free space behind them.
    void make_card() {
        make_volume(12, 4096, 4);
        put("SRC.BIN", SOURCE);
        put("KEEP.BIN", KEEP);
    }

    Transcript run_sim(const std::string& input, const std::vector<std::string>& options,
                       int timeout_ms) {
#ifdef TAVREK_SIM_BIN
        std::vector<std::string> args{"--image", image, "--type", "sdhc"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--", monitor_program()});
        return run_transcript(TAVREK_SIM_BIN, args, input, {}, timeout_ms);
#else
        (void)input, (void)options, (void)timeout_ms;
        return {};
#endif
    }

    // Measured once per family on a healthy card; every case starts from the same volume.
    const Baseline& baseline(const Family& f) {
        static std::map<std::string, Baseline> known;
        auto found = known.find(f.name);
        if (found != known.end()) {
            return found->second;
        }
        Baseline b;
        std::string base = directory + "/base.img";
        std::string stats = directory + "/stats.json";
        std::filesystem::copy_file(image, base);
        run_sim(f.setup, {"--stats", stats}, 30000);
        b.setup_commands = card_commands(stats);
        b.setup_writes = stats_count(stats, "sectors_written");
        b.setup_replies = bridge_replies(stats);
        b.setup_reply_bytes = stats_count(stats, "bytes_to_host");
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
        std::vector<uint8_t> before = image_bytes();
        Transcript t = run_sim(f.setup + f.input + FOLLOW, {"--stats", stats}, 30000);
        EXPECT_EQ(t.status, 0) << t.output;
        b.all_commands = card_commands(stats);
        b.all_writes = stats_count(stats, "sectors_written");
        b.all_replies = bridge_replies(stats);
        b.all_reply_bytes = stats_count(stats, "bytes_to_host");
        b.output = without_dump_lines(t.output);
        for (uint32_t s : changed_sectors(before, image_bytes())) {
            b.changed.insert(s);
        }
        std::filesystem::copy_file(base, image, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(base);
        return known.emplace(f.name, b).first->second;
    }
};

TEST_P(FaultMatrix, ReportedInTimeNothingElseWritten) {
    const std::string fault = forms()[size_t(std::get<0>(GetParam()))].name;
    const Family& f = std::get<1>(GetParam());
    make_card();
    const Baseline& healthy = baseline(f);
    ASSERT_GT(healthy.all_commands, healthy.setup_commands);
    if (f.formats || f.input.starts_with("bf") || f.input.starts_with("fo 0x0A") ||
        f.input.starts_with("fx") || f.input.starts_with("fk")) {
        ASSERT_FALSE(healthy.changed.empty()) << "a healthy " << f.name << " writes nothing";
    }

    std::vector<uint8_t> before = image_bytes();
    Places places{};
    std::vector<uint8_t> source = root_entry(before, "SRC     BIN");
    ASSERT_EQ(source.size(), 32u);
    places.source_data = fat_cluster_sectors(layout, {fat_entry_cluster(layout, source.data())})[0];
    places.root = layout.root_start;
    places.fat = layout.fat_start;
    uint32_t free_cluster = 2;
    while (fat_entry(before, free_cluster) != 0) {
        ++free_cluster;
    }
    places.free_data = fat_cluster_sectors(layout, {free_cluster})[0];
    places.middle = healthy.changed.empty()
                        ? 0
                        : *std::next(healthy.changed.begin(), long(healthy.changed.size() / 2));

    std::string fault_option = fault;
    if (fault == "init-never" || fault == "silent-bridge") {
        // No arguments.
    } else if (fault == "read-error" || fault == "no-token") {
        fault_option += ":" + std::to_string(f.read_aim(places));
    } else if (fault == "write-refuse") {
        fault_option += ":" + std::to_string(f.write_aim(places));
    } else if (fault == "busy-ms") {
        fault_option += ":600"; // longer than the card layer waits for a written block
    } else if (fault == "reject-cmd") {
        fault_option += ":" + std::to_string(f.reject);
    } else if (fault == "vanish-after-commands") {
        // Half way through the command's own card commands (before the only one, if one).
        fault_option +=
            ":" + std::to_string(healthy.setup_commands +
                                 (healthy.all_commands - healthy.setup_commands - 1) / 2);
    } else if (fault == "vanish-after-writes") {
        // Half way through the command's sectors written (after its first, if one); families that
        // write nothing never meet it.
        fault_option +=
            ":" +
            std::to_string(healthy.setup_writes +
                           std::max<uint64_t>(1, (healthy.all_writes - healthy.setup_writes) / 2));
    } else if (fault == "corrupt-replies") {
        fault_option += ":10000:5";
    } else if (fault == "stall") {
        // Half way through the command's replies, longer than any reply's time-out.
        fault_option += ":" +
                        std::to_string(healthy.setup_replies + 1 +
                                       (healthy.all_replies - healthy.setup_replies) / 2) +
                        ":1200";
    } else if (fault == "lose-byte") {
        fault_option +=
            ":" + std::to_string(healthy.setup_reply_bytes + 1 +
                                 (healthy.all_reply_bytes - healthy.setup_reply_bytes) / 2);
    } else {
        FAIL() << "the fault matrix has no case for --fault " << fault << ": aim it at each family";
    }
    SCOPED_TRACE(std::string(f.name) + " with --fault " + fault_option);

    auto start = std::chrono::steady_clock::now();
    Transcript t = run_sim(f.setup + f.input + FOLLOW, {"--fault", fault_option}, BOUND_MS);
    long elapsed = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
    RecordProperty("elapsed_ms", int(elapsed));
    ASSERT_FALSE(t.timed_out) << "no end within " << BOUND_MS << " ms:\n" << t.output;
    EXPECT_LT(elapsed, BOUND_MS);

    if (fault == "silent-bridge") {
        // Without a bridge the monitor cannot start: it says so and ends before any command.
        EXPECT_EQ(t.output, "SPI bridge initialization failed. (COM1:312500bps)\n");
        EXPECT_EQ(t.status, 1);
    } else {
        EXPECT_EQ(t.status, 0);
        // The command's answer, then the next commands: bf and a buffer dump that still answers.
        std::vector<uint8_t> fill(512, 0x5A);
        EXPECT_TRUE(t.output.ends_with(">" + dump_text(fill.data(), 512, 3584) + ">\n"))
            << t.output;
        std::regex whole(escaped(BANNER) + ">" + f.setup_answer + f.answer + ">>\\n");
        EXPECT_TRUE(std::regex_match(without_dump_lines(t.output), whole)) << t.output;
        EXPECT_TRUE(std::regex_match(healthy.output, whole)) << healthy.output;
    }
    if (must_show(fault, f.name)) {
        EXPECT_NE(without_dump_lines(t.output), healthy.output) << "the fault did not show";
    }

    std::vector<uint8_t> after = image_bytes();
    for (uint32_t s : changed_sectors(before, after)) {
        EXPECT_EQ(healthy.changed.count(s), 1u) << "sector " << s << " changed outside the target";
    }
    if (!f.formats) {
        EXPECT_EQ(get("SRC.BIN"), SOURCE);
        EXPECT_EQ(get("KEEP.BIN"), KEEP);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, FaultMatrix,
                         ::testing::Combine(::testing::Range(0, int(forms().size())),
                                            ::testing::ValuesIn(families)),
                         [](const auto& info) {
                             std::string name =
                                 std::string(forms()[size_t(std::get<0>(info.param))].name) + "_" +
                                 std::get<1>(info.param).name;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

} // namespace
