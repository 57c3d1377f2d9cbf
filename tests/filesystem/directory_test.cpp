/*
 * Checks directory listings and free-cluster counts against volumes laid out by hand on a test
 * card. The usual path is to describe a layout, build the volume, place raw directory or FAT
 * entries and only then remount, so that the module starts from what was placed. Expected names
 * and counts follow from those entries. Failure tests arm the card after the mount or the open, so
 * that the fault hits the call being tested. One test checks the card double itself.
 */
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/filesystem/fs_fixture.h"

namespace {

class DirectoryTest : public FsTest {
  protected:
    // Reads the whole directory; stops on any failure.
    std::vector<FileInfo> list(const char* path, FsResult* open_result = nullptr) {
        std::vector<FileInfo> items;
        DirObject dir{};
        const FsResult result = dir_open(&dir, path);
        // A failed open and an empty directory both give an empty list; this result is the only
        // way for a caller to tell them apart.
        if (open_result != nullptr) {
            *open_result = result;
        }
        if (result != FR_OK) {
            return items;
        }
        // The bound ends the loop even if dir_read never reports an end, so a listing that runs in
        // circles fails a test instead of hanging it.
        for (int guard = 0; guard < 70000; ++guard) {
            FileInfo info{};
            if (dir_read(&dir, &info) != FR_OK || info.name[0] == 0) {
                break;
            }
            items.push_back(info);
        }
        return items;
    }

    static std::vector<std::string> names(const std::vector<FileInfo>& items) {
        std::vector<std::string> out;
        for (const FileInfo& item : items) {
            out.emplace_back(item.name);
        }
        return out;
    }
};

TEST_F(DirectoryTest, ListingSkipsDeletedLabelAndLongNameEntries) {
    Layout l = layout_for(16, 5000);
    build_volume(l);
    const uint32_t root = root_sector(l);
    const uint16_t date = fat_pack_date(2007, 9, 9);
    const uint16_t time = fat_pack_time(14, 30, 59);
    put_entry(root, 0, {"MY VOLUME  ", ATTR_VOLUME_ID | ATTR_ARCHIVE});
    // The length is given because the name holds zero bytes, at which a plain C string would stop.
    put_entry(root, 1, {std::string("Bi\0g\0F\0i\0l\0", 11), 0x0F}); // long-name entry
    put_entry(root, 2, {"README  TXT", ATTR_ARCHIVE | ATTR_READ_ONLY, 9, 1234, date, time});
    // A first byte of 0xE5 marks a deleted entry, so this one must not be listed.
    put_entry(root, 3, {"\xE5LD     TXT", ATTR_ARCHIVE, 0, 7});
    put_entry(root, 4, {"MAKEFILE   ", ATTR_ARCHIVE, 0, 3});
    // The case flags act on base and extension separately: the same stored README.TXT is listed as
    // readme.TXT here and as readme.txt in the next entry.
    put_entry(root, 5, {"README  TXT", ATTR_HIDDEN, 0, 0, 0, 0, CASE_LOWER_BASE});
    put_entry(root, 6, {"README  TXT", ATTR_SYSTEM, 0, 0, 0, 0, CASE_LOWER_BASE | CASE_LOWER_EXT});
    // A stored first byte of 0x05 stands for a real 0xE5, which would otherwise read as a deleted
    // entry; the listing must turn it back.
    put_entry(root, 7,
              {"\x05"
               "ABC    DAT",
               ATTR_ARCHIVE});
    put_entry(root, 8, {"SUB        ", ATTR_DIRECTORY, 3});
    // Only the padding spaces go, from base and extension alike, which leaves A.B.
    put_entry(root, 9, {"A       B  ", ATTR_ARCHIVE});
    // The second byte of a double-byte character keeps its case.
    put_entry(root, 10,
              {"X\x81"
               "AB    TXT",
               ATTR_ARCHIVE, 0, 0, 0, 0, CASE_LOWER_BASE});
    make_directory_cluster(l, 3, 0);
    ASSERT_EQ(remount(), FR_OK);

    const auto items = list("");
    EXPECT_EQ(names(items),
              (std::vector<std::string>{"README.TXT", "MAKEFILE", "readme.TXT", "readme.txt",
                                        "\xE5"
                                        "ABC.DAT",
                                        "SUB", "A.B",
                                        "x\x81"
                                        "Ab.TXT"}));
    // Eleven entries less the label, the long-name entry and the deleted one leave eight. The
    // check is fatal because the lines below index into the list.
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0].size, 1234u);
    // Years count from 1980, so the date is 27 << 9 | 9 << 5 | 9 = 0x3729. Seconds are stored
    // halved, so 14:30:59 is 14 << 11 | 30 << 5 | 29 = 0x73DD.
    EXPECT_EQ(items[0].date, 0x3729);
    EXPECT_EQ(items[0].time, 0x73DD);
    EXPECT_EQ(items[0].attributes, ATTR_ARCHIVE | ATTR_READ_ONLY);
    EXPECT_EQ(items[5].attributes, ATTR_DIRECTORY);
    EXPECT_TRUE(list("SUB").empty()); // only "." and ".."
}

TEST_F(DirectoryTest, EndIsReportedAgainOnEveryLaterRead) {
    build_volume(layout_for(12, 100));
    put_entry(root_sector(layout_for(12, 100)), 0, {"ONE        ", ATTR_ARCHIVE});
    ASSERT_EQ(remount(), FR_OK);
    DirObject dir{};
    ASSERT_EQ(dir_open(&dir, "/"), FR_OK);
    FileInfo info{};
    ASSERT_EQ(dir_read(&dir, &info), FR_OK);
    EXPECT_STREQ(info.name, "ONE");
    // The end is an empty name with FR_OK, not an error, and reading on must neither fail nor
    // return ONE again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dir_read(&dir, &info), FR_OK);
        EXPECT_STREQ(info.name, "");
    }
}

TEST_F(DirectoryTest, FreshRootListsNothingOnEveryType) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        // The cluster count has to suit the FAT type: below 4085 is FAT12, from there up to 65524
        // is FAT16, and more is FAT32.
        ASSERT_EQ(mount(layout_for(bits, bits == 32 ? 70000 : bits == 16 ? 5000 : 100)), FR_OK);
        EXPECT_TRUE(list("0:/").empty());
    }
}

TEST_F(DirectoryTest, ListingRunsAcrossSectorsAndClusters) {
    Layout l = layout_for(32, 70000, 2);
    build_volume(l);
    // The root spans clusters 2 -> 7 -> 4: 64 entries.
    set_fat(l, 2, 7);
    set_fat(l, 7, 4);
    set_fat(l, 4, 0x0FFFFFFF);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 64; ++i) {
        // A cluster has two sectors of 16 entries each, so 32 names fill it. Entry 40, for
        // example, goes to slot 8 of cluster 7 as N140. Cluster 7 comes before 4 in the chain, so
        // a listing that went by cluster number would give the wrong order.
        const uint32_t cluster = i < 32 ? 2 : 7;
        const std::string name = "N" + std::to_string(100 + i);
        put_entry(l.cluster_sector(cluster), i % 32, {name + std::string(11 - name.size(), ' ')});
        expected.push_back(name);
    }
    put_entry(l.cluster_sector(4), 0, {"LAST    TXT"});
    expected.push_back("LAST.TXT");
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(names(list("")), expected);
}

TEST_F(DirectoryTest, BrokenChainEndsTheListingQuietly) {
    Layout l = layout_for(16, 5000, 1);
    build_volume(l);
    put_entry(root_sector(l), 0, {"SUB        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(l, 3, 0);
    // Slots 0 and 1 hold "." and "..", so the files fill slots 2 to 15. That makes 14 names, F12
    // to F25, and leaves no end mark in the sector, which forces the listing to consult the FAT.
    for (uint32_t i = 2; i < 16; ++i) {
        put_entry(l.cluster_sector(3), i, {"F" + std::to_string(10 + i) + "        "});
    }
    set_fat(l, 3, 0); // free: the chain is broken after one sector
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(list("SUB").size(), 14u);
}

TEST_F(DirectoryTest, OpenRefusesFilesAndListsNothingForDirectoryPointingNowhere) {
    Layout l = layout_for(16, 5000);
    build_volume(l);
    put_entry(root_sector(l), 0, {"FILE    TXT", ATTR_ARCHIVE});
    // Both directories have an unusable start: cluster 0 here, and a number far beyond the
    // volume's 5000 clusters in the next entry. Opening them still succeeds, and the listing is
    // empty.
    put_entry(root_sector(l), 1, {"NOWHERE    ", ATTR_DIRECTORY, 0});
    put_entry(root_sector(l), 2, {"FARAWAY    ", ATTR_DIRECTORY, 0xFFFFF});
    ASSERT_EQ(remount(), FR_OK);
    FsResult result = FR_OK;
    list("FILE.TXT", &result);
    EXPECT_EQ(result, FR_NO_FILE);
    list("MISSING", &result);
    EXPECT_EQ(result, FR_NO_FILE);
    // A missing last component is FR_NO_FILE, but a missing directory on the way to it is
    // FR_NO_PATH.
    list("MISSING/X", &result);
    EXPECT_EQ(result, FR_NO_PATH);
    list("1:", &result);
    EXPECT_EQ(result, FR_INVALID_DRIVE);
    EXPECT_TRUE(list("NOWHERE", &result).empty());
    EXPECT_EQ(result, FR_OK);
    EXPECT_TRUE(list("FARAWAY", &result).empty());
    EXPECT_EQ(result, FR_OK);
    // Had the far cluster number been turned into a sector and read, the card would have counted a
    // request past its end.
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
}

TEST_F(DirectoryTest, ObjectOfEarlierMountIsRefused) {
    ASSERT_EQ(mount(layout_for(12, 100)), FR_OK);
    DirObject dir{};
    ASSERT_EQ(dir_open(&dir, ""), FR_OK);
    FileInfo info{};
    ram_card_set_initialised(false);
    EXPECT_EQ(dir_read(&dir, &info), FR_NOT_READY);
    // The open inside list() remounts the volume, and that is what makes the older object stale
    // for the next check, although the card's contents are the same.
    EXPECT_EQ(list("").size(), 0u); // mounts again
    EXPECT_EQ(dir_read(&dir, &info), FR_INVALID_OBJECT);
    DirObject never{};
    EXPECT_EQ(dir_read(&never, &info), FR_INVALID_OBJECT);
}

// A refused open must leave the object as unusable as one never opened, so the read is turned down
// and does not list some directory by accident.
TEST_F(DirectoryTest, FailedOpenDoesNotStampTheObject) {
    ASSERT_EQ(mount(layout_for(12, 100)), FR_OK);
    DirObject dir{};
    ASSERT_EQ(dir_open(&dir, "MISSING"), FR_NO_FILE);
    FileInfo info{};
    EXPECT_EQ(dir_read(&dir, &info), FR_INVALID_OBJECT);
}

TEST_F(DirectoryTest, UnreadableSectorIsReadError) {
    ASSERT_EQ(mount(layout_for(12, 100)), FR_OK);
    DirObject dir{};
    ASSERT_EQ(dir_open(&dir, ""), FR_OK);
    // The open may have left the root sector in the window. Renaming the buffered sector forces
    // dir_read to go to the card, where the armed failure waits.
    volume.window_sector = 0;
    ram_card_fail_read(1);
    FileInfo info{};
    EXPECT_EQ(dir_read(&dir, &info), FR_RW_ERROR);
}

TEST_F(DirectoryTest, FailedStepToTheNextClusterIsAnErrorNotTheEnd) {
    Layout l = layout_for(16, 5000, 1);
    build_volume(l);
    put_entry(root_sector(l), 0, {"SUB        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(l, 3, 0);
    for (uint32_t i = 2; i < 16; ++i) {
        put_entry(l.cluster_sector(3), i, {"F" + std::to_string(10 + i) + "        "});
    }
    // The chain is whole this time, 3 -> 4 -> end, so the only thing that can go wrong is reading
    // the FAT.
    set_fat(l, 3, 4);
    set_fat(l, 4, 0xFFFF);
    put_entry(l.cluster_sector(4), 0, {"LAST    TXT"});
    ASSERT_EQ(remount(), FR_OK);
    DirObject dir{};
    ASSERT_EQ(dir_open(&dir, "SUB"), FR_OK);
    FileInfo info{};
    // Thirteen reads return F12 to F24 and leave F25, in the sector's last slot, as the next name.
    for (int i = 0; i < 13; ++i) {
        ASSERT_EQ(dir_read(&dir, &info), FR_OK);
    }
    // The FAT's first sector holds the link of cluster 3. The next read finds F25 but must also
    // step past it, which needs that link. As the step fails, the name is withheld and the
    // position stays, so the retry returns F25 and nothing is lost or repeated.
    ram_card_fail_sector_read_once(l.fat_start());
    EXPECT_EQ(dir_read(&dir, &info), FR_RW_ERROR);
    EXPECT_EQ(info.name[0], 0);
    // The listing goes on from where it stood once the card reads again.
    ASSERT_EQ(dir_read(&dir, &info), FR_OK);
    EXPECT_STREQ(info.name, "F25");
    ASSERT_EQ(dir_read(&dir, &info), FR_OK);
    EXPECT_STREQ(info.name, "LAST.TXT");
}

// The card double itself: an image whose size is not a whole number of sectors keeps its partial
// last sector in both modes, read as zeros past the file's end.
TEST(RamCardImage, PartialLastSectorIsKeptInBothModes) {
    // mkstemp fills in the template in place, so the path has to be a writable array.
    char path[] = "/tmp/tavrek-ramcard-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Three full sectors and 100 bytes make 1636 bytes, which count as 4 sectors. In sector 3 the
    // bytes 0 to 99 come from the file and 100 to 511 read as zero.
    std::vector<uint8_t> bytes(3 * 512 + 100, 0x5A);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place);
        ASSERT_TRUE(in_place ? ram_card_use_image(path) : ram_card_load_image(path));
        EXPECT_EQ(ram_card_sector_count(), 4u);
        card_init(0);
        uint8_t sector[512];
        ASSERT_EQ(card_read(0, sector, 3, 1), DR_OK);
        EXPECT_EQ(sector[99], 0x5A);
        EXPECT_EQ(sector[100], 0);
        EXPECT_EQ(sector[511], 0);
        // Sector 4 is the first one past the rounded-up size, so it must be refused.
        EXPECT_NE(card_read(0, sector, 4, 1), DR_OK);
        ram_card_close();
    }
    unlink(path);
}

// Wraps fs_getfree so that each successful count also proves that the mounted volume was handed
// back. The test of a failing count calls fs_getfree itself, as the pointer is not checked here on
// failure.
class FreeSpaceTest : public FsTest {
  protected:
    FsResult getfree(uint32_t* count) {
        Volume* handed = nullptr;
        const FsResult result = fs_getfree("0:", count, &handed);
        if (result == FR_OK) {
            EXPECT_EQ(handed, &volume);
        }
        return result;
    }
};

TEST_F(FreeSpaceTest, CountsFreeEntriesOnEveryType) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        Layout l = layout_for(bits, bits == 32 ? 70000 : bits == 16 ? 5000 : 4084);
        build_volume(l);
        // Used clusters, some at the very end and on FAT12 across the sector boundaries.
        for (uint32_t c : {3u, 341u, 682u, 1000u, l.clusters() + 1}) {
            set_fat(l, c, 0x0FFFFFFF);
        }
        ASSERT_EQ(remount(), FR_OK);
        uint32_t count = 0;
        ASSERT_EQ(getfree(&count), FR_OK);
        const uint32_t used = bits == 32 ? 6 : 5; // FAT32 also has its root cluster
        EXPECT_EQ(count, l.clusters() - used);
        EXPECT_EQ(volume.free_clusters, count);
        // Only FAT32 has an FSInfo sector to which the new count could be written back.
        EXPECT_EQ(volume.fsinfo_dirty, bits == 32 ? 1 : 0);
    }
}

TEST_F(FreeSpaceTest, ZeroedReservedEntriesAreNotCountedAsFree) {
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        Layout l = layout_for(bits, bits == 32 ? 70000 : 5000);
        build_volume(l);
        // Entries 0 and 1 belong to no cluster. Counting them once they are zero would make the
        // result two too high.
        set_fat(l, 0, 0);
        set_fat(l, 1, 0);
        ASSERT_EQ(remount(), FR_OK);
        uint32_t count = 0;
        ASSERT_EQ(getfree(&count), FR_OK);
        EXPECT_EQ(count, l.clusters() - (bits == 32 ? 1 : 0));
    }
}

// The top four bits of a FAT32 entry are reserved: the count agrees with the allocator, which
// takes such an entry as free.
TEST_F(FreeSpaceTest, Fat32TopBitsAreReservedAndNeverMakeAnEntryUsed) {
    Layout l = layout_for(32, 70000);
    build_volume(l);
    // Without their top four bits both values are 0, so clusters 10 and 11 count as free.
    set_fat(l, 10, 0xF0000000);
    set_fat(l, 11, 0x10000000);
    ASSERT_EQ(remount(), FR_OK);
    uint32_t count = 0;
    ASSERT_EQ(getfree(&count), FR_OK);
    EXPECT_EQ(count, l.clusters() - 1); // the root's cluster alone is used
}

TEST_F(FreeSpaceTest, UnknownFsinfoCountIsCountedOnceThenKept) {
    Layout l = layout_for(32, 70000);
    l.fsinfo_free = FREE_UNKNOWN;
    ASSERT_EQ(mount(l), FR_OK);
    uint32_t count = 0;
    ASSERT_EQ(getfree(&count), FR_OK);
    EXPECT_EQ(count, l.clusters() - 1);
    // The count reads each sector of a single FAT copy once. The second call is answered from the
    // volume without touching the card.
    EXPECT_EQ(ram_card_counters().read_calls, l.fat_sectors);
    ram_card_clear_counters();
    ASSERT_EQ(getfree(&count), FR_OK);
    EXPECT_EQ(count, l.clusters() - 1);
    EXPECT_EQ(ram_card_counters().read_calls, 0u);
}

TEST_F(FreeSpaceTest, StoredCountIsTrustedOnlyUpToTheClusterCount) {
    // 70000 is accepted although the root uses a cluster, and so is 123, which is merely wrong.
    // 70001 exceeds the cluster count, so it is dropped and a real count gives 69999.
    for (uint32_t stored : {70000u, 123u, 70001u}) {
        SCOPED_TRACE(stored);
        Layout l = layout_for(32, 70000);
        l.fsinfo_free = stored;
        ASSERT_EQ(mount(l), FR_OK);
        uint32_t count = 0;
        ASSERT_EQ(getfree(&count), FR_OK);
        EXPECT_EQ(count, stored <= 70000 ? stored : 69999u);
    }
}

// On FAT12 too, where entries are read one by one: a count that skipped the unreadable sector
// would be reported, and then kept, as the volume's free space.
TEST_F(FreeSpaceTest, UnreadableFatSectorIsReadError) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        Layout l = layout_for(bits, bits == 32 ? 70000 : bits == 16 ? 5000 : 4084);
        l.fsinfo_free = FREE_UNKNOWN;
        ASSERT_EQ(mount(l), FR_OK);
        // The fourth FAT sector fails, so part of the count is already made when the error comes;
        // none of it may be kept.
        ram_card_fail_sector_read(l.fat_start() + 3);
        uint32_t count = 0;
        Volume* handed = nullptr;
        EXPECT_EQ(fs_getfree("", &count, &handed), FR_RW_ERROR);
        EXPECT_EQ(handed, &volume); // handed out even when the count fails
        EXPECT_EQ(volume.free_clusters, FREE_UNKNOWN);
    }
}

} // namespace
