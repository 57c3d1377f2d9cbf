// Paths of the free count, the volume sync, the mount and the file transfers that a sound card
// and a sound volume never take, but where a failing card or a damaged entry would otherwise
// cost data or show wrong figures.
#include <cstring>
#include <vector>

#include "tests/filesystem/file_fixture.h"

namespace {

class VolumeErrors : public FileTest {};

// On FAT12 the entry of cluster 341 straddles the first two FAT sectors. When the second cannot
// be read, the free count is an error, also when the next read of that sector works again: not a
// count that took a byte of the wrong sector for half of that entry.
TEST_F(VolumeErrors, Fat12FreeCountWithAnUnreadableSecondFatSectorIsAnError) {
    start(layout_for(12, 400));
    mount_now();
    ram_card_fail_sector_read_once(layout.fat_start() + 1);
    uint32_t free_count = 0;
    Volume* mounted = nullptr;
    EXPECT_EQ(fs_getfree("", &free_count, &mounted), FR_RW_ERROR);
    EXPECT_EQ(volume.free_clusters, FREE_UNKNOWN);
}

// A FAT32 volume without FSInfo keeps its free count in memory only, once counted: writing a
// file then syncs without ever writing the reserved sectors, where an FSInfo sector 0 would be
// the boot record.
TEST_F(VolumeErrors, Fat32WithoutFsinfoNeverWritesTheReservedSectors) {
    Layout l = layout_for(32, 70000);
    l.fsinfo = 0;
    start(l);
    mount_now();
    const auto boot = sector_bytes(0);
    uint32_t free_count = 0;
    Volume* mounted = nullptr;
    ASSERT_EQ(fs_getfree("", &free_count, &mounted), FR_OK);
    ASSERT_NE(volume.free_clusters, FREE_UNKNOWN);
    const std::vector<uint8_t> data = pattern(3000);
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_ALWAYS), FR_OK);
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, data.data(), 3000, &written), FR_OK);
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(volume.free_clusters, free_count - 6);
    for (const CardEvent& e : ram_card_log()) {
        EXPECT_FALSE(e.op == CardOp::Write && e.sector < layout.fat_start()) << e.sector;
    }
    EXPECT_EQ(sector_bytes(0), boot);
    EXPECT_EQ(read_back("NEW.BIN"), data);
}

// An FSInfo sector without the closing 0xAA55 is not trusted: its free count is not shown.
TEST_F(VolumeErrors, FsinfoWithoutItsClosingSignatureIsIgnored) {
    Layout l = layout_for(32, 70000);
    l.fsinfo_free = 1234;
    l.fsinfo_next = 77;
    start(l);
    patch16(1, 510, 0);
    mount_now();
    EXPECT_EQ(volume.free_clusters, FREE_UNKNOWN);
    EXPECT_EQ(volume.last_cluster, 0u);
}

// A name that begins with a digit is a name, not a drive number, unless a ':' follows the digit.
TEST_F(VolumeErrors, NamesBeginningWithADigitAreNoDrive) {
    start(layout_for(16, 5000));
    place_file(0, "2019    TXT", {3}, pattern(10));
    mount_now();
    EXPECT_EQ(file_open(&file, "2019.TXT", MODE_READ), FR_OK);
    EXPECT_EQ(file_open(&file, "0:2019.TXT", MODE_READ), FR_OK);
    EXPECT_EQ(file_open(&file, "2:2019.TXT", MODE_READ), FR_INVALID_DRIVE);
}

// A read that reaches the end of a sector whose buffer holds unwritten bytes writes them back
// first. When that write fails, the read fails and the file is marked broken: the bytes
// written before are not silently dropped.
TEST_F(VolumeErrors, ReadWhoseBufferCannotBeWrittenBackFails) {
    start(layout_for(16, 5000));
    place_file(0, "DATA    BIN", {3, 4, 5, 6}, pattern(2000));
    mount_now();
    ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_READ | MODE_WRITE), FR_OK);
    const std::vector<uint8_t> update(100, 0x5A);
    uint32_t count = 0;
    ASSERT_EQ(file_write(&file, update.data(), 100, &count), FR_OK);
    ASSERT_TRUE(file.flags & FILE_BUFFER_DIRTY);
    ram_card_fail_write(1);
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(file_read(&file, out.data(), 1000, &count), FR_RW_ERROR);
    EXPECT_EQ(count, 412u); // up to the sector's end
    EXPECT_TRUE(file.flags & FILE_ERROR);
    EXPECT_EQ(file_read(&file, out.data(), 1000, &count), FR_RW_ERROR);
}

// A file whose entry has a size but no cluster is damage: reading it fails instead of reading
// the boot record as its first sector.
TEST_F(VolumeErrors, ReadOfASizeWithoutAClusterFails) {
    start(layout_for(16, 5000));
    put_entry(root_sector(layout), 0, {"EMPTY   BIN", ATTR_ARCHIVE, 0, 1000});
    mount_now();
    ASSERT_EQ(file_open(&file, "EMPTY.BIN", MODE_READ), FR_OK);
    std::vector<uint8_t> out(1000);
    uint32_t count = 0;
    EXPECT_EQ(file_read(&file, out.data(), 1000, &count), FR_RW_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ram_card_counters().read_calls, 1u); // the root sector of the open only
}

// A write that would take the file past 4 GiB - 1 writes nothing and reports a short count; the
// size would otherwise wrap to a few bytes and the file's data be lost behind it.
TEST_F(VolumeErrors, WriteThatWouldPassFourGibWritesNothing) {
    start(layout_for(16, 5000));
    place_file(0, "HUGE    BIN", {3}, pattern(512), ATTR_ARCHIVE, 0xFFFFFF00u);
    mount_now();
    ASSERT_EQ(file_open(&file, "HUGE.BIN", MODE_WRITE), FR_OK);
    const std::vector<uint8_t> data(0x100, 0x33);
    uint32_t written = 1;
    EXPECT_EQ(file_write(&file, data.data(), 0x100, &written), FR_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(file.file_size, 0xFFFFFF00u);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    // One byte less fits.
    EXPECT_EQ(file_write(&file, data.data(), 0xFF, &written), FR_OK);
    EXPECT_EQ(written, 0xFFu);
    EXPECT_EQ(file.file_size, 0xFFFFFF00u);
}

// A writable seek past the free space stops where the last free cluster ends: the pointer and
// the size say what the chain holds, and the close records exactly that chain.
TEST_F(VolumeErrors, SeekPastTheFreeSpaceEndsAtTheLastCluster) {
    start(layout_for(16, 5000));
    for (uint32_t c = 2; c < 5002 - 3; ++c) {
        set_fat(layout, c, 0x0FFFFFFF); // three clusters are left
    }
    mount_now();
    ASSERT_EQ(file_open(&file, "SEEK.BIN", MODE_WRITE | MODE_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(file_seek(&file, 10 * 512), FR_OK);
    EXPECT_EQ(file.fptr, 3 * 512u);
    EXPECT_EQ(file.file_size, 3 * 512u);
    ASSERT_EQ(file_close(&file), FR_OK);
    const std::vector<uint8_t> entry = root_entry(0);
    EXPECT_EQ(le32(entry, 28), 3 * 512u); // the size field
    EXPECT_EQ(chain_on_card(entry_start(entry)), (std::vector<uint32_t>{4999, 5000, 5001}));
}

} // namespace
