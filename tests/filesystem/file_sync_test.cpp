/*
 * Drives writes, syncs and closes against a card held in RAM and checks what reaches the card, in
 * which order and how often. A test builds a disk image, mounts it, runs file calls on the shared
 * file object, then reads the card's log, counters and raw sectors. A close of a modified file
 * goes through the data buffer, the directory entry and the card's own sync, and on FAT32 the
 * FSInfo record can be written too. Faults are armed after the mount, so the numbering of failing
 * card calls begins with the file calls under test.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "filesystem/file_sync.h"
#include "tests/filesystem/file_fixture.h"

namespace {

class FileSyncTest : public FileTest {
  protected:
    // DATA.BIN: hidden, 1000 bytes in clusters 5 and 6, written on 2001-02-03 04:05:06.
    void start_with_data(const Layout& l) {
        // The image has to be complete before mount_now, because later changes to the raw sectors
        // would go behind the back of the mounted volume.
        start(l);
        place_file(0, "DATA    BIN", {5, 6}, pattern(1000));
        // Slot 0 is filled a second time to give the entry its hidden attribute and a known write
        // time, which the tests compare with the state after a close.
        put_entry(root_sector(layout), 0,
                  {"DATA    BIN", ATTR_HIDDEN, 5, 1000, fat_pack_date(2001, 2, 3),
                   fat_pack_time(4, 5, 6)});
        // The creation time and date are neighbouring 16-bit little-endian fields, so one 32-bit
        // patch sets both, with the date in the upper half.
        patch32(root_sector(layout), DIR_CREATE_TIME,
                fat_pack_date(2000, 1, 1) << 16 | fat_pack_time(1, 2, 4));
        mount_now();
    }

    // Counts the logged write commands that cover the sector, whatever their length. A write of 4
    // sectors from 10 covers 10 to 13, so it counts once for 13 and not at all for 14.
    uint32_t writes_to(uint32_t sector) const {
        uint32_t n = 0;
        for (const CardEvent& event : ram_card_log()) {
            n += event.op == CardOp::Write && event.sector <= sector &&
                 sector < event.sector + event.count;
        }
        return n;
    }
};

TEST_F(FileSyncTest, ZeroByteWriteThenCloseRewritesTheEntryOnce) {
    start_with_data(layout_for(16, 5000, 1));
    // The clock is set before the open, so the write stamp in the entry can be compared with exact
    // values.
    fake_clock_set({2007, 9, 9, 14, 30, 59});
    ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_WRITE), FR_OK);
    // A start value other than 0 shows that the call itself stores the count.
    uint32_t written = 5;
    ASSERT_EQ(file_write(&file, "", 0, &written), FR_OK);
    EXPECT_EQ(written, 0u);
    // Even a write of no bytes marks the file modified, yet nothing has gone to the card so far,
    // the open included.
    EXPECT_TRUE(file.flags & FILE_MODIFIED);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(file.volume, nullptr);
    // The buffer holds no new data, so the close costs one write for the entry's sector and one
    // control call for the card sync.
    EXPECT_EQ(ram_card_counters().write_calls, 1u);
    EXPECT_EQ(ram_card_counters().control_calls, 1u);
    const std::vector<uint8_t> entry = root_entry(0);
    // The archive bit is added to the attributes and the hidden bit survives.
    EXPECT_EQ(entry[DIR_ATTRIBUTES], ATTR_HIDDEN | ATTR_ARCHIVE);
    // Hours take the bits from 11 up, minutes those from 5 up, and seconds are halved: 14 << 11 |
    // 30 << 5 | 29 gives 0x73DD. The date counts years from 1980: 27 << 9 | 9 << 5 | 9 gives
    // 0x3729.
    EXPECT_EQ(le16(entry, DIR_WRITE_TIME), 0x73DDu);
    EXPECT_EQ(le16(entry, DIR_WRITE_DATE), 0x3729u);
    EXPECT_EQ(le16(entry, DIR_CREATE_TIME), fat_pack_time(1, 2, 4));
    EXPECT_EQ(le16(entry, DIR_CREATE_DATE), fat_pack_date(2000, 1, 1));
    EXPECT_EQ(le32(entry, DIR_SIZE), 1000u);
    EXPECT_EQ(entry_start(entry), 5u);

    // The close has cleared file.volume, so every further call on the object must be refused
    // before it touches the card.
    ram_card_clear_counters();
    EXPECT_EQ(file_close(&file), FR_INVALID_OBJECT);
    EXPECT_EQ(file_sync(&file), FR_INVALID_OBJECT);
    uint8_t byte;
    EXPECT_EQ(file_read(&file, &byte, 1, &written), FR_INVALID_OBJECT);
    EXPECT_EQ(file_write(&file, &byte, 1, &written), FR_INVALID_OBJECT);
    EXPECT_EQ(file_seek(&file, 1), FR_INVALID_OBJECT);
    EXPECT_EQ(ram_card_counters().write_calls + ram_card_counters().read_calls, 0u);
}

// Reading and seeking leave the modified flag unset, and a close without that flag skips both the
// entry and the card sync.
TEST_F(FileSyncTest, CloseOfAnUnwrittenFileWritesNothing) {
    start_with_data(layout_for(16, 5000, 1));
    ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_READ | MODE_WRITE), FR_OK);
    uint8_t bytes[700];
    uint32_t got = 0;
    ASSERT_EQ(file_read(&file, bytes, 700, &got), FR_OK);
    ASSERT_EQ(file_seek(&file, 10), FR_OK);
    ram_card_clear_counters();
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(ram_card_counters().write_calls + ram_card_counters().control_calls, 0u);
}

// A sync that fails at any of its steps leaves the file modified and open, so that the close can
// be repeated and then records everything.
TEST_F(FileSyncTest, FailedSyncCanBeRepeated) {
    // The values follow the order of the steps inside a sync, so each one stops it a step later
    // than the one before.
    enum class Fault { BufferWrite, EntryLoad, WindowWrite, CardSync };
    for (Fault fault :
         {Fault::BufferWrite, Fault::EntryLoad, Fault::WindowWrite, Fault::CardSync}) {
        SCOPED_TRACE(static_cast<int>(fault));
        start_with_data(layout_for(16, 5000, 1));
        ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_READ | MODE_WRITE), FR_OK);
        // Offset 1000 lies at byte 488 of the second sector, so four more bytes fit without
        // filling it and no write is forced before the close.
        ASSERT_EQ(file_seek(&file, 1000), FR_OK);
        uint32_t written = 0;
        ASSERT_EQ(file_write(&file, "tail", 4, &written), FR_OK); // stays in the buffer
        switch (fault) {
        case Fault::BufferWrite:
            ram_card_fail_write(1);
            break;
        case Fault::EntryLoad:
            ram_card_fail_read(1); // the window holds the FAT, the entry's sector is read
            break;
        case Fault::WindowWrite:
            // The first write of the close is the data buffer, the second the window with the
            // changed entry.
            ram_card_fail_write(2);
            break;
        case Fault::CardSync:
            ram_card_set_sync_fails(true);
            break;
        }
        EXPECT_EQ(file_close(&file), FR_RW_ERROR);
        // A failed close keeps the volume pointer and the flag; without them the second close
        // would be refused or would record nothing.
        EXPECT_EQ(file.volume, &volume);
        EXPECT_TRUE(file.flags & FILE_MODIFIED);
        // The sync fault stays on until it is switched off, unlike the counted faults, which hit a
        // single call.
        ram_card_set_sync_fails(false);
        ASSERT_EQ(file_close(&file), FR_OK);
        EXPECT_EQ(le32(root_entry(0), DIR_SIZE), 1004u);
        const std::vector<uint8_t> back = read_back("DATA.BIN");
        ASSERT_EQ(back.size(), 1004u);
        EXPECT_EQ(std::string(back.end() - 4, back.end()), "tail");
    }
}

// One volume and one write to DATA.BIN, with the expectation whether a reserved sector gets
// written.
struct FsInfoCase {
    const char* name;
    int fat_bits;
    uint32_t clusters;
    bool known; // the free count is known before the write
    bool allocate;
    bool rewritten;
};

// The FSInfo record of FAT32 is rewritten at a sync when the free count changed, and never on
// FAT12 or FAT16, whose reserved sectors hold no such record.
TEST_F(FileSyncTest, FsInfoIsRewrittenOnlyOnFat32AndOnlyWhenItChanged) {
    const FsInfoCase cases[] = {
        {"FAT32 allocating", 32, 66000, true, true, true},
        {"FAT32 overwriting", 32, 66000, true, false, false},
        {"FAT32 count unknown", 32, 66000, false, true, false},
        {"FAT16 allocating", 16, 5000, true, true, false},
        {"FAT12 allocating", 12, 1000, true, true, false},
    };
    for (const FsInfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = layout_for(c.fat_bits, c.clusters, 1);
        // Three clusters are in use on FAT32: two hold DATA.BIN and one the root directory.
        l.fsinfo_free = c.known && c.fat_bits == 32 ? c.clusters - 3 : FREE_UNKNOWN;
        l.fsinfo_next = 6;
        start_with_data(l);
        // FAT12 and FAT16 have no stored count, so fs_getfree has to establish it before the
        // write.
        if (c.known && c.fat_bits != 32) {
            uint32_t free_clusters = 0;
            Volume* mounted = nullptr;
            ASSERT_EQ(fs_getfree("", &free_clusters, &mounted), FR_OK);
        }
        const uint32_t free_before = volume.free_clusters;
        ram_card_clear_counters();
        ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_WRITE), FR_OK);
        // Clusters are 512 bytes here. 3000 bytes need six, of which the file has two, so four are
        // allocated; 800 bytes fit into the two it has.
        const std::vector<uint8_t> bytes = pattern(c.allocate ? 3000 : 800);
        uint32_t written = 0;
        ASSERT_EQ(file_write(&file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written),
                  FR_OK);
        ASSERT_EQ(file_close(&file), FR_OK);
        uint32_t reserved_writes = 0;
        // The sum runs over all sectors in front of the first FAT, so a stray write to the boot
        // sector would be noticed as well.
        for (uint32_t sector = 0; sector < layout.fat_start(); ++sector) {
            reserved_writes += writes_to(sector);
        }
        EXPECT_EQ(reserved_writes, c.rewritten ? 1u : 0u);
        if (c.rewritten) {
            const auto info = sector_bytes(layout.fsinfo);
            const std::vector<uint8_t> v(info.begin(), info.end());
            // Offsets 0, 484 and 510 hold the fixed signatures of the record, 488 the free count
            // and 492 the last allocated cluster.
            EXPECT_EQ(le32(v, 0), 0x41615252u);
            EXPECT_EQ(le32(v, 484), 0x61417272u);
            EXPECT_EQ(le32(v, 488), free_before - 4);
            EXPECT_EQ(le32(v, 492), volume.last_cluster);
            EXPECT_EQ(le16(v, 510), 0xAA55u);
            EXPECT_EQ(volume.fsinfo_dirty, 0);
        }
        // An unknown count has no number to subtract from, so it is left out here.
        if (c.known) {
            EXPECT_EQ(volume.free_clusters, free_before - (c.allocate ? 4 : 0));
        }
    }
}

// On a partitioned card every sector the file operations touch lies inside the volume, the
// FSInfo record of FAT32 included.
TEST_F(FileSyncTest, PartitionedVolumeKeepsEveryWriteInsideIt) {
    Layout l = layout_for(32, 66000, 2);
    l.volume_start = 2048;
    l.fsinfo_free = 65997;
    start_with_data(l);
    const std::vector<uint8_t> bytes = pattern(5000, 3);
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, bytes.data(), 5000, &written), FR_OK);
    ASSERT_EQ(file_close(&file), FR_OK);
    for (const CardEvent& event : ram_card_log()) {
        if (event.op == CardOp::Write) {
            // The comparison is strict because the first sector of the volume is its boot sector,
            // which file operations must leave alone.
            EXPECT_GT(event.sector, l.volume_start);
        }
    }
    // The layout gives the record's position relative to the volume, so the partition start has to
    // be added.
    EXPECT_EQ(writes_to(l.volume_start + l.fsinfo), 1u);
    const auto info = sector_bytes(l.volume_start + l.fsinfo);
    EXPECT_EQ(le32(std::vector<uint8_t>(info.begin(), info.end()), 488),
              65997u - 5); // 1 KiB clusters
    EXPECT_EQ(read_back("NEW.BIN"), bytes);
}

// A failed FSInfo write is not reported, but the record stays pending and the next volume sync
// writes it with the values of that moment.
TEST_F(FileSyncTest, FailedFsInfoWriteIsRetriedAtTheNextSync) {
    Layout l = layout_for(32, 66000, 1);
    l.fsinfo_free = 65997;
    // Repeats the same one-byte file on a fresh volume with the given write failing; 0 arms no
    // fault. It returns a value, so it has to use EXPECT, as ASSERT works only in functions
    // returning void.
    auto run = [&](uint32_t fail_nth) {
        start_with_data(l);
        ram_card_fail_write(fail_nth);
        EXPECT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
        uint32_t written = 0;
        EXPECT_EQ(file_write(&file, "x", 1, &written), FR_OK);
        return file_close(&file);
    };
    // Find which write of the close is the FSInfo record.
    ASSERT_EQ(run(0), FR_OK);
    // Counted from 1 over the whole log, to match the numbering that run passes on when it arms
    // the fault before the open.
    uint32_t nth = 0;
    uint32_t writes = 0;
    for (const CardEvent& event : ram_card_log()) {
        if (event.op == CardOp::Write) {
            ++writes;
            if (event.sector == layout.fsinfo) {
                nth = writes;
            }
        }
    }
    ASSERT_NE(nth, 0u);
    const auto expected = sector_bytes(layout.fsinfo); // free count 65996
    start_with_data(l);
    // The record as the image was built, to prove that the failed write left it untouched.
    const auto built = sector_bytes(layout.fsinfo);
    EXPECT_EQ(run(nth), FR_OK);
    EXPECT_EQ(sector_bytes(layout.fsinfo), built);
    EXPECT_EQ(volume.fsinfo_dirty, 1);
    ASSERT_EQ(fs_sync_volume(&volume), FR_OK);
    EXPECT_EQ(volume.fsinfo_dirty, 0);
    const auto info = sector_bytes(layout.fsinfo);
    // 65996 is 0x000101CC, stored with the lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 488, info.begin() + 492),
              (std::vector<uint8_t>{0xCC, 0x01, 0x01, 0x00})); // 65996
    EXPECT_EQ(info, expected);
}

// Writes, a seek and the close with one card write failing at every step in turn: each result is
// a code, and once the card is sound again the close records exactly what was reported written.
TEST_F(FileSyncTest, FailedCardWriteAtEachStepOfWriteAndSync) {
    struct Target {
        const char* name;
        Layout layout;
    };
    Layout fat32 = layout_for(32, 66000, 2);
    fat32.fsinfo_free = 65997;
    const Target volumes[] = {{"FAT16", layout_for(16, 5000, 1)}, {"FAT32", fat32}};
    for (const Target& v : volumes) {
        // The scenario starts afresh for each number; once nth exceeds the writes that occur, the
        // run passes without a fault.
        for (uint32_t nth = 1; nth <= 40; ++nth) {
            SCOPED_TRACE(std::string(v.name) + " write " + std::to_string(nth));
            start_with_data(v.layout);
            ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
            ram_card_fail_write(nth);
            // The model holds the bytes the file should contain, built from the counts the calls
            // report and not from what was asked for.
            std::vector<uint8_t> model;
            uint32_t position = 0;
            const std::vector<uint8_t> source = pattern(4000, nth);
            struct Step {
                bool seek;
                uint32_t value; // bytes to write, or the seek target
            };
            // Without a fault the position goes 700, 2200, back to 300, 400, then to 2500, which
            // stretches the file by 300 bytes, and ends at 3700.
            const Step steps[] = {{false, 700}, {false, 1500}, {true, 300},
                                  {false, 100}, {true, 2500},  {false, 1200}};
            uint32_t from = 0;
            for (const Step& step : steps) {
                FsResult result;
                if (step.seek) {
                    result = file_seek(&file, step.value);
                    if (result == FR_OK) {
                        position = file.fptr;
                    }
                    // Stretched clusters of a fresh card read as zeros.
                    if (model.size() < file.file_size) {
                        // This also happens after a failed seek, because a stretch that breaks off
                        // may already have enlarged the file.
                        model.resize(file.file_size);
                    }
                } else {
                    uint32_t written = 0;
                    result = file_write(&file, source.data() + from, step.value, &written);
                    if (model.size() < position + written) {
                        model.resize(position + written);
                    }
                    std::copy(source.begin() + from, source.begin() + from + written,
                              model.begin() + position);
                    position += written;
                    // The source advances by the full step even after a short write, so the bytes
                    // offered by a step don't depend on the fault.
                    from += step.value;
                    EXPECT_EQ(file.file_size, model.size());
                }
                EXPECT_TRUE(result == FR_OK || result == FR_RW_ERROR) << result;
            }
            const FsResult closed = file_close(&file);
            EXPECT_TRUE(closed == FR_OK || closed == FR_RW_ERROR) << closed;
            // A fault that has not struck yet must be disarmed, or it could hit the repeated
            // close.
            ram_card_fail_write(0);
            if (closed != FR_OK) {
                ASSERT_EQ(file_close(&file), FR_OK);
            }
            EXPECT_EQ(read_back("NEW.BIN"), model);
            EXPECT_EQ(ram_card_counters().out_of_range, 0u);
        }
    }
}

} // namespace
