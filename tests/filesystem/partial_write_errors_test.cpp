// A write that covers only part of a sector inside a file has to read the rest of that sector
// first. When that read fails, the write fails and nothing goes back to the card: the bytes of
// the sector around the piece are not replaced by whatever the buffer held.
#include <algorithm>
#include <vector>

#include "tests/filesystem/file_fixture.h"

namespace {

class PartialWriteErrors : public FileTest {};

TEST_F(PartialWriteErrors, UnreadableSectorUnderAPartialWriteKeepsItsBytes) {
    start(layout_for(16, 5000));
    const std::vector<uint8_t> data = pattern(2000);
    place_file(0, "DATA    BIN", {3, 4, 5, 6}, data);
    mount_now();
    // The write runs on from the first sector, already loaded, into the second.
    const uint32_t second = layout.cluster_sector(4);
    const auto before = sector_bytes(second);
    ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_READ | MODE_WRITE), FR_OK);
    ASSERT_EQ(file_seek(&file, 500), FR_OK);
    ram_card_fail_sector_read_once(second);
    const std::vector<uint8_t> update(22, 0x5A);
    uint32_t written = 0;
    EXPECT_EQ(file_write(&file, update.data(), 22, &written), FR_RW_ERROR);
    EXPECT_EQ(written, 12u); // up to the end of the first sector
    EXPECT_TRUE(file.flags & FILE_ERROR);
    file_close(&file); // a broken file may or may not report again; its data is what counts
    EXPECT_EQ(sector_bytes(second), before);
    std::vector<uint8_t> expected = data;
    std::fill(expected.begin() + 500, expected.begin() + 512, 0x5A);
    EXPECT_EQ(read_back("DATA.BIN"), expected); // the first sector went back before the second
}

} // namespace
