// The progress line of fx, fr and fw: on standard error when it is a terminal, refreshed while
// a paced transfer runs, cleared at its end, and never in standard output.
#include <regex>
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

constexpr uint32_t SIZE = 24000;
const std::string INPUT = "fi\nfo 1 BIG.BIN\nfr 24000\nfx BIG.BIN COPY.BIN\nfo 0x0A W.BIN\n"
                          "fw 24000 0x41\nfc\n";

// What a terminal shows of the output, line by line is not needed: the progress line never
// moves to another line. Returns every text the line showed (each time it was written out)
// and leaves the final contents in *shown.
std::vector<std::string> render(const std::string& stream, std::string* shown) {
    std::vector<std::string> texts;
    std::string line;
    size_t cursor = 0;
    std::string run;
    auto end_run = [&]() {
        if (!run.empty()) {
            texts.push_back(run);
            run.clear();
        }
    };
    for (char c : stream) {
        if (c == '\b') {
            end_run();
            if (cursor > 0) {
                --cursor;
            }
        } else if (c == '\r') {
            end_run();
            cursor = 0;
        } else {
            run += c;
            if (cursor < line.size()) {
                line[cursor] = c;
            } else {
                line += c;
            }
            ++cursor;
        }
    }
    end_run();
    *shown = line;
    return texts;
}

class ProgressLine : public VolumeTest {
  protected:
    void make_card() {
        make_volume(16, 16384, 4);
        put("BIG.BIN", pattern(SIZE, 9));
    }
};

TEST_F(ProgressLine, ShownOnATerminalAndClearedStandardOutputUnchanged) {
    if (monitor_under_wine()) {
        // The wine wrapper sends the program's standard error through a file (a helper process
        // wine starts would otherwise hold the stream open), so tavrek.exe never sees a terminal.
        GTEST_SKIP() << "under wine standard error is not a terminal";
    }
    make_card();
    std::vector<std::string> args{"--image", image, "--pace", "312500", "--", monitor_program()};
#ifdef TAVREK_SIM_BIN
    Transcript paced = run_transcript_terminal_stderr(TAVREK_SIM_BIN, args, INPUT, {}, 120000);
#else
    Transcript paced;
#endif
    ASSERT_EQ(paced.status, 0) << paced.output;
    EXPECT_EQ(get("COPY.BIN"), pattern(SIZE, 9));

    // The same commands without a terminal on standard error print exactly the same.
    make_card();
    Transcript plain = run(INPUT);
    EXPECT_EQ(paced.output, plain.output);
    EXPECT_EQ(plain.output, BANNER + ">rc=0 FR_OK\n>rc=0 FR_OK\n>>\nOpening \"BIG.BIN\"\n"
                                     "Creating \"COPY.BIN\"\nCopying...\n24000 bytes copied.>"
                                     "rc=0 FR_OK\n>>rc=0 FR_OK\n>\n");

    std::string shown;
    std::vector<std::string> texts = render(paced.error, &shown);
    const std::regex progress(R"( (\d+) of 24000 bytes \((\d+)%\), \d+\.\d KiB/s *)");
    // The texts of each transfer, in order; a clear ends a transfer. Counted by what the line
    // showed, not by how long anything took: the paced line makes each transfer last longer
    // than one refresh interval (24000 bytes are 0.77 s at 312500 bit/s), so each shows its
    // line at least once however loaded the machine is, and more often the slower it runs.
    std::vector<std::vector<unsigned long>> transfers(1);
    for (const std::string& text : texts) {
        std::smatch m;
        if (std::regex_match(text, m, progress)) {
            const unsigned long done = std::stoul(m[1]);
            EXPECT_LE(done, SIZE);
            EXPECT_EQ(std::stoul(m[2]), done * 100 / SIZE);
            if (!transfers.back().empty()) {
                EXPECT_GE(done, transfers.back().back()) << paced.error;
            }
            transfers.back().push_back(done);
        } else if (text.find_first_not_of(' ') == std::string::npos) {
            transfers.emplace_back();
        } else {
            ADD_FAILURE() << "unexpected text on standard error: \"" << text << "\"";
        }
    }
    // Three transfers, each shown and then cleared, and nothing after the last clear: the
    // terminal's line is blank again.
    ASSERT_EQ(transfers.size(), 4u) << paced.error;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(transfers[i].empty()) << "transfer " << i << ": " << paced.error;
    }
    EXPECT_TRUE(transfers[3].empty()) << paced.error;
    EXPECT_EQ(shown.find_first_not_of(' '), std::string::npos) << paced.error;
}

} // namespace
