// The Win32 serial port, performance counter and local time of tavrek.exe's platform layer, under
// wine, through link_probe.exe against a bridge on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/bridge/rate_probe.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/transcript.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string BANNER = "Ombrel module test monitor for Win32\n";

// The line of the probe's output that begins with `step=`; empty when there is none.
std::string line_of(const std::string& output, const std::string& step) {
    std::string text = "\n" + output;
    size_t at = text.find("\n" + step + "=");
    if (at == std::string::npos) {
        return "";
    }
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The decimal number after `key=` in a line; -1 when it has none.
long long number(const std::string& line, const std::string& key) {
    size_t at = (" " + line).find(" " + key + "=");
    if (at == std::string::npos) {
        return -1;
    }
    return std::stoll(line.substr(at + key.size() + 1));
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

class WineLink : public ::testing::Test {
  protected:
    FakeBridge bridge;

    void start(const FakeBridgeSetup& setup) { ASSERT_TRUE(fake_bridge_start(&bridge, setup)); }
    void TearDown() override { fake_bridge_stop(&bridge); }

    Transcript probe(const std::vector<std::string>& args) {
        return run_transcript(LINK_PROBE_BIN, args, "", {"TAVREK_COM1=" + bridge.path});
    }
};

TEST_F(WineLink, ReadsGiveUpAfter100MsPlus1MsPerByte) {
    FakeBridgeSetup setup;
    setup.silent = true; // answers the handshake, then nothing
    start(setup);
    Transcript t = probe({"1", "312500", "exchange", "block:300"});
    ASSERT_EQ(t.status, 0) << t.output;
    std::string open = line_of(t.output, "open");
    EXPECT_EQ(number(open, "open"), 1) << t.output;
    // The flush at open waits for 100 ms of quiet before the handshake goes out.
    EXPECT_GE(number(open, "ms"), 96) << t.output;
    std::string exchange_line = line_of(t.output, "exchange");
    EXPECT_EQ(exchange_line.substr(0, 12), "exchange=FF ") << t.output;
    long long exchange = number(exchange_line, "ms");
    EXPECT_GE(exchange, 96) << t.output;
    EXPECT_LT(exchange, 101 + 250) << t.output;
    // The exchange's reply is owed: the link is out of step, and nothing more is read from it.
    std::string refused = line_of(t.output, "block");
    EXPECT_EQ(number(refused, "block"), 0) << t.output;
    EXPECT_LT(number(refused, "ms"), 50) << t.output;

    // On a link in step, a block that never comes: its leading byte is given up after 101 ms,
    // and the rest of a reply that is already late is not waited for.
    t = probe({"1", "312500", "block:300"});
    ASSERT_EQ(t.status, 0) << t.output;
    std::string block_line = line_of(t.output, "block");
    EXPECT_EQ(number(block_line, "block"), 0) << t.output;
    long long block = number(block_line, "ms");
    EXPECT_GE(block, 96) << t.output;
    EXPECT_LT(block, 101 + 250) << t.output;
}

TEST_F(WineLink, BlocksOfZeroAndFFBytesCrossTheLineExactly) {
    start(FakeBridgeSetup{});
    Bytes card;
    for (int i = 0; i < 64; ++i) {
        card.push_back(i % 4 == 0 ? 0x00 : i % 4 == 1 ? 0xFF : uint8_t(i * 37));
    }
    fake_bridge_queue(&bridge, card); // the bridge frames them with a byte before and after
    Transcript t = probe({"1", "312500", "block:64", "send:00FFFF01FE"});
    ASSERT_EQ(t.status, 0) << t.output;
    std::string block_line = line_of(t.output, "block");
    EXPECT_EQ(number(block_line, "block"), 66) << t.output;
    EXPECT_TRUE(block_line.ends_with(" data=" + hex(card))) << t.output;

    // On the wire after the handshake: the read-back request, then the escaped data block.
    Bytes expected{0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F, 0xFF, 0x09, 0x01};
    for (int i = 0; i < 64; ++i) {
        expected.insert(expected.end(), {0xFF, 0xFF}); // each pair clocks one byte out of the card
    }
    expected.insert(expected.end(), {0xFF, 0x09, 0x00});
    expected.insert(expected.end(), {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFE});
    Bytes wire = fake_bridge_received(&bridge, expected.size(), 2000);
    EXPECT_EQ(hex(wire), hex(expected));
}

TEST_F(WineLink, LineRunsRaw8N1WithRtsCtsAtTheAskedRate) {
    start(FakeBridgeSetup{});
    Transcript t = probe({"1", "115200"});
    ASSERT_EQ(t.status, 0) << t.output;
    // The terminal keeps what the port's settings made of it after the program ended. A rate
    // outside wine's table (312500) reaches a pseudo-terminal as 38400, hence a standard one here.
    EXPECT_EQ(probe_output_rate(bridge.slave_holder), 115200u);
    EXPECT_EQ(probe_raw_8n1_rtscts(bridge.slave_holder), 1);
}

TEST(WineClock, TimersRunOnThePerformanceCounter) {
    auto start = std::chrono::steady_clock::now();
    Transcript t = run_transcript(LINK_PROBE_BIN, {"0", "0", "timer:0", "timer:700"}, "");
    auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    ASSERT_EQ(t.status, 0) << t.output;
    EXPECT_NE(t.output.find("timer=0 ms=0\n"), std::string::npos) << t.output;
    size_t at = t.output.find("timer=700 ms=");
    ASSERT_NE(at, std::string::npos) << t.output;
    long long timer = std::stoll(t.output.substr(at + 13));
    EXPECT_GE(timer, 700) << t.output;
    EXPECT_LT(timer, 1000) << t.output;
    EXPECT_GE(host_ms, 700); // the counter's rate is the real one, not just self-consistent
}

// Wine takes its time zone from TZ, as the C library does: in UTC, 13 h 30 min east of it and
// 11 h west, so that the system time (UTC) cannot pass for the local one.
TEST(WineClock, LocalTimeIsTheHostsCalendarTime) {
    const char* saved = std::getenv("TZ");
    const std::string old = saved != nullptr ? saved : "";
    for (const char* zone : {"UTC0", "TAV-13:30", "TAV+11"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        time_t before = time(nullptr);
        Transcript t =
            run_transcript(LINK_PROBE_BIN, {"0", "0", "time"}, "", {std::string("TZ=") + zone});
        time_t after = time(nullptr);
        ASSERT_EQ(t.status, 0) << t.output;
        size_t at = t.output.find("time=");
        ASSERT_NE(at, std::string::npos) << t.output;
        std::string shown = t.output.substr(at + 5, 19);
        bool matched = false;
        for (time_t s = before; s <= after && !matched; ++s) {
            tm parts{};
            localtime_r(&s, &parts);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
            matched = shown == text;
        }
        EXPECT_TRUE(matched) << shown;
    }
    if (saved != nullptr) {
        setenv("TZ", old.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(WineMonitor, BannerAndInitialisationAt312500) {
    char pattern[] = "/tmp/tavrek-wine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string image = std::string(pattern) + "/card.img";
    Transcript t = run_transcript(
        TAVREK_SIM_BIN,
        {"--image", image, "--size", "4M", "--type", "sdhc", "--", TAVREK_BIN, "-pb1:312500"},
        "di\n");
    std::remove(image.c_str());
    rmdir(pattern);
    EXPECT_EQ(t.output, BANNER + ">rc=0\n>\n");
    EXPECT_EQ(t.status, 0);
}

TEST(WineMonitor, MissingPortPrintsTheFailureAndExits1) {
    const struct {
        const char* option;
        const char* message;
    } cases[] = {
        {"-pb9:9600", "SPI bridge initialization failed. (COM9:9600bps)\n"}, // mapped to nothing
        {"-pb0", "SPI bridge initialization failed. (COM0:312500bps)\n"},    // no such device
    };
    for (const auto& c : cases) {
        Transcript t = run_transcript(TAVREK_BIN, {c.option}, "di\n");
        EXPECT_EQ(t.output, c.message) << c.option;
        EXPECT_EQ(t.status, 1) << c.option;
    }
}

// Ports from COM10 on exist only in the \\.\ form; the prefix maps them all, so a port without
// a terminal behind it is missing instead of a host device.
TEST(WineMonitor, PortsAboveNineOpenThroughTheDeviceForm) {
    FakeBridge bridge;
    ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{}));
    for (const char* port : {"10", "12", "99", "256"}) {
        Transcript t = run_transcript(TAVREK_BIN, {std::string("-pb") + port}, "bf 1\n",
                                      {std::string("TAVREK_COM") + port + "=" + bridge.path});
        EXPECT_EQ(t.output, BANNER + ">>\n") << port;
        EXPECT_EQ(t.status, 0) << port;
    }
    fake_bridge_stop(&bridge);
    Transcript t = run_transcript_with_stderr(TAVREK_BIN, {"-pb11"}, "");
    EXPECT_EQ(t.output, "SPI bridge initialization failed. (COM11:312500bps)\n");
    EXPECT_EQ(t.error.rfind("tavrek: \\\\.\\COM11: ", 0), 0u) << t.error;
    EXPECT_EQ(t.status, 1);
}

// msvcrt's text mode ends input from a file at a 0x1A byte on Windows; the monitor reads its
// input in binary mode, so the byte is part of a line as on POSIX. (Wine's msvcrt does not end
// the input there either: this keeps the bytes as given, it cannot show the Windows fault.)
TEST(WineMonitor, ByteOfValue1AInInputIsNoEndOfFile) {
    FakeBridge bridge;
    ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{}));
    Transcript t =
        run_transcript(TAVREK_BIN, {}, "x\x1A\nbf 0x41\nbd 0\n", {"TAVREK_COM1=" + bridge.path});
    fake_bridge_stop(&bridge);
    EXPECT_NE(t.output.find(">>>00000000  41 41"), std::string::npos) << t.output;
    EXPECT_EQ(t.status, 0);
}

// On a console msvcrt leaves standard output unbuffered, one WriteFile per character, unless
// the monitor buffers it. Wine's relay trace counts the calls for the banner and one bd 0, with
// standard output on a terminal, as a console user has it.
TEST(WineMonitor, ConsoleOutputTakesFewWrites) {
    FakeBridge bridge;
    ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{}));
    char pattern[] = "/tmp/tavrek-relay-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    const std::string input = directory + "/input";
    const std::string trace = directory + "/relay";
    {
        std::FILE* f = std::fopen(input.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("bd 0\n", f);
        std::fclose(f);
    }
    // Standard error is the terminal; the program's standard output goes there, its own standard
    // error (the trace) into a file.
    const std::string script = "ln -sfn '" + bridge.path + "' '" + WINE_PORTS +
                               "/com1' && exec 3>&2 && "
                               "WINEPREFIX='" WINE_PREFIX
                               "' WINEDEBUG=+relay WINEDLLOVERRIDES='mscoree,mshtml=' "
                               "timeout -k 5 120 '" WINE_PROGRAM "' '" TAVREK_EXE "' <'" +
                               input + "' >&3 2>'" + trace + "'";
    Transcript t = run_transcript_terminal_stderr("/bin/sh", {"-c", script}, "", {}, 180000);
    fake_bridge_stop(&bridge);
    std::remove((std::string(WINE_PORTS) + "/com1").c_str());
    EXPECT_EQ(t.status, 0) << t.error;
    EXPECT_NE(t.error.find("Ombrel module test monitor for Win32"), std::string::npos) << t.error;
    std::FILE* f = std::fopen(trace.c_str(), "r");
    ASSERT_NE(f, nullptr);
    size_t writes = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strstr(line, "Call KERNEL32.WriteFile(") != nullptr) {
            ++writes;
        }
    }
    std::fclose(f);
    std::remove(trace.c_str());
    std::remove(input.c_str());
    rmdir(pattern);
    // 32 dump lines of 75 characters, the banner and the prompts: about 2450 characters, and as
    // many calls unbuffered (2451 measured, against 37 buffered). The link's own writes and
    // those of wine's console come on top of those of standard output.
    EXPECT_GT(writes, 0u);
    EXPECT_LT(writes, 100u);
}

} // namespace

// make run-win32's recipe: a prefix of its own, made on the first run, whose COM1 leads to the
// sim's terminal; tavrek.exe formats the card there and writes a file.
TEST(WineRun, RunWin32ServesTavrekExeOnTheSimsCard) {
    char pattern[] = "/tmp/tavrek-run-win32-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string image = dir + "/card.img";
    const std::string input = "di\nfi\nfm 1 4096\nY\nfo 0x0A A.TXT\nfw 100 0x41\nfc\nfl\n";
    Transcript t = run_transcript(
        RUN_WIN32_SCRIPT,
        {dir + "/wine", TAVREK_SIM_BIN, TAVREK_EXE, "--image", image, "--size", "16M", "--"}, input,
        {}, 240000);
    // Its COM ports lead into the run's own folder, and to nothing else.
    const std::string links = dir + "/wine/prefix/dosdevices";
    char target[256] = {};
    const ssize_t n = readlink((links + "/com1").c_str(), target, sizeof target - 1);
    const std::string com1 = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    std::string output;
    for (char c : t.output) {
        if (c != '\r') {
            output += c;
        }
    }
    // The prefix's server is ended before the folder goes.
    const std::string cleanup = "WINEPREFIX='" + dir + "/wine/prefix' timeout 30 wineserver -k " +
                                "2>/dev/null; rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
    EXPECT_EQ(com1, dir + "/wine/ports/com1");
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(output.starts_with(BANNER + ">rc=0\n>rc=0 FR_OK\n>\nThe card will be formatted. "
                                            "Are you sure? (Y/n)=rc=0 FR_OK\n>rc=0 FR_OK\n>>rc=0 "
                                            "FR_OK\n>----A "))
        << output;
    EXPECT_NE(output.find("       100  A.TXT\n   1 File(s),       100 bytes total\n"),
              std::string::npos)
        << output;
}
