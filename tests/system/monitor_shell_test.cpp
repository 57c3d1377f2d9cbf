// The monitor's shell as an operator sees it, against a minimal bridge on a pseudo-terminal.
#include <gtest/gtest.h>
#include <string>

#include "tests/support/fake_bridge.h"
#include "tests/support/transcript.h"
#include "tests/system/monitor_program.h"

namespace {

// Feeds scripted command lines to the monitor program and compares what it prints, and its exit
// status, with exact expected text. The fixture gives each shell test a fresh bridge and points
// the monitor at it through an environment variable, so a test states only its input. Nearly every
// expectation counts prompts: one per line read at the prompt, plus a last one where the input
// ends. The start-up tests skip the fixture, because they cover options and ports that stop the
// program before its first prompt.
const std::string BANNER = "Ombrel module test monitor for Win32\n";

// The 32 dump lines of `bd offset` over a buffer whose bytes all equal `fill`.
std::string uniform_dump(uint32_t offset, uint8_t fill) {
    // Each row is 8 address digits and a space, 16 groups of a space and two digits, a space, 16
    // characters and a newline: 75 in all. The part built in `line` takes 57 of its 96 bytes.
    std::string text;
    char line[96];
    char shown = fill >= 32 && fill <= 126 ? static_cast<char>(fill) : '.';
    for (uint32_t k = 0; k < 32; ++k) {
        int n = std::snprintf(line, sizeof line, "%08X ", offset + 16 * k);
        for (int i = 0; i < 16; ++i) {
            n += std::snprintf(line + n, sizeof line - n, " %02X", fill);
        }
        text += line;
        text += ' ';
        text += std::string(16, shown);
        text += '\n';
    }
    return text;
}

class MonitorShell : public ::testing::Test {
  protected:
    FakeBridge bridge;

    // After a fatal failure here gtest skips the test body but still calls TearDown, so
    // fake_bridge_stop also runs after a start that failed.
    void SetUp() override { ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{})); }
    void TearDown() override { fake_bridge_stop(&bridge); }

    Transcript run(const std::string& input, const std::vector<std::string>& args = {}) {
        return run_transcript(monitor_program(), args, input, {"TAVREK_COM1=" + bridge.path});
    }
};

} // namespace

TEST_F(MonitorShell, BannerPromptAndCleanEndOfInput) {
    Transcript t = run("");
    EXPECT_EQ(t.output, BANNER + ">\n");
    EXPECT_EQ(t.status, 0);
}

TEST_F(MonitorShell, IgnoresUnknownLinesSilently) {
    // Eight lines, the first one empty, give eight prompts, and the end of input gives the ninth.
    // Command letters are case-sensitive, and bd without a number does nothing.
    Transcript t = run("\nx1\nbz\ndq\nfz\nBD 0\nbd\nbdx\n");
    EXPECT_EQ(t.output, BANNER + std::string(9, '>') + "\n");
    EXPECT_EQ(t.status, 0);
}

TEST_F(MonitorShell, DumpShowsAddressesOfTheOffset) {
    Transcript t = run("bd 0x1F0\n");
    EXPECT_EQ(t.output, BANNER + ">" + uniform_dump(0x1F0, 0) + ">\n");
}

TEST_F(MonitorShell, FillUsesTheLowByte) {
    // 0x1FF is cut to 0xFF, and -1 gives the same byte. The second run also shows that the offset
    // may follow the command without a space.
    EXPECT_EQ(run("bf 0x1FF\nbd 0\n").output, BANNER + ">>" + uniform_dump(0, 0xFF) + ">\n");
    EXPECT_EQ(run("bf -1\nbd0\n").output, BANNER + ">>" + uniform_dump(0, 0xFF) + ">\n");
}

TEST_F(MonitorShell, EditStoresValuesUntilTheFirstNonNumber) {
    // Offsets without 0x are decimal: 10 is 0x0A in the first row and 20 is 0x14 in the second.
    // The x ends the second command, so the 3 after it is not stored at 0x15.
    Transcript t = run("be 10 1 2 3\nbe 20 1 x 3\nbd 0\n");
    std::string dump = t.output.substr(t.output.find("00000000"));
    EXPECT_EQ(dump.substr(0, 75),
              "00000000  00 00 00 00 00 00 00 00 00 00 01 02 03 00 00 00 ................\n");
    EXPECT_EQ(dump.substr(75, 75),
              "00000010  00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 ................\n");
}

TEST_F(MonitorShell, InteractiveEditDialogue) {
    Transcript t = run("be 0x20\n\n0x5A\nzz\n.\nbd 0x20\n");
    std::string expected = BANNER + ">0020 00-0021 00-0022 00-???\n0022 00->";
    ASSERT_EQ(t.output.substr(0, expected.size()), expected);
    EXPECT_EQ(t.output.substr(expected.size(), 12), "00000020  00");
    EXPECT_EQ(t.output.substr(expected.size() + 12, 3), " 5A");
    EXPECT_EQ(t.status, 0);
}

TEST_F(MonitorShell, InteractiveEditAcceptsCrLfLines) {
    Transcript t = run("be 0\r\n\r\n5\r\n.\r\nbd 0\r\n");
    EXPECT_NE(t.output.find(">0000 00-0001 00-0002 00->00000000  00 05 00"), std::string::npos)
        << t.output;
}

// Only the newline follows the dialogue's last question: no prompt for a line that never comes.
TEST_F(MonitorShell, EndOfInputInsideTheDialogueExits) {
    Transcript t = run("be 0");
    EXPECT_EQ(t.output, BANNER + ">0000 00-\n");
    EXPECT_EQ(t.status, 0);
    // The unfinished last line still counts as an answer: the dialogue moves on to 0001 before it
    // meets the end of input.
    t = run("be 0\n7");
    EXPECT_EQ(t.output, BANNER + ">0000 00-0001 00-\n");
    EXPECT_EQ(t.status, 0);
}

// A last line without its newline still runs, and the end of input then comes at a prompt.
TEST_F(MonitorShell, LastLineWithoutNewlineRunsThenEnds) {
    Transcript t = run("bf 1\nbe 0 2");
    EXPECT_EQ(t.output, BANNER + ">>>\n");
    EXPECT_EQ(t.status, 0);
}

TEST_F(MonitorShell, OffsetsOutsideTheBufferDoNothing) {
    // A dump covers 512 bytes of a 4096-byte buffer, so 3584 is the last offset accepted and 3585
    // would end one byte too far. A rejected be without values must not open the dialogue either,
    // or its question would show among the prompts.
    Transcript t = run("bd 3585\nbd -1\nbd 0xFFFFFFFF\nbe 4096 1\nbe -1 1\nbe -1\n");
    EXPECT_EQ(t.output, BANNER + std::string(7, '>') + "\n");

    t = run("bd 3584\n");
    EXPECT_EQ(t.output, BANNER + ">" + uniform_dump(3584, 0) + ">\n");
}

TEST_F(MonitorShell, EditStopsAtTheEndOfTheBuffer) {
    // Offsets 4094 and 4095 take 1 and 2, and the values 3 and 4 are dropped. The dialogue at 4095
    // then shows 02, stores 9 and ends by itself, so the next prompt directly follows its
    // question.
    Transcript t = run("be 4094 1 2 3 4\nbe 4095\n9\nbd 3584\n");
    std::string tail =
        "00000FF0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 09 ................\n";
    ASSERT_NE(t.output.find(">0FFF 02->"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find(tail), std::string::npos) << t.output;
    EXPECT_EQ(t.status, 0);
}

// The 120th character, were it stored, would be a second value for be; what follows it a
// command. A terminator stored past the line buffer is a sanitizer report in the sanitized tree,
// where this monitor is built with the sanitizers, and a failed exit status with it.
TEST_F(MonitorShell, RestOfALongLineIsDiscarded) {
    std::string first = "be 0 1";
    // The 6 characters of the command and 113 spaces make 119, which puts the 7 at position 120.
    first += std::string(119 - first.size(), ' ');
    first += "7 bf 0x41"; // beyond the 119 stored characters: must never run
    Transcript t = run(first + "\nbd 0\n");
    EXPECT_NE(t.output.find("00000000  01 00 00"), std::string::npos) << t.output;
    EXPECT_EQ(t.output.find(" 41"), std::string::npos) << t.output;
    EXPECT_EQ(t.status, 0);
}

TEST(MonitorStart, InvalidOptionsPrintTheUsageLine) {
    // 4294967296 is 2^32, one more than 32 bits can hold. The exact match on the usage line also
    // shows that neither the banner nor a prompt was printed.
    for (const char* bad :
         {"-pb3x", "pb3", "-px3", "-pb1:-5", "-pb99999999999", "-pb1:4294967296"}) {
        Transcript t = run_transcript(monitor_program(), {bad}, "bf 1\n");
        EXPECT_EQ(t.output, "Usage: tavrek -pb<n>:<bps>\n") << bad;
        EXPECT_EQ(t.status, 2) << bad;
    }
}

// Each build describes the ports it opens and the key that ends input on its console.
TEST(MonitorStart, HelpDescribesTheOptionsAndThePorts) {
    Transcript t = run_transcript(monitor_program(), {"--help"}, "");
    EXPECT_EQ(t.output.rfind("Usage: tavrek -pb<n>:<bps>\n", 0), 0u);
    for (const char* option : {"--echo", "--check", "--version", "exit status 3"}) {
        EXPECT_NE(t.output.find(option), std::string::npos) << option;
    }
    if (monitor_under_wine()) {
        EXPECT_NE(t.output.find("\\\\.\\COM<n>"), std::string::npos) << t.output;
        EXPECT_EQ(t.output.find("TAVREK_COM"), std::string::npos) << t.output;
        EXPECT_EQ(t.output.find("/dev/"), std::string::npos) << t.output;
        EXPECT_NE(t.output.find("End of input: Ctrl-Z, then Enter.\n"), std::string::npos);
    } else {
        EXPECT_NE(t.output.find("TAVREK_COM<n>"), std::string::npos);
        EXPECT_NE(t.output.find("/dev/ttyS<n-1>"), std::string::npos);
        EXPECT_NE(t.output.find("End of input: Ctrl-D at the start of a line.\n"),
                  std::string::npos);
    }
    EXPECT_EQ(t.status, 0);
}

TEST(MonitorStart, VersionOpensNoPort) {
    // The port path does not exist, so trying to open it would end in the failed start that the
    // next test expects, with status 1.
    Transcript t =
        run_transcript(monitor_program(), {"--version"}, "", {"TAVREK_COM1=/nonexistent"});
    EXPECT_EQ(t.output, "tavrek " TAVREK_VERSION "\n");
    EXPECT_EQ(t.status, 0);
}

TEST(MonitorStart, FailedBridgeNamesPortAndRate) {
    Transcript t = run_transcript(monitor_program(), {"-pb7:9600"}, "bf 1\n",
                                  {"TAVREK_COM7=/nonexistent/tty"});
    EXPECT_EQ(t.output, "SPI bridge initialization failed. (COM7:9600bps)\n");
    EXPECT_EQ(t.status, 1);
}

TEST(MonitorStart, BridgeThatAnswersWronglyIsAFailedStart) {
    FakeBridge bridge;
    FakeBridgeSetup setup;
    setup.handshake_reply = {0x08, 0x01};
    ASSERT_TRUE(fake_bridge_start(&bridge, setup));
    // No rate is given here, so the message must show the default of 312500.
    Transcript t = run_transcript(monitor_program(), {"-pb2"}, "", {"TAVREK_COM2=" + bridge.path});
    EXPECT_EQ(t.output, "SPI bridge initialization failed. (COM2:312500bps)\n");
    EXPECT_EQ(t.status, 1);
    fake_bridge_stop(&bridge);
}
