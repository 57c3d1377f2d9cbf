/*
 * Checks which result file_open gives for each mix of path, mode and card state, and what it
 * leaves in the object, in the directory entry and in the FAT. Tests start from one small set of
 * files, except for the full-root test, which builds its own volume. After an open they compare
 * the object's fields with the raw bytes on the card, so an update that stayed in memory shows up.
 * The card's call counters prove that an open or close wrote nothing, and armed write failures
 * cover the steps of creating and truncating.
 */
#include <string>
#include <vector>

#include "tests/filesystem/file_fixture.h"

namespace {

class FileOpenTest : public FileTest {
  protected:
    // DATA.BIN (1000 bytes in 5, 6), LOCKED.TXT (read-only), SUB (directory), EMPTY.TXT (no
    // cluster) in the root of a FAT16 volume with two FATs and 1-sector clusters.
    void start_with_files() {
        start(layout_for(16, 5000, 1));
        // The 1000 bytes need two 512-byte sectors and so two clusters. This call links the chain
        // and writes the data; the put_entry after it replaces only the directory entry, to add
        // the system attribute and an old timestamp that a truncation must reset.
        place_file(0, "DATA    BIN", {5, 6}, pattern(1000), ATTR_ARCHIVE | ATTR_HIDDEN);
        put_entry(root_sector(layout), 0,
                  {"DATA    BIN", ATTR_ARCHIVE | ATTR_HIDDEN | ATTR_SYSTEM, 5, 1000,
                   fat_pack_date(2001, 2, 3), fat_pack_time(4, 5, 6)});
        place_file(1, "LOCKED  TXT", {7}, pattern(10), ATTR_ARCHIVE | ATTR_READ_ONLY);
        put_entry(root_sector(layout), 2, {"SUB        ", ATTR_DIRECTORY, 8});
        make_directory_cluster(layout, 8, 0);
        // Entries 0 to 3 are now taken, so the first file created in the root lands in entry 4.
        // Later tests rely on that index.
        place_file(3, "EMPTY   TXT", {}, {});
        mount_now();
    }
};

// One refused open: the path and mode to try and the result that must come back.
struct Refusal {
    const char* path;
    uint8_t mode;
    FsResult expected;
};

// Every refusal leaves the object closed and the card untouched; for existing objects the
// creation bits are tried in their fixed order (create-new, then the kind of object, then
// truncation).
TEST_F(FileOpenTest, RefusalsLeaveObjectClosedAndCardUntouched) {
    // Rows that match two reasons pin down which one wins: LOCKED.TXT with create-new is FR_EXIST,
    // not FR_DENIED. The root behaves like an existing directory, so a plain open finds no file
    // while the other creation bits are denied. Open-always counts as a request to write, which is
    // why a read-only file refuses it even together with MODE_READ.
    const Refusal cases[] = {
        {"", 0, FR_NO_FILE},
        {"/", MODE_READ, FR_NO_FILE},
        {"0:", MODE_CREATE_NEW, FR_EXIST},
        {"/", MODE_CREATE_ALWAYS | MODE_WRITE, FR_DENIED},
        {"", MODE_OPEN_ALWAYS | MODE_READ, FR_DENIED},
        {"DATA.BIN", MODE_CREATE_NEW | MODE_CREATE_ALWAYS, FR_EXIST},
        {"data.bin", MODE_CREATE_NEW | MODE_OPEN_ALWAYS | MODE_WRITE, FR_EXIST},
        {"LOCKED.TXT", MODE_WRITE, FR_DENIED},
        {"LOCKED.TXT", MODE_READ | MODE_WRITE, FR_DENIED},
        {"LOCKED.TXT", MODE_CREATE_ALWAYS, FR_DENIED},
        {"LOCKED.TXT", MODE_OPEN_ALWAYS | MODE_READ, FR_DENIED},
        {"LOCKED.TXT", MODE_CREATE_NEW, FR_EXIST},
        {"SUB", MODE_READ, FR_NO_FILE},
        {"SUB", MODE_CREATE_ALWAYS | MODE_WRITE, FR_DENIED},
        {"SUB", MODE_OPEN_ALWAYS, FR_DENIED},
        {"SUB", MODE_CREATE_NEW, FR_EXIST},
        {"MISSING.TXT", MODE_READ, FR_NO_FILE},
        {"MISSING.TXT", MODE_WRITE, FR_NO_FILE},
        {"NODIR/X.TXT", MODE_CREATE_ALWAYS, FR_NO_PATH},
        {"DATA.BIN/X", MODE_OPEN_ALWAYS, FR_NO_PATH},
        {"1:DATA.BIN", MODE_READ, FR_INVALID_DRIVE},
        {"BAD*NAME", MODE_CREATE_NEW, FR_INVALID_NAME},
        {"SUB/", MODE_CREATE_ALWAYS, FR_INVALID_NAME},
        {"TOOLONGNAME.TXT", MODE_OPEN_ALWAYS, FR_INVALID_NAME},
    };
    // The volume is built once for all rows and the counters are not cleared in between, so a
    // single card write would fail its own row and all later ones.
    start_with_files();
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " mode " + std::to_string(c.mode));
        // The object is made to look open first; otherwise a refusal that forgot to clear it would
        // go unnoticed.
        file.volume = &volume;
        EXPECT_EQ(file_open(&file, c.path, c.mode), c.expected);
        EXPECT_EQ(file.volume, nullptr);
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
        EXPECT_EQ(ram_card_counters().control_calls, 0u);
    }
}

TEST_F(FileOpenTest, CardStateRefusals) {
    start_with_files();
    ram_card_set_write_protected(true);
    EXPECT_EQ(file_open(&file, "DATA.BIN", MODE_READ), FR_OK);
    // On a write-protected card any creation bit is refused like MODE_WRITE, even open-always on a
    // file that exists and would not be changed.
    for (uint8_t mode : {uint8_t(MODE_WRITE), uint8_t(MODE_READ | MODE_OPEN_ALWAYS),
                         uint8_t(MODE_CREATE_NEW), uint8_t(MODE_CREATE_ALWAYS)}) {
        file.volume = &volume;
        EXPECT_EQ(file_open(&file, "DATA.BIN", mode), FR_WRITE_PROTECTED) << int(mode);
        EXPECT_EQ(file.volume, nullptr);
    }
    ram_card_set_write_protected(false);
    ram_card_set_initialised(false);
    // With the card no longer initialised the open has to bring it up again, and this makes that
    // attempt fail.
    ram_card_set_init_fails(true);
    EXPECT_EQ(file_open(&file, "DATA.BIN", MODE_READ), FR_NOT_READY);
    // Mounting a null pointer withdraws the volume, which is reported differently from a card that
    // is not ready.
    fs_mount(0, nullptr);
    EXPECT_EQ(file_open(&file, "DATA.BIN", MODE_READ), FR_NOT_ENABLED);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

TEST_F(FileOpenTest, FullRootDirectoryRefusesANewFile) {
    Layout l = layout_for(16, 100, 1);
    l.root_entries = 16;
    // The total must be worked out after root_entries is changed, because the size of the root
    // directory moves the start of the data area.
    l.total = l.data_start() + 100;
    start(l);
    for (uint32_t i = 0; i < 16; ++i) {
        put_entry(root_sector(layout), i, {"FILE" + std::to_string(10 + i) + "  TXT"});
    }
    mount_now();
    // The FAT16 root has a fixed size and all 16 slots are in use, so a new name has nowhere to
    // go. Opening one of the existing files needs no slot and still works.
    EXPECT_EQ(file_open(&file, "NEW.TXT", MODE_WRITE | MODE_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(file.volume, nullptr);
    EXPECT_EQ(file_open(&file, "FILE10.TXT", MODE_WRITE | MODE_OPEN_ALWAYS), FR_OK);
}

// A missing file is created by any creation bit, and the entry is on the card before FR_OK.
TEST_F(FileOpenTest, AnyCreationBitCreatesAMissingFileOnTheCardAtOnce) {
    const uint8_t modes[] = {MODE_CREATE_NEW, MODE_CREATE_ALWAYS | MODE_WRITE,
                             MODE_OPEN_ALWAYS | MODE_READ, MODE_CREATE_NEW | MODE_OPEN_ALWAYS};
    start_with_files();
    fake_clock_set({2007, 9, 9, 14, 30, 59});
    uint32_t index = 4;
    for (uint8_t mode : modes) {
        SCOPED_TRACE(int(mode));
        const std::string name = "new" + std::to_string(index) + ".txt";
        ram_card_clear_counters();
        ASSERT_EQ(file_open(&file, name.c_str(), mode), FR_OK);
        // Whichever bit caused the creation, MODE_CREATE_ALWAYS is added to the flags.
        EXPECT_EQ(file.flags, mode | MODE_CREATE_ALWAYS);
        EXPECT_EQ(file.fptr, 0u);
        EXPECT_EQ(file.file_size, 0u);
        // A new file owns no cluster; 0 stands for none until data is written.
        EXPECT_EQ(file.start_cluster, 0u);
        EXPECT_EQ(file.sectors_left, 1);
        // Entries 4 to 7 all fall into the root's first sector, which holds 16.
        EXPECT_EQ(file.dir_sector, root_sector(layout));
        EXPECT_EQ(ram_card_counters().control_calls, 1u); // the volume sync's DC_SYNC

        const std::vector<uint8_t> entry = root_entry(index);
        EXPECT_EQ(std::string(entry.begin(), entry.begin() + 11),
                  "NEW" + std::to_string(index) + "    TXT");
        EXPECT_EQ(entry[DIR_ATTRIBUTES], ATTR_ARCHIVE);
        // The name was given in lower case. It is stored in upper case, and these two flags keep
        // the case for listings.
        EXPECT_EQ(entry[DIR_CASE_FLAGS], CASE_LOWER_BASE | CASE_LOWER_EXT);
        EXPECT_EQ(le16(entry, DIR_CREATE_TIME), 0x73DDu);
        EXPECT_EQ(le16(entry, DIR_CREATE_DATE), 0x3729u);
        EXPECT_EQ(le16(entry, DIR_WRITE_TIME), 0x73DDu);
        EXPECT_EQ(le16(entry, DIR_WRITE_DATE), 0x3729u);
        EXPECT_EQ(entry_start(entry), 0u);
        EXPECT_EQ(le32(entry, DIR_SIZE), 0u);
        // Byte 13 is the fine part of the creation time and bytes 18 and 19 are the last access
        // date; all stay zero.
        EXPECT_EQ(entry[13] | entry[18] | entry[19], 0);

        // Nothing written, so the close touches nothing.
        ram_card_clear_counters();
        EXPECT_EQ(file_close(&file), FR_OK);
        EXPECT_EQ(ram_card_counters().write_calls + ram_card_counters().control_calls, 0u);
        ++index;
    }
}

TEST_F(FileOpenTest, TruncationFreesTheChainAndStampsTheEntry) {
    start_with_files();
    fake_clock_set({2007, 9, 9, 14, 30, 59});
    ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_WRITE | MODE_CREATE_ALWAYS | MODE_OPEN_ALWAYS),
              FR_OK);
    EXPECT_EQ(file.file_size, 0u);
    EXPECT_EQ(file.start_cluster, 0u);
    // The hint names the cluster before the one to try first: the chain began at 5, so it becomes
    // 4. The three-byte write below then gets cluster 5 again.
    EXPECT_EQ(volume.last_cluster, 4u); // the next allocation starts at the freed cluster
    const std::vector<uint8_t> entry = root_entry(0);
    // Truncation resets the entry like a new one: hidden and system are gone, and the creation
    // date moves from 2001 to 2007.
    EXPECT_EQ(entry[DIR_ATTRIBUTES], ATTR_ARCHIVE);
    EXPECT_EQ(entry_start(entry), 0u);
    EXPECT_EQ(le32(entry, DIR_SIZE), 0u);
    EXPECT_EQ(le16(entry, DIR_CREATE_DATE), 0x3729u);
    EXPECT_EQ(le16(entry, DIR_WRITE_TIME), 0x73DDu);
    // Both FAT copies must show the chain as free, not just the first.
    for (uint32_t copy = 0; copy < 2; ++copy) {
        EXPECT_EQ(get_fat(layout, 5, copy), 0u);
        EXPECT_EQ(get_fat(layout, 6, copy), 0u);
    }
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, "abc", 3, &written), FR_OK);
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(entry_start(root_entry(0)), 5u);
}

TEST_F(FileOpenTest, TruncatingAFileWithoutClusterLeavesNoHint) {
    start_with_files();
    // A value that the open must replace. The file's start is 0, and one less than that wraps to
    // 0xFFFFFFFF.
    volume.last_cluster = 77;
    ASSERT_EQ(file_open(&file, "EMPTY.TXT", MODE_WRITE | MODE_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(volume.last_cluster, 0xFFFFFFFFu);
    // The chain of DATA.BIN must survive the truncation of another file.
    EXPECT_EQ(get_fat(layout, 5, 0), 6u);
}

TEST_F(FileOpenTest, OpenAlwaysKeepsAnExistingFileAsItIs) {
    start_with_files();
    const std::vector<uint8_t> before = root_entry(0);
    ASSERT_EQ(file_open(&file, "0:/data.bin", MODE_READ | MODE_WRITE | MODE_OPEN_ALWAYS), FR_OK);
    EXPECT_EQ(file.file_size, 1000u);
    EXPECT_EQ(file.start_cluster, 5u);
    EXPECT_EQ(file.fptr, 0u);
    EXPECT_EQ(file.flags, MODE_READ | MODE_WRITE | MODE_OPEN_ALWAYS);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(ram_card_counters().control_calls, 0u);
    EXPECT_EQ(root_entry(0), before);
    EXPECT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

TEST_F(FileOpenTest, ModeBitsAboveTheFiveAreIgnoredAndModeZeroOnlySeeks) {
    start_with_files();
    // 0x21 is MODE_READ plus a bit above the five known ones, which must not reach the flags.
    ASSERT_EQ(file_open(&file, "DATA.BIN", 0x21), FR_OK);
    EXPECT_EQ(file.flags, MODE_READ);
    ASSERT_EQ(file_open(&file, "DATA.BIN", 0), FR_OK);
    uint8_t bytes[4];
    // Set to a value other than 0 so that the check shows a refused read clearing the count.
    uint32_t moved = 7;
    EXPECT_EQ(file_read(&file, bytes, 4, &moved), FR_DENIED);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(file_write(&file, bytes, 4, &moved), FR_DENIED);
    EXPECT_EQ(file_seek(&file, 600), FR_OK);
    EXPECT_EQ(file.fptr, 600u);
    // In an object without write access a seek past the end stops at the file size, 1000.
    EXPECT_EQ(file_seek(&file, 5000), FR_OK);
    EXPECT_EQ(file.fptr, 1000u);
    EXPECT_EQ(file.flags, 0);
}

// A failure of any card write while creating or truncating is reported and leaves the object
// closed; with the card sound again the same open succeeds.
TEST_F(FileOpenTest, FailedCardWriteAtEachStepOfACreatingOpen) {
    // The existing file takes the truncating path and the new name the creating one.
    for (const char* path : {"DATA.BIN", "NEW.TXT"}) {
        for (uint32_t nth = 1; nth <= 8; ++nth) {
            SCOPED_TRACE(std::string(path) + " write " + std::to_string(nth));
            // Every round rebuilds the volume, so damage left by one failed write cannot leak into
            // the next round.
            start_with_files();
            ram_card_fail_write(nth);
            // If the open makes fewer than nth card writes, nothing fails and FR_OK is the right
            // result.
            const FsResult result = file_open(&file, path, MODE_WRITE | MODE_CREATE_ALWAYS);
            // A failed write of a FAT copy is not reported; every other failure is.
            if (result != FR_OK) {
                EXPECT_EQ(result, FR_RW_ERROR);
                EXPECT_EQ(file.volume, nullptr);
            }
            // Disarms a failure that may still be pending, which would otherwise hit the second
            // open.
            ram_card_fail_write(0);
            EXPECT_EQ(file_open(&file, path, MODE_WRITE | MODE_CREATE_ALWAYS), FR_OK);
            EXPECT_EQ(file_close(&file), FR_OK);
            // Emptied or new, the entry on the card names no cluster (a truncation cut short
            // leaves what it had not freed yet as lost clusters, never as a live chain).
            const std::vector<uint8_t> entry = root_entry(std::string(path) == "DATA.BIN" ? 0 : 4);
            EXPECT_EQ(entry_start(entry), 0u);
            EXPECT_EQ(le32(entry, DIR_SIZE), 0u);
            EXPECT_EQ(entry[DIR_ATTRIBUTES], ATTR_ARCHIVE);
            EXPECT_EQ(ram_card_counters().out_of_range, 0u);
        }
    }
    // Here the writes themselves go through and only the final sync fails; the open must still
    // report an error and leave the object closed.
    ram_card_set_sync_fails(true);
    EXPECT_EQ(file_open(&file, "OTHER.TXT", MODE_WRITE | MODE_CREATE_NEW), FR_RW_ERROR);
    EXPECT_EQ(file.volume, nullptr);
}

} // namespace
