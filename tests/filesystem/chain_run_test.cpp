// Following a file's chain through runs of consecutive clusters noted at a FAT look-up: the
// right bytes in the right order on chains that break, cross FAT sectors or straddle them, no FAT
// sector read inside a run, and no run trusted after a chain was freed.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/filesystem/file_fixture.h"

namespace {

class ChainRunTest : public FileTest {
  protected:
    FileObject other{};

    // Reads of FAT sectors (any copy) logged since the counters were cleared.
    uint32_t fat_reads() const {
        uint32_t n = 0;
        for (const CardEvent& event : ram_card_log()) {
            if (event.op == CardOp::Read && event.sector >= layout.fat_start() &&
                event.sector < layout.root_start()) {
                ++n;
            }
        }
        return n;
    }
};

// Clusters from..to, in order.
std::vector<uint32_t> span(uint32_t from, uint32_t to) {
    std::vector<uint32_t> clusters;
    for (uint32_t c = from; c <= to; ++c) {
        clusters.push_back(c);
    }
    return clusters;
}

std::vector<uint32_t> joined(std::initializer_list<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> all;
    for (const std::vector<uint32_t>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Two files whose clusters interleave, read a sector at a time in turns: each gets its own bytes
// in its own order. Runs end at a break, at a FAT sector's end (FAT16: 256 entries, FAT32: 128)
// and before a straddling FAT12 entry (cluster 341), and a run that goes backwards is no run.
TEST_F(ChainRunTest, InterleavedFragmentedFilesReadBackInOrder) {
    struct Case {
        int bits;
        uint32_t clusters; // enough that the mount takes the volume for that FAT type
        std::vector<uint32_t> a, b;
    };
    const Case cases[] = {
        {16, 5000, joined({span(3, 9), {20, 22, 24}, span(250, 262), {11, 10}, span(30, 33)}),
         joined({{21, 23, 25}, span(12, 19), span(263, 270)})},
        {32, 70000, joined({span(3, 9), {20, 22, 24}, span(120, 135), {11, 10}, span(30, 33)}),
         joined({{21, 23, 25}, span(12, 19), span(136, 140)})},
        {12, 1000, joined({span(3, 9), {20, 22, 24}, span(335, 348), {11, 10}, span(30, 33)}),
         joined({{21, 23, 25}, span(12, 19), span(349, 352)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        start(layout_for(c.bits, c.clusters, 1));
        const std::vector<uint8_t> a = pattern(uint32_t(c.a.size()) * 512 - 100, 3);
        const std::vector<uint8_t> b = pattern(uint32_t(c.b.size()) * 512, 4);
        place_file(0, "A       BIN", c.a, a);
        place_file(1, "B       BIN", c.b, b);
        mount_now();
        ASSERT_EQ(file_open(&file, "A.BIN", MODE_READ), FR_OK);
        ASSERT_EQ(file_open(&other, "B.BIN", MODE_READ), FR_OK);
        std::vector<uint8_t> got_a(a.size()), got_b(b.size());
        uint32_t at_a = 0, at_b = 0;
        while (at_a < a.size() || at_b < b.size()) {
            uint32_t done = 0;
            ASSERT_EQ(file_read(&file, got_a.data() + at_a,
                                std::min<uint32_t>(512, uint32_t(a.size()) - at_a), &done),
                      FR_OK);
            at_a += done;
            ASSERT_EQ(file_read(&other, got_b.data() + at_b,
                                std::min<uint32_t>(512, uint32_t(b.size()) - at_b), &done),
                      FR_OK);
            at_b += done;
        }
        EXPECT_EQ(got_a, a);
        EXPECT_EQ(got_b, b);
        // A seek through the same chain lands on the same bytes.
        ASSERT_EQ(file_seek(&file, uint32_t(a.size()) - 700), FR_OK);
        uint8_t tail[700];
        uint32_t done = 0;
        ASSERT_EQ(file_read(&file, tail, 700, &done), FR_OK);
        ASSERT_EQ(done, 700u);
        EXPECT_TRUE(std::equal(tail, tail + 700, a.end() - 700));
    }
}

// A copy that reads a contiguous file while it writes a new one: the window holds the new
// file's FAT sector, and the source's steps inside its run read no FAT sector to take it away.
TEST_F(ChainRunTest, CopyReadsTheSourceFatOncePerSector) {
    start(layout_for(32, 70000, 1));
    const std::vector<uint8_t> source = pattern(100 * 512, 5);
    place_file(0, "SRC     BIN", span(3, 102), source);
    mount_now();
    ASSERT_EQ(file_open(&file, "SRC.BIN", MODE_READ), FR_OK);
    ASSERT_EQ(file_open(&other, "DST.BIN", MODE_WRITE | MODE_CREATE_ALWAYS), FR_OK);
    ram_card_clear_counters();
    uint8_t sector[512];
    for (uint32_t k = 0; k < 100; ++k) {
        uint32_t done = 0;
        ASSERT_EQ(file_read(&file, sector, 512, &done), FR_OK);
        ASSERT_EQ(file_write(&other, sector, 512, &done), FR_OK);
    }
    ASSERT_EQ(file_close(&other), FR_OK);
    // SRC's entries lie in FAT sector 0, DST's from cluster 103 on in sectors 0 and 1: a handful
    // of loads, where one load each way per cluster took about 200.
    EXPECT_LE(fat_reads(), 6u);
    ASSERT_EQ(file_open(&other, "DST.BIN", MODE_READ), FR_OK);
    std::vector<uint8_t> copy(source.size());
    uint32_t done = 0;
    ASSERT_EQ(file_read(&other, copy.data(), uint32_t(copy.size()), &done), FR_OK);
    EXPECT_EQ(copy, source);
}

// A file open for reading whose chain is freed under it (removed; a file without write access
// may be): the next cluster step looks at the FAT again and finds the chain gone, instead of
// reading on through clusters that another file may own by now.
TEST_F(ChainRunTest, FreedChainEndsTheRun) {
    start(layout_for(16, 5000, 1));
    const std::vector<uint8_t> a = pattern(20 * 512, 6);
    place_file(0, "A       BIN", span(3, 22), a);
    mount_now();
    ASSERT_EQ(file_open(&file, "A.BIN", MODE_READ), FR_OK);
    std::vector<uint8_t> got(a.size());
    uint32_t done = 0;
    ASSERT_EQ(file_read(&file, got.data(), 3 * 512, &done), FR_OK);
    ASSERT_EQ(fs_unlink("A.BIN"), FR_OK);
    EXPECT_EQ(file_read(&file, got.data() + done, 512, &done), FR_RW_ERROR);
}

} // namespace
