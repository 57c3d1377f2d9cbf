/*
 * Checks short-name packing, path walking, directory stepping and entry claiming against a
 * simulated card whose sectors, FAT entries and failures the tests set directly. A walk packs one
 * segment at a time, searches the current directory through the volume's one-sector window, and
 * leaves the directory object and packed name in place when the last segment is missing; a claim
 * then works from that state. Tests change card sectors behind the window's back, so many of them
 * set window_sector to 0 before the next call to force a fresh read. Injected read and write
 * errors check that a failure is neither taken for the end of a directory nor allowed to damage a
 * chain.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "filesystem/path.h"
#include "filesystem/window.h"
#include "tests/filesystem/fs_fixture.h"

namespace {

struct PackCase {
    const char* segment;
    uint8_t result;   // 0, '/' or 1
    const char* text; // expected 11 bytes when the result is not 1
    // 0x08 stands for a lowercase name part and 0x10 for a lowercase extension, so file.txt gives
    // 0x18. A part that mixes cases sets no bit: File.Txt gives 0x00, and its original case is
    // lost.
    uint8_t case_flags;
};

TEST(PackName, FollowsTheShortNameRules) {
    // Some literals are split, as in "\xE5" "AB", because a hex escape takes in all the hex digits
    // that follow it; unsplit, A and B would become part of the escape.
    const PackCase cases[] = {
        {"file.txt", 0, "FILE    TXT", 0x18},
        {"FILE.TXT", 0, "FILE    TXT", 0x00},
        {"File.Txt", 0, "FILE    TXT", 0x00},
        {"file.TXT", 0, "FILE    TXT", 0x08},
        {"FILE.txt", 0, "FILE    TXT", 0x10},
        {"makefile", 0, "MAKEFILE   ", 0x08},
        {"ABCDEFGH.TXT", 0, "ABCDEFGHTXT", 0x00},
        {"A-2_~$'@.!#%", 0, "A-2_~$'@!#%", 0x00},
        {"&(){}^`", 0, "&(){}^`    ", 0x00},
        {"A.", 0, "A          ", 0x00},
        {"A..B", 0, "A       B  ", 0x00},
        {"dir/file", '/', "DIR        ", 0x08},
        {"ABCDEFGHI", 1, nullptr, 0},
        {"A.TEXT", 1, nullptr, 0},
        {"A.B.C", 1, nullptr, 0},
        {".", 1, nullptr, 0},
        {"..", 1, nullptr, 0},
        {".A", 1, nullptr, 0},
        {"", 1, nullptr, 0},
        {"/file", 1, nullptr, 0},
        {"a:file", 1, nullptr, 0},
        {"\xE5"
         "AB",
         0,
         "\x05"
         "AB        ",
         0x00},                                      // 0xE5 leads a pair and is kept as 0x05
        {"A\x81\x5C", 0, "A\x81\x5C        ", 0x00}, // a backslash as second byte of a pair
        {"\x81"
         "a",
         0,
         "\x81"
         "a         ",
         0x00}, // the second byte keeps its case
        {"\x81\x81"
         "b",
         0,
         "\x81\x81"
         "B        ",
         0x08}, // a pair of two lead-range bytes
        {"\xA0\x80\xFD\xFF", 0, "\xA0\x80\xFD\xFF       ", 0x00},
        {"\x81.TXT", 1, nullptr, 0},        // a dot cannot end a pair
        {"ABCDEFG\x81\x40", 1, nullptr, 0}, // the pair would cross into the extension
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.segment);
        // dir_pack_name moves the pointer it is given, so each case works on a copy and leaves the
        // table untouched.
        const char* cursor = c.segment;
        ShortName name{};
        const uint8_t result = dir_pack_name(&cursor, &name);
        ASSERT_EQ(result, c.result);
        // A refused segment promises nothing about the contents of name, so text and flags are
        // compared only for results 0 and '/'.
        if (c.result != 1) {
            // Both sides are built with an explicit length of 11, because the packed text is a
            // fixed-width, space-padded field and is not read as a terminated string.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(name.text), 11), std::string(c.text, 11));
            EXPECT_EQ(name.case_flags, c.case_flags);
        }
    }
}

TEST(PackName, RefusesForbiddenBytesBetweenLetters) {
    const int forbidden[] = {' ',  '*', '+', ',', ';', '=', '[',  ']',  '|',
                             '\\', '"', ':', '<', '>', '?', 0x7F, 0x01, 0x1F};
    for (int b : forbidden) {
        // The byte sits between two legal letters, so a refusal can only come from the byte itself
        // and not from an empty or overlong part. The cast is required: a non-constant int may not
        // narrow to char inside braces.
        const char segment[] = {'A', static_cast<char>(b), 'B', 0};
        const char* cursor = segment;
        ShortName name{};
        EXPECT_EQ(dir_pack_name(&cursor, &name), 1) << b;
    }
}

TEST(PackName, CursorStopsAfterTheSegment) {
    const char* path = "dir/sub/file";
    const char* cursor = path;
    ShortName name{};
    ASSERT_EQ(dir_pack_name(&cursor, &name), '/');
    // The slash is consumed along with the segment, so the same cursor can go straight into the
    // next call. A result of '/' says that another segment is to follow, 0 that the string has
    // ended.
    EXPECT_STREQ(cursor, "sub/file");
    ASSERT_EQ(dir_pack_name(&cursor, &name), '/');
    ASSERT_EQ(dir_pack_name(&cursor, &name), 0);
    EXPECT_EQ(*cursor, 0); // never past the end of the string
}

class PathTest : public FsTest {
  protected:
    // FAT16, 4 sectors per cluster: root holds DIR (cluster 3), FILE.TXT, a long-name entry, a
    // name beginning with 0xE5, directories pointing nowhere; DIR holds INNER.BIN.
    void SetUp() override {
        FsTest::SetUp();
        Layout l = layout_for(16, 5000, 4);
        build_volume(l);
        layout = l;
        const uint32_t root = root_sector(l);
        put_entry(root, 0, {"DIR        ", ATTR_DIRECTORY, 3});
        put_entry(root, 1, {"FILE    TXT", ATTR_ARCHIVE, 0, 10});
        put_entry(root, 2, {"HIDDEN  LFN", 0x0F});
        put_entry(root, 3, {"\x05X      TXT", ATTR_ARCHIVE});
        // Cluster 0 is no data cluster, so this entry can be found but not entered.
        put_entry(root, 4, {"NOWHERE    ", ATTR_DIRECTORY, 0});
        // 0x12345 lies beyond the volume's 5000 clusters, and so does its low half, 0x2345 or
        // 9029; the directory is out of range whether or not the high half is used.
        put_entry(root, 5, {"FARAWAY    ", ATTR_DIRECTORY, 0x12345});
        // A stored first byte of 0xE5 marks a deleted entry in FAT. A live name that begins with
        // that byte is stored with 0x05 instead, as in entry 3, and the walk for "\xE5X.TXT" must
        // find that one.
        put_entry(root, 6,
                  {"\xE5"
                   "ONE    TXT",
                   ATTR_ARCHIVE});
        put_entry(root, 8, {"AFTEREND   ", ATTR_ARCHIVE}); // entry 7 is the end mark
        make_directory_cluster(l, 3, 0);
        put_entry(l.cluster_sector(3), 2, {"INNER   BIN", ATTR_ARCHIVE, 0, 5});
        ASSERT_EQ(remount(), FR_OK);
        // The directory calls receive no volume argument and reach the window and the FAT through
        // this pointer, so it must be set before the first walk or step.
        dir.volume = &volume;
    }

    FsResult walk(const char* path) {
        // Cleared first so that a pointer left by an earlier walk cannot pass for a result of this
        // one.
        entry = nullptr;
        return dir_walk_path(&dir, &name, path, &entry);
    }

    DirObject dir{};
    ShortName name{};
    uint8_t* entry = nullptr;
};

struct WalkCase {
    const char* path;
    FsResult result;
    const char* found; // name bytes of the entry found
};

TEST_F(PathTest, WalkFindsEntriesAndTellsWhatIsMissing) {
    const WalkCase cases[] = {
        {"FILE.TXT", FR_OK, "FILE    TXT"},
        {"file.txt", FR_OK, "FILE    TXT"},
        {"dir", FR_OK, "DIR        "},
        {"DIR/INNER.BIN", FR_OK, "INNER   BIN"},
        {"\xE5X.TXT", FR_OK, "\x05X      TXT"},
        {"DIR/MISSING", FR_NO_FILE, nullptr},
        {"MISSING", FR_NO_FILE, nullptr},
        {"MISSING/X", FR_NO_PATH, nullptr},
        {"FILE.TXT/X", FR_NO_PATH, nullptr},
        {"DIR/DEEP/X", FR_NO_PATH, nullptr},
        {"HIDDEN.LFN", FR_NO_FILE, nullptr}, // long-name entries are never found
        {"AFTEREND", FR_NO_FILE, nullptr},   // nothing after the end mark is looked at
        {"DIR/", FR_INVALID_NAME, nullptr},
        {"DIR/..", FR_INVALID_NAME, nullptr},
        {"DIR//INNER.BIN", FR_INVALID_NAME, nullptr},
        {"a:file", FR_INVALID_NAME, nullptr},
        {"NOWHERE/X", FR_RW_ERROR, nullptr},
        {"FARAWAY/X", FR_RW_ERROR, nullptr},
        {"NOWHERE", FR_OK, "NOWHERE    "}, // the entry itself is there
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.path);
        // The cases share one directory object, so every walk has to start again from the root,
        // even after one that failed halfway through a path.
        ASSERT_EQ(walk(c.path), c.result);
        if (c.found != nullptr) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(std::memcmp(entry, c.found, 11), 0);
            // The entry is a pointer into the window, not a copy, and stays meaningful only while
            // that sector remains loaded.
            EXPECT_GE(entry, volume.window);
            EXPECT_LT(entry, volume.window + 512);
        }
    }
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

TEST_F(PathTest, EmptyPathIsTheRootWithoutEntry) {
    ASSERT_EQ(walk(""), FR_OK);
    EXPECT_EQ(entry, nullptr);
    // Start cluster 0 denotes the FAT16 root, which has a fixed run of sectors and no cluster
    // chain.
    EXPECT_EQ(dir.start_cluster, 0u);
    EXPECT_EQ(dir.current_sector, volume.dir_start);
    EXPECT_EQ(dir.index, 0);
}

TEST_F(PathTest, MissingLastSegmentLeavesObjectInItsDirectory) {
    ASSERT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    // The object stays in DIR, cluster 3, and name keeps the packed last segment. Creating a file
    // depends on both: the claim searches this directory for a free entry.
    EXPECT_EQ(dir.start_cluster, 3u);
    EXPECT_EQ(std::memcmp(name.text, "NEW     TXT", 11), 0);
}

TEST_F(PathTest, UnreadableDirectorySectorIsReadError) {
    // Without this the root sector might still be in the window, and the injected failure would
    // never be reached.
    volume.window_sector = 0;
    ram_card_fail_sector_read(volume.dir_start);
    EXPECT_EQ(walk("FILE.TXT"), FR_RW_ERROR);
}

TEST_F(PathTest, StepEndsFixedRootAfterItsLastEntry) {
    dir.current_cluster = 0;
    // The root has 512 entries, 16 to a sector, so entry 510 lies in sector 31, the last one. The
    // step to 511 stays inside it, and the next one must stop without moving the index.
    dir.index = 510;
    dir.current_sector = volume.dir_start + 31;
    EXPECT_EQ(dir_step(&dir), DIR_STEP_MOVED);
    EXPECT_EQ(dir.index, 511);
    EXPECT_EQ(dir_step(&dir), DIR_STEP_END);
    EXPECT_EQ(dir.index, 511);
    // Entry 15 is the last of its sector, so the step to 16 has to advance the sector as well.
    dir.index = 15;
    dir.current_sector = volume.dir_start;
    EXPECT_EQ(dir_step(&dir), DIR_STEP_MOVED);
    EXPECT_EQ(dir.current_sector, volume.dir_start + 1);
}

TEST_F(PathTest, StepFollowsChainAtClusterEnd) {
    set_fat(layout, 3, 9);
    set_fat(layout, 9, 0xFFFF);
    volume.window_sector = 0;
    dir.start_cluster = dir.current_cluster = 3;
    // With 4 sectors of 16 entries, a cluster holds 64. Entry 47 ends the third sector, so the
    // step to 48 needs only the next sector; from 63 the step to 64 needs the FAT to name the next
    // cluster.
    dir.index = 47;
    dir.current_sector = layout.cluster_sector(3) + 2;
    EXPECT_EQ(dir_step(&dir), DIR_STEP_MOVED); // within the cluster: no FAT read
    EXPECT_EQ(dir.current_sector, layout.cluster_sector(3) + 3);
    EXPECT_EQ(ram_card_counters().read_calls, 0u);
    dir.index = 63;
    EXPECT_EQ(dir_step(&dir), DIR_STEP_MOVED);
    EXPECT_EQ(dir.index, 64);
    EXPECT_EQ(dir.current_cluster, 9u);
    EXPECT_EQ(dir.current_sector, layout.cluster_sector(9));
    // Entry 127 ends the second cluster, whose FAT entry is the end mark. The object stays on
    // cluster 9, so the last cluster of the chain is still known.
    dir.index = 127;
    EXPECT_EQ(dir_step(&dir), DIR_STEP_END);
    EXPECT_EQ(dir.current_cluster, 9u);
}

TEST_F(PathTest, StepThatCannotReadTheFatIsAnErrorNotAnEnd) {
    volume.window_sector = 0;
    dir.start_cluster = dir.current_cluster = 3;
    dir.index = 63;
    dir.current_sector = layout.cluster_sector(3) + 3;
    // A FAT16 entry takes 2 bytes, so the link of cluster 3 is at byte 6 of the first FAT sector,
    // the one that fails here.
    ram_card_fail_sector_read_once(layout.fat_start());
    EXPECT_EQ(dir_step(&dir), DIR_STEP_ERROR);
    EXPECT_EQ(dir.index, 63); // nothing moved: a second try may succeed
    EXPECT_EQ(dir.current_cluster, 3u);
    EXPECT_EQ(dir_step(&dir), DIR_STEP_END);
}

// Fills entries [from, to) of the directory at cluster 3 with files.
void fill_directory(const Layout& l, uint32_t cluster, uint32_t from, uint32_t to) {
    // Entries are counted from the start of the cluster and run on across its sectors. The format
    // gives one letter, seven digits and three spaces, exactly the 11 bytes of a short name, and
    // no two names alike.
    for (uint32_t i = from; i < to; ++i) {
        char name[24];
        std::snprintf(name, sizeof(name), "F%07u   ", static_cast<unsigned>(i));
        put_entry(l.cluster_sector(cluster), i, {name, ATTR_ARCHIVE});
    }
}

TEST_F(PathTest, ChainThatLoopsEndsAtTheIndexLimit) {
    fill_directory(layout, 3, 2, 64);
    set_fat(layout, 3, 3); // the directory's only cluster names itself as the next
    volume.window_sector = 0;
    volume.free_clusters = 100;
    EXPECT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    // The loop of 64 entries is walked over and over until the index reaches its limit of 65535,
    // which is what keeps a damaged chain from hanging the search.
    EXPECT_EQ(dir.index, 0xFFFF);
    uint8_t* claimed = nullptr;
    EXPECT_EQ(dir_claim_entry(&dir, &claimed), FR_DENIED);
    // The claim must give up before it allocates: an unchanged free count, no writes and an intact
    // link show that no cluster was taken for a directory that can grow no further.
    EXPECT_EQ(volume.free_clusters, 100u);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(get_fat(layout, 3), 3u);
}

TEST_F(PathTest, ClaimReusesDeletedEntry) {
    fill_directory(layout, 3, 2, 20);
    // Entry 18 is 16 + 2, hence the second sector of the cluster at byte 2 * 32. The walk runs on
    // to entry 20, so to return 18 the claim has to search again from the start of the directory.
    patch8(layout.cluster_sector(3) + 1, 2 * 32, 0xE5); // entry 18 deleted
    volume.window_sector = 0;
    ASSERT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    uint8_t* claimed = nullptr;
    ASSERT_EQ(dir_claim_entry(&dir, &claimed), FR_OK);
    EXPECT_EQ(claimed, volume.window + 2 * 32);
    EXPECT_EQ(volume.window_sector, layout.cluster_sector(3) + 1);
    EXPECT_EQ(dir.index, 18);
}

TEST_F(PathTest, ClaimInFullSubdirectoryAddsZeroedCluster) {
    fill_directory(layout, 3, 2, 64);
    set_fat(layout, 4, 0xFFFF); // cluster 4 used, so the new one is 5
    // Recognisable junk in the future cluster proves that the zeros found later were written by
    // the claim and were not there from the beginning.
    const std::array<uint8_t, 512> junk = [] {
        std::array<uint8_t, 512> bytes;
        bytes.fill(0x6B);
        return bytes;
    }();
    for (uint32_t k = 0; k < 4; ++k) {
        ram_card_poke(layout.cluster_sector(5) + k, junk.data());
    }
    volume.window_sector = 0;
    volume.free_clusters = 50;
    ASSERT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    ram_card_clear_counters();
    uint8_t* claimed = nullptr;
    ASSERT_EQ(dir_claim_entry(&dir, &claimed), FR_OK);
    // Entry 64 is the first of the new cluster, so it sits at the very start of the window.
    EXPECT_EQ(claimed, volume.window);
    EXPECT_EQ(volume.window_sector, layout.cluster_sector(5));
    // The zeros are already on the card; the window is left dirty so that what the caller puts
    // into the entry is written back later.
    EXPECT_EQ(volume.window_dirty, 1);
    EXPECT_EQ(volume.free_clusters, 49u);
    // Both FAT copies must carry the new link from cluster 3 to 5, and cluster 5 must end the
    // chain.
    EXPECT_EQ(get_fat(layout, 3, 0), 5u);
    EXPECT_EQ(get_fat(layout, 3, 1), 5u);
    EXPECT_EQ(get_fat(layout, 5, 0), 0xFFFFu);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(sector_bytes(layout.cluster_sector(5) + k), (std::array<uint8_t, 512>{})) << k;
    }
    // Zeroed sectors are written from the window, never read first.
    for (const CardEvent& event : ram_card_log()) {
        EXPECT_FALSE(event.op == CardOp::Read && event.sector >= layout.cluster_sector(5));
    }
}

TEST_F(PathTest, ClaimIsDeniedInFullRootAndOnFullVolume) {
    // Every root slot is overwritten, the deleted and the unused ones included. The fixed root has
    // no chain to extend, so the claim can only refuse.
    for (uint32_t i = 0; i < 512; ++i) {
        char name[24];
        std::snprintf(name, sizeof(name), "R%07u   ", static_cast<unsigned>(i));
        put_entry(volume.dir_start, i, {name, ATTR_ARCHIVE});
    }
    volume.window_sector = 0;
    uint8_t* claimed = nullptr;
    ASSERT_EQ(walk("NEW.TXT"), FR_NO_FILE);
    EXPECT_EQ(dir_claim_entry(&dir, &claimed), FR_DENIED);

    // DIR was overwritten by the fill and has to return before the path can be walked again. DIR
    // could grow, but the loop below leaves it no free cluster.
    put_entry(volume.dir_start, 0, {"DIR        ", ATTR_DIRECTORY, 3});
    fill_directory(layout, 3, 2, 64);
    for (uint32_t c = 2; c < volume.cluster_limit; ++c) {
        set_fat(layout, c, 0xFFFF);
    }
    volume.window_sector = 0;
    ASSERT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    EXPECT_EQ(dir_claim_entry(&dir, &claimed), FR_DENIED);
    // Neither refusal may write anything: a claim that fails for lack of room leaves FAT and
    // directories as they were.
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

TEST_F(PathTest, FailedClearOfNewClusterLeavesWindowUntracked) {
    fill_directory(layout, 3, 2, 64);
    volume.window_sector = 0;
    ASSERT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    // Cluster 4 is the first free one after DIR, and its third sector refuses the write, so the
    // clearing breaks off partway.
    ram_card_fail_sector_write(layout.cluster_sector(4) + 2);
    uint8_t* claimed = nullptr;
    EXPECT_EQ(dir_claim_entry(&dir, &claimed), FR_RW_ERROR);
    // The window holds zeros that belong to no sector reliably. Dropping both the sector number
    // and the dirty mark keeps them from being flushed later or mistaken for loaded data.
    EXPECT_EQ(volume.window_sector, 0u);
    EXPECT_EQ(volume.window_dirty, 0);
}

// SUB (cluster 3, one sector per cluster on this layout) is full and continues in cluster 9,
// which holds four live files; the FAT read at the end of cluster 3 fails once.
class PassingFatErrorTest : public FsTest {
  protected:
    void SetUp() override {
        FsTest::SetUp();
        layout = layout_for(16, 5000, 1);
        build_volume(layout);
        put_entry(root_sector(layout), 0, {"SUB        ", ATTR_DIRECTORY, 3});
        make_directory_cluster(layout, 3, 0);
        fill_directory(layout, 3, 2, 16);
        set_fat(layout, 3, 9);
        set_fat(layout, 9, 0xFFFF);
        for (uint32_t i = 0; i < 4; ++i) {
            put_entry(layout.cluster_sector(9), i,
                      {"LIVE" + std::to_string(i) + "   TXT", ATTR_ARCHIVE, 20 + i, 100});
        }
        ASSERT_EQ(remount(), FR_OK);
        dir.volume = &volume;
        second_cluster = sector_bytes(layout.cluster_sector(9));
        // Armed after the mount, so that mounting cannot use up the single failure. The first FAT
        // read that follows is the one at the end of cluster 3.
        ram_card_fail_sector_read_once(layout.fat_start());
    }

    FsResult walk(const char* path) {
        uint8_t* entry = nullptr;
        return dir_walk_path(&dir, &name, path, &entry);
    }

    DirObject dir{};
    ShortName name{};
    std::array<uint8_t, 512> second_cluster{};
};

TEST_F(PassingFatErrorTest, WalkReportsTheErrorInsteadOfAMissingName) {
    // LIVE2 lies in cluster 9, behind the failing link. Reporting it as missing would invite a
    // caller to create a second file of the same name.
    EXPECT_EQ(walk("SUB/LIVE2.TXT"), FR_RW_ERROR);
    EXPECT_EQ(walk("SUB/LIVE2.TXT"), FR_OK); // the error has passed
}

TEST_F(PassingFatErrorTest, ClaimNeverClearsTheClusterThatFollows) {
    // The failure armed by SetUp would stop the walk, which has to reach the true end of SUB
    // first. It is armed again below, for the claim alone.
    ram_card_reset_once_failures();
    ASSERT_EQ(walk("SUB/NEW.TXT"), FR_NO_FILE);
    volume.window_sector = 0;
    ram_card_clear_counters();
    ram_card_fail_sector_read_once(layout.fat_start());
    uint8_t* claimed = nullptr;
    // If the failed read passed for the end of the chain, the claim would add a new cluster and
    // overwrite the link to 9, cutting off the four live files.
    EXPECT_EQ(dir_claim_entry(&dir, &claimed), FR_RW_ERROR);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(sector_bytes(layout.cluster_sector(9)), second_cluster);
    EXPECT_EQ(get_fat(layout, 3), 9u);
    // Once the card reads again, the claim finds the free entry after the four files.
    ASSERT_EQ(dir_claim_entry(&dir, &claimed), FR_OK);
    EXPECT_EQ(volume.window_sector, layout.cluster_sector(9));
    // The four files fill entries 0 to 3, so the free one begins at byte 128.
    EXPECT_EQ(claimed, volume.window + 4 * 32);
}

TEST_F(PathTest, GrowingDirectoryZeroesTheClusterBeforeLinkingIt) {
    fill_directory(layout, 3, 2, 64);
    volume.window_sector = 0;
    ASSERT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    ram_card_clear_counters();
    uint8_t* claimed = nullptr;
    ASSERT_EQ(dir_claim_entry(&dir, &claimed), FR_OK);
    const uint32_t first_new = layout.cluster_sector(4);
    size_t last_zero = 0;
    // The largest value serves as "not seen yet", so std::min keeps the earliest FAT write and the
    // check after the loop can tell that there was none.
    size_t first_fat = SIZE_MAX;
    const std::vector<CardEvent>& log = ram_card_log();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].op != CardOp::Write) {
            continue;
        }
        if (log[i].sector >= first_new && log[i].sector < first_new + 4) {
            last_zero = i;
        } else if (log[i].sector >= layout.fat_start() &&
                   log[i].sector < layout.fat_start() + 2 * layout.fat_sectors) {
            first_fat = std::min(first_fat, i);
        }
    }
    ASSERT_NE(first_fat, SIZE_MAX); // the link is on the card before the entry is handed out
    // The order matters if power is lost in between: a cluster linked before it was cleared would
    // have its old contents read as directory entries.
    EXPECT_LT(last_zero, first_fat);
    EXPECT_EQ(get_fat(layout, 3), 4u);
}

// A root whose entry count does not fill its last sector ends at that count, at every entry.
TEST(RootEnd, EntriesPastTheCountAreNeverListedOrClaimed) {
    // The counts lie on and around multiples of 16. With 17 entries the root takes 2 sectors or 32
    // slots, 15 of them past the end; with 16 or 32 there are none.
    for (uint16_t count : {1, 15, 16, 17, 20, 31, 32, 33}) {
        SCOPED_TRACE(count);
        fs_mount(0, nullptr);
        Layout l = layout_for(16, 5000, 1);
        l.root_entries = count;
        // The root's size changes with the count, so the total is rebuilt to keep 5000 data
        // sectors and thereby the same FAT type.
        l.total = l.reserved + l.fat_count * l.fat_sectors + l.root_sectors() + 5000;
        build_volume(l);
        const uint32_t slots = l.root_sectors() * 16;
        for (uint32_t i = 0; i < slots; ++i) {
            const std::string name = (i < count ? "IN" : "PAST") + std::to_string(i);
            put_entry(root_sector(l), i, {name + std::string(11 - name.size(), ' ')});
        }
        Volume volume{};
        fs_mount(0, &volume);
        DirObject listing{};
        ASSERT_EQ(dir_open(&listing, ""), FR_OK);
        uint32_t listed = 0;
        FileInfo info{};
        // The end of a listing is reported as FR_OK with an empty name, so the result code alone
        // would not end the loop.
        while (dir_read(&listing, &info) == FR_OK && info.name[0] != 0) {
            EXPECT_EQ(std::string(info.name).rfind("IN", 0), 0u) << info.name;
            ++listed;
        }
        EXPECT_EQ(listed, count);
        DirObject dir{};
        dir.volume = &volume;
        ShortName name{};
        uint8_t* entry = nullptr;
        const std::string past = "PAST" + std::to_string(count);
        if (count < slots) {
            EXPECT_EQ(dir_walk_path(&dir, &name, past.c_str(), &entry), FR_NO_FILE);
        }
        // Free the last slot past the end: the claim must still refuse.
        if (count < slots) {
            // For a count of 17 this is slot 31, at byte 480 of the second root sector. A first
            // byte of 0 makes it look free, which would tempt a claim that searched whole sectors.
            patch8(root_sector(l) + (slots - 1) / 16, (slots - 1) % 16 * 32, 0);
            volume.window_sector = 0;
        }
        ASSERT_EQ(dir_walk_path(&dir, &name, "NEW.TXT", &entry), FR_NO_FILE);
        EXPECT_EQ(dir_claim_entry(&dir, &entry), FR_DENIED);
        // The volume is local to one round of the loop and must be detached before it goes out of
        // scope.
        fs_mount(0, nullptr);
    }
}

TEST_F(PathTest, ClaimInBrokenChainIsReadError) {
    fill_directory(layout, 3, 2, 64);
    set_fat(layout, 3, 0); // the directory's cluster is marked free
    volume.window_sector = 0;
    // The walk takes the broken link as the end of the directory and merely finds no name. The
    // claim is stricter, since it would have to extend a chain whose last cluster the FAT calls
    // free.
    ASSERT_EQ(walk("DIR/NEW.TXT"), FR_NO_FILE);
    uint8_t* claimed = nullptr;
    EXPECT_EQ(dir_claim_entry(&dir, &claimed), FR_RW_ERROR);
}

} // namespace
