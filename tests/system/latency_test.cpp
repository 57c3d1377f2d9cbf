// The monitor behind a USB-serial adapter that adds 16 ms to every reply, on a paced line: a
// file of bytes without a single 0xFF is written and read back whole. Every multi-block read
// then ends with CMD12 while the card still streams, which a ready-wait before CMD12 never
// lived to see.
#include <string>
#include <vector>

#include "tests/support/host_tools.h"
#include "tests/system/monitor_program.h"
#include "tests/system/volume_fixture.h"

namespace {

class BehindAnAdapter : public VolumeTest {};

TEST_F(BehindAnAdapter, FileWithout0xFFIsWrittenAndReadBackAt16Ms) {
    if (IsSkipped()) {
        return;
    }
    make_volume(16, 32768, 8); // 4 KiB clusters: runs of 8 sectors
    constexpr size_t SIZE = 256 * 1024;
    const std::vector<uint8_t> bytes(SIZE, 0x55);
    Transcript t = run("fi\nfo 0x0A A.BIN\nfw 262144 0x55\nfc\nfo 1 A.BIN\nfr 262144\n"
                       "fe 261632\nfd 512\nfc\n",
                       {"--pace", "312500", "--latency", "16"});
    ASSERT_EQ(t.status, 0) << t.output;
    // fr prints nothing when it read every byte; the last sector, read again, dumps as written.
    EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>rc=0 FR_OK\n>>rc=0 FR_OK\n>rc=0 FR_OK\n>>" +
                            "rc=0 FR_OK\n\nfptr = 261632(0x3FE00)>" +
                            dump_text(bytes.data(), 512, 261632) + ">rc=0 FR_OK\n>\n");
    EXPECT_EQ(get("A.BIN"), bytes);
    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;
}

// A file written, copied and read back behind a 16 ms adapter, with the card layer's transfers
// left open between the calls of each command: the bytes match, the volume is clean, and no
// transfer is open at any prompt. The monitor's output and the card's trace go to one file in
// the order they happened: a prompt must follow the end (stop token or CMD12) of every transfer
// that the command before it began.
TEST_F(BehindAnAdapter, NoTransferIsOpenAtAnyPromptAt16Ms) {
    if (IsSkipped()) {
        return;
    }
    make_volume(16, 32768, 8);
    const std::string input =
        "fi\nfo 0x0A A.BIN\nfw 262144 0x5A\nfc\nfx A.BIN B.BIN\nfo 1 B.BIN\nfr 262144\n";
    const std::string log = directory + "/log.txt";
#ifdef TAVREK_SIM_BIN
    std::string ignored;
    ASSERT_EQ(sh_status("printf %s " + shell_quote(input) + " | " + TAVREK_SIM_BIN +
                            std::string(" --image ") + shell_quote(image) +
                            " --type sdhc --latency 16 --trace -- " + monitor_program() + " >" +
                            shell_quote(log) + " 2>&1",
                        &ignored),
              0);
#endif
    const std::vector<uint8_t> bytes = file_bytes(log);
    const std::string text(bytes.begin(), bytes.end());
    const std::string tag = "tavrek-sim: ";
    std::string open; // the command that began the transfer still open, if any
    std::string monitor_output;
    int prompts = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, tag.size(), tag) == 0) {
            const size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at + tag.size(), end - at - tag.size());
            if ((line.starts_with("CMD25 ") || line.starts_with("CMD18 ")) &&
                line.ends_with("-> 0x00")) {
                open = line;
            } else if (line.starts_with("stop token") || line.starts_with("CMD12 ")) {
                open.clear();
            }
            at = end + 1;
            continue;
        }
        if (text[at] == '>') {
            ++prompts;
            EXPECT_EQ(open, "") << "a transfer is open at prompt " << prompts;
        }
        monitor_output += text[at];
        ++at;
    }
    EXPECT_EQ(prompts, 8);
    EXPECT_EQ(monitor_output.find("rc=8"), std::string::npos) << monitor_output;
    EXPECT_NE(monitor_output.find("262144 bytes copied."), std::string::npos) << monitor_output;
    const std::vector<uint8_t> expected(262144, 0x5A);
    EXPECT_EQ(get("A.BIN"), expected);
    EXPECT_EQ(get("B.BIN"), expected);
    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;
}

} // namespace
