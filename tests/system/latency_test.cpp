// The monitor behind a USB-serial adapter that adds 16 ms to every reply, on a paced line: a
// file of bytes without a single 0xFF is written and read back whole. Every multi-block read
// then ends with CMD12 while the card still streams, which a ready-wait before CMD12 never
// lived to see.
#include <string>
#include <vector>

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

} // namespace
