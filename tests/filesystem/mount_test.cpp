/*
 * Checks how a registered volume record becomes mounted: path prefix, card start, boot record or
 * partition entry, derived sectors, FSInfo and mount id. A test lays a volume on the RAM card, may
 * patch raw sectors, then registers the record and mounts it, so damage must be written before the
 * mount that is meant to see it. Tests that count card calls during the mount itself call
 * fs_ensure_mounted directly, because remount() clears the counters on its way out. The record,
 * the card, mount_table and mount_counter are shared state.
 */
#include <cstring>
#include <functional>
#include <string>

#include "tests/filesystem/fs_fixture.h"

namespace {

class MountTest : public FsTest {};

// One path and what fs_ensure_mounted makes of it; `rest` is where the cursor must stand
// afterwards, also when the drive is refused.
struct PrefixCase {
    const char* path;
    FsResult result;
    const char* rest;
};

// The prefix is consumed in order: spaces, drive digit with colon, then one slash. So "
// 0:/dir/file.txt" leaves "dir/file.txt", while "//file" keeps its second slash. The first case
// mounts the volume and the later ones meet a standing mount.
TEST_F(MountTest, PathPrefixesSelectDriveAndSkipOneSlash) {
    const PrefixCase cases[] = {
        {"  0:/dir/file.txt", FR_OK, "dir/file.txt"},
        {"0:", FR_OK, ""},
        {"/", FR_OK, ""},
        {"", FR_OK, ""},
        {"0:file", FR_OK, "file"},
        {"a:file", FR_OK, "a:file"}, // no drive prefix: the name rules refuse it later
        {"//file", FR_OK, "/file"},
        {"1:file", FR_INVALID_DRIVE, "file"},
        {" 9:/", FR_INVALID_DRIVE, ""},
    };
    build_volume(layout_for(12, 100));
    fs_mount(0, &volume);
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.path);
        // The call moves the pointer it is given, so each case needs its own cursor and c.path
        // stays intact.
        const char* cursor = c.path;
        Volume* mounted = nullptr;
        EXPECT_EQ(fs_ensure_mounted(&cursor, &mounted, 0), c.result);
        EXPECT_STREQ(cursor, c.rest);
        if (c.result == FR_OK) {
            EXPECT_EQ(mounted, &volume);
        }
    }
}

// The refused registration for drive 1 must not land in drive 0 either, which is why the lookups
// that follow still find no record.
TEST_F(MountTest, RegistryRefusesOtherDrivesAndReportsMissingRecord) {
    EXPECT_EQ(fs_mount(1, &volume), FR_INVALID_DRIVE);
    const char* path = "file";
    Volume* mounted = nullptr;
    EXPECT_EQ(fs_ensure_mounted(&path, &mounted, 0), FR_NOT_ENABLED);
    uint32_t free_clusters = 0;
    EXPECT_EQ(fs_getfree("", &free_clusters, &mounted), FR_NOT_ENABLED);
}

// fs_mount writes to the record it lets go of, so a record has to stay alive until it is
// unregistered or replaced. The fixture's TearDown does this before `volume` is destroyed.
TEST_F(MountTest, UnregisteringClearsTheOldRecord) {
    ASSERT_EQ(mount(layout_for(16, 5000)), FR_OK);
    EXPECT_EQ(fs_mount(0, nullptr), FR_OK);
    EXPECT_EQ(volume.fat_type, 0);
    EXPECT_EQ(volume.mount_id, 0);
    EXPECT_EQ(mount_table[0], nullptr);
}

// `fat_bits` is the layout that gets built and `expected` the type the mount must choose; the two
// may differ.
struct TypeCase {
    int fat_bits;
    uint32_t clusters;
    uint8_t expected;
};

class ClusterCountTest : public FsTest, public ::testing::WithParamInterface<TypeCase> {};

// The type follows the cluster count alone, whatever the boot record's type text says.
TEST_P(ClusterCountTest, TypeIsDecidedByClusterCount) {
    const TypeCase c = GetParam();
    ASSERT_EQ(mount(layout_for(c.fat_bits, c.clusters)), FR_OK);
    EXPECT_EQ(volume.fat_type, c.expected);
    // Cluster numbers start at 2, so the limit is one past the last valid number: 4084 clusters
    // are numbered 2 to 4085 and the limit is 4086.
    EXPECT_EQ(volume.cluster_limit, c.clusters + 2);
    EXPECT_EQ(volume.fat_start, layout.fat_start());
    EXPECT_EQ(volume.data_start, layout.data_start());
    EXPECT_EQ(volume.fat_sectors, layout.fat_sectors);
}

// The pairs sit on both sides of each border: 4084 and 4085, 65524 and 65525. The last case builds
// a 16-bit layout with only 100 clusters, which has to come out as FAT12.
INSTANTIATE_TEST_SUITE_P(Boundaries, ClusterCountTest,
                         ::testing::Values(TypeCase{12, 4084, TYPE_FAT12},
                                           TypeCase{16, 4085, TYPE_FAT16},
                                           TypeCase{16, 65524, TYPE_FAT16},
                                           TypeCase{32, 65525, TYPE_FAT32},
                                           TypeCase{16, 100, TYPE_FAT12}));

// With the volume at sector 63, a start left out of any sum shows up as a sector too low; FSInfo,
// for instance, is at 63 + 1 = 64. dir_start differs in kind: on FAT32 it is a cluster number and
// gets no offset, otherwise it is an absolute sector.
TEST_F(MountTest, VolumeInFirstPartitionHasItsStartInEveryDerivedSector) {
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        Layout l = layout_for(bits, bits == 32 ? 70000 : 5000, 2);
        l.volume_start = 63;
        ASSERT_EQ(mount(l), FR_OK);
        EXPECT_EQ(volume.fat_start, 63u + l.reserved);
        EXPECT_EQ(volume.data_start, l.data_start());
        if (bits == 32) {
            EXPECT_EQ(volume.fsinfo_sector, 64u);
            EXPECT_EQ(volume.dir_start, 2u);
        } else {
            EXPECT_EQ(volume.dir_start, l.root_start());
        }
    }
}

// A root whose entry count does not fill its last sector still takes that sector: the data
// area starts behind it, and a file's bytes are read from there.
TEST_F(MountTest, RootSectorsAreRoundedUpToAWholeSector) {
    for (int bits : {12, 16}) {
        // Entries take 32 bytes, 16 to a sector. 17 entries are 544 bytes and need 2 sectors, 500
        // need 32 instead of 31.25, and 496 fill exactly 31, so that count catches rounding up
        // once too often.
        for (uint16_t count : {17, 20, 500, 496}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(count) + " entries");
            Layout l = layout_for(bits, 3000);
            l.root_entries = count;
            // The total is worked out again for the new root size so that exactly 3000 data
            // sectors remain. A root counted one sector short would give 3001 clusters and a limit
            // of 3003.
            l.total = l.reserved + l.fat_count * l.fat_sectors + l.root_sectors() + 3000;
            layout = l;
            build_volume(l);
            uint8_t data[512];
            for (uint32_t i = 0; i < 512; ++i) {
                // The pattern depends on the entry count, so bytes left from the previous count
                // cannot pass for this one's.
                data[i] = static_cast<uint8_t>(i * 7 + count);
            }
            patch(l.cluster_sector(2), 0, data, 512);
            // The directory holds the name padded to eight and three characters without a dot;
            // file_open below finds it as DATA.BIN.
            put_entry(l.root_start(), 0, {"DATA    BIN", ATTR_ARCHIVE, 2, 512});
            set_fat(l, 2, 0x0FFFFFFF);
            ASSERT_EQ(remount(), FR_OK);
            EXPECT_EQ(volume.data_start, l.data_start());
            EXPECT_EQ(volume.cluster_limit, 3002u);
            FileObject file{};
            ASSERT_EQ(file_open(&file, "DATA.BIN", MODE_READ), FR_OK);
            uint8_t got[512] = {};
            uint32_t read = 0;
            ASSERT_EQ(file_read(&file, got, 512, &read), FR_OK);
            EXPECT_EQ(read, 512u);
            EXPECT_EQ(std::memcmp(got, data, 512), 0);
            EXPECT_EQ(file_close(&file), FR_OK);
        }
    }
}

// The volume at sector 100 can only be reached through the first partition entry. Byte 450 is that
// entry's type, and zero means empty, so the first mount never gets to the volume. Putting the
// type back makes the partition's own missing signature the cause of the second refusal.
TEST_F(MountTest, PartitionEntryIsUsedOnlyWhenSectorZeroIsNoBootRecord) {
    Layout l = layout_for(16, 5000);
    l.volume_start = 100;
    build_volume(l);
    patch8(0, 450, 0); // empty first entry
    EXPECT_EQ(remount(), FR_NO_FILESYSTEM);
    patch8(0, 450, 0x06);
    patch16(l.volume_start, 510, 0); // partition without signature
    EXPECT_EQ(remount(), FR_NO_FILESYSTEM);
}

// Each case breaks one field of a sound boot record.
struct DamageCase {
    // Also becomes the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* what;
    int fat_bits;
    std::function<void(const Layout&)> damage;
};

class DamagedBootRecordTest : public FsTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedBootRecordTest, IsRefusedWritingNothing) {
    const DamageCase& c = GetParam();
    // Each count lies in the range of its own type, so the sound record would mount as that type
    // and only the damage can cause the refusal.
    Layout l = layout_for(c.fat_bits, c.fat_bits == 32 ? 70000 : c.fat_bits == 16 ? 5000 : 1000);
    build_volume(l);
    c.damage(l);
    fs_mount(0, &volume);
    const char* path = "";
    Volume* mounted = nullptr;
    EXPECT_EQ(fs_ensure_mounted(&path, &mounted, 0), FR_NO_FILESYSTEM);
    // A refused mount leaves the record in its unmounted state, with no id that a file object
    // could match.
    EXPECT_EQ(volume.fat_type, 0);
    EXPECT_EQ(volume.mount_id, 0);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
}

// The patches use byte offsets within the boot record. NoSignature stores the two signature bytes
// in swapped order, OverheadCoversVolume makes the total equal to the data start so no data sector
// is left, and Fat32RootClusterPastEnd uses the first invalid number, 70002 for 70000 clusters.
INSTANTIATE_TEST_SUITE_P(
    Fields, DamagedBootRecordTest,
    ::testing::Values(
        DamageCase{"SectorSize1024", 16, [](const Layout&) { patch16(0, 11, 1024); }},
        DamageCase{"NoSignature", 16, [](const Layout&) { patch16(0, 510, 0x55AA); }},
        DamageCase{"NoTypeText", 16, [](const Layout&) { patch(0, 54, "XYZ", 3); }},
        DamageCase{"ClusterSizeZero", 16, [](const Layout&) { patch8(0, 13, 0); }},
        DamageCase{"ClusterSizeThree", 16, [](const Layout&) { patch8(0, 13, 3); }},
        DamageCase{"NoFat", 16, [](const Layout&) { patch8(0, 16, 0); }},
        DamageCase{"NoReservedSector", 16, [](const Layout&) { patch16(0, 14, 0); }},
        DamageCase{"FatSizeZero", 16, [](const Layout&) { patch16(0, 22, 0); }},
        DamageCase{"Fat32FatSizeZero", 32, [](const Layout&) { patch32(0, 36, 0); }},
        DamageCase{"NoRootEntries", 16, [](const Layout&) { patch16(0, 17, 0); }},
        DamageCase{"OverheadCoversVolume", 12,
                   [](const Layout& l) { patch16(0, 19, static_cast<uint16_t>(l.data_start())); }},
        DamageCase{"FatTooSmall", 16,
                   [](const Layout& l) {
                       // 5000 clusters need 5002 two-byte entries, 256 to a sector, which takes 20
                       // sectors; 19 hold only 4864.
                       patch16(0, 22, static_cast<uint16_t>(l.fat_sectors - 1));
                       patch16(0, 17, 512 + 32); // keep the data start where it was
                   }},
        DamageCase{"Fat32RootClusterOne", 32, [](const Layout&) { patch32(0, 44, 1); }},
        DamageCase{"Fat32RootClusterPastEnd", 32,
                   [](const Layout& l) { patch32(0, 44, l.clusters() + 2); }},
        DamageCase{"Fat32MirroringOff", 32, [](const Layout&) { patch8(0, 40, 0x80); }},
        DamageCase{"Fat32TooManyClusters", 32,
                   [](const Layout&) {
                       // With one sector per cluster, taking off 32 reserved sectors and two FATs
                       // leaves 0x0FFFFFF6 clusters. The highest number would be 0x0FFFFFF7, which
                       // FAT32 reserves as the bad cluster mark. The FAT size is ample, so the
                       // count alone is at fault.
                       patch8(0, 13, 1);
                       patch32(0, 32, 0x0FFFFFF6 + 32 + 2 * 0x400000);
                       patch32(0, 36, 0x400000);
                   }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.what; });

// A FAT32 volume of 0xFFFFF000 sectors behind a partition entry: its last sector fits in 32 bits
// at start 0x1000 and would not at 0x1100.
TEST_F(MountTest, VolumeReachingPastSector0xFFFFFFFFIsRefused) {
    Layout l = layout_for(32, 70000, 128);
    build_volume(l);
    // Both sectors are copied out before the card is reset, then placed at each start in turn.
    const auto fsinfo = sector_bytes(1);
    auto boot = sector_bytes(0);
    const uint32_t total = 0xFFFFF000;
    // With 128 entries to a sector this FAT has room for 0x2000000 entries, enough for the
    // enlarged volume at 128 sectors per cluster, so its size is no reason to refuse.
    const uint32_t fat_sectors = 0x40000;
    std::memcpy(&boot[32], &total, 4);
    std::memcpy(&boot[36], &fat_sectors, 4);
    for (uint32_t start : {0x1000u, 0x1100u}) {
        SCOPED_TRACE(start);
        ram_card_reset(0x2000);
        ram_card_poke(start, boot.data());
        ram_card_poke(start + 1, fsinfo.data());
        patch8(0, 450, 0x0C);
        patch32(0, 454, start);
        patch16(0, 510, 0xAA55);
        EXPECT_EQ(remount(), start == 0x1000u ? FR_OK : FR_NO_FILESYSTEM);
    }
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
}

// Sector 0 gets a copy of the good boot record with the mirroring bit set. Being refused as a boot
// record, it is read as a partition table, and the FAT start proves that the copy at 2048 was
// mounted.
TEST_F(MountTest, Fat32WithMirroringOffInSectorZeroIsTakenForPartitionTable) {
    Layout inner = layout_for(32, 70000);
    inner.volume_start = 2048;
    build_volume(inner);
    const auto good = sector_bytes(2048);
    auto bad = good;
    bad[40] |= 0x80;
    bad[450] = 0x0C; // the boot code bytes now read as a partition entry to 2048
    const uint32_t start = 2048;
    std::memcpy(&bad[454], &start, 4);
    ram_card_poke(0, bad.data());
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(volume.fat_start, 2048u + inner.reserved);
}

// A failed read of sector 0 is reported like an unformatted card, not as a separate disk error.
TEST_F(MountTest, UnreadableSectorZeroIsNoFilesystem) {
    build_volume(layout_for(16, 5000));
    ram_card_fail_sector_read(0);
    EXPECT_EQ(remount(), FR_NO_FILESYSTEM);
}

TEST_F(MountTest, FsinfoIsTakenOverWhenItsSignaturesMatch) {
    Layout l = layout_for(32, 70000);
    l.fsinfo_free = 1234;
    l.fsinfo_next = 77;
    ASSERT_EQ(mount(l), FR_OK);
    EXPECT_EQ(volume.fsinfo_sector, 1u);
    EXPECT_EQ(volume.free_clusters, 1234u);
    EXPECT_EQ(volume.last_cluster, 77u);
    EXPECT_EQ(volume.window_sector, 0u); // boot record and FSInfo stay untracked

    // One wrong signature discards both hints, the free count and the last cluster, yet the mount
    // still succeeds: FSInfo is optional.
    patch32(1, 484, 0x12345678);
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(volume.free_clusters, FREE_UNKNOWN);
    EXPECT_EQ(volume.last_cluster, 0u);

    ram_card_fail_sector_read(1);
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(volume.free_clusters, FREE_UNKNOWN);
}

TEST_F(MountTest, FsinfoFieldOutsideReservedAreaMeansNoFsinfo) {
    // Sector 0 is the boot record itself, and with 32 reserved sectors the last usable number is
    // 31, so 32 is the first one outside.
    for (uint16_t field : {uint16_t{0}, uint16_t{32}, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(field);
        Layout l = layout_for(32, 70000);
        l.fsinfo_free = 1234;
        build_volume(l);
        patch32(1, 488, 1234); // a sound record at sector 1 that must be ignored
        patch16(0, 48, field);
        ram_card_fail_sector_read(1); // it is not even read
        ASSERT_EQ(remount(), FR_OK);
        EXPECT_EQ(volume.fsinfo_sector, 0u);
        EXPECT_EQ(volume.free_clusters, FREE_UNKNOWN);
    }
}

TEST_F(MountTest, MountIdCountsMountsAndSurvivesReuse) {
    // The counter is global and runs on across mounts, so it is set here to make the expected ids
    // exact.
    mount_counter = 0;
    ASSERT_EQ(mount(layout_for(16, 5000)), FR_OK);
    EXPECT_EQ(volume.mount_id, 1);
    const char* path = "x";
    Volume* mounted = nullptr;
    ASSERT_EQ(fs_ensure_mounted(&path, &mounted, 0), FR_OK);
    EXPECT_EQ(volume.mount_id, 1);
    // A standing mount is reused without starting or reading the card; mount() had cleared the
    // counters.
    EXPECT_EQ(ram_card_counters().init_calls, 0u);
    EXPECT_EQ(ram_card_counters().read_calls, 0u);

    // Once the card needs starting again, even the matching id 1 is refused. The next
    // fs_ensure_mounted mounts anew under id 2 without another registration, and objects opened
    // under id 1 stay invalid.
    ram_card_set_initialised(false); // the card was swapped or reset
    EXPECT_EQ(fs_object_check(&volume, 1), FR_NOT_READY);
    path = "";
    ASSERT_EQ(fs_ensure_mounted(&path, &mounted, 0), FR_OK);
    EXPECT_EQ(volume.mount_id, 2);
    EXPECT_EQ(fs_object_check(&volume, 1), FR_INVALID_OBJECT);
    EXPECT_EQ(fs_object_check(&volume, 2), FR_OK);

    ASSERT_EQ(remount(), FR_OK); // registering the same record again
    EXPECT_EQ(volume.mount_id, 3);
}

// Id 0 marks an unmounted record, so the step from 0xFFFF goes past 0 to 1.
TEST_F(MountTest, MountCounterSkipsZeroWhenItWraps) {
    mount_counter = 0xFFFF;
    ASSERT_EQ(mount(layout_for(12, 100)), FR_OK);
    EXPECT_EQ(volume.mount_id, 1);
}

TEST_F(MountTest, ObjectCheckRefusesMissingAndUnmountedVolumes) {
    EXPECT_EQ(fs_object_check(nullptr, 1), FR_INVALID_OBJECT);
    fs_mount(0, &volume);
    // The id passed in equals the record's own 0, so comparing ids would not be enough to refuse
    // it.
    EXPECT_EQ(fs_object_check(&volume, 0), FR_INVALID_OBJECT); // cleared record, id 0
}

// The last argument of fs_ensure_mounted states write intent. Protection is checked on a fresh
// mount and again on a standing one, where the refusal must not undo the mount that readers are
// using.
TEST_F(MountTest, WriteProtectionRefusesWriteIntentOnly) {
    build_volume(layout_for(16, 5000));
    ram_card_set_write_protected(true);
    fs_mount(0, &volume);
    const char* path = "";
    Volume* mounted = nullptr;
    EXPECT_EQ(fs_ensure_mounted(&path, &mounted, 1), FR_WRITE_PROTECTED);
    EXPECT_EQ(volume.fat_type, 0); // a fresh mount stays unmounted
    path = "";
    ASSERT_EQ(fs_ensure_mounted(&path, &mounted, 0), FR_OK);
    path = "";
    EXPECT_EQ(fs_ensure_mounted(&path, &mounted, 1), FR_WRITE_PROTECTED);
    EXPECT_NE(volume.fat_type, 0); // a standing mount stays
}

// The record stays registered after the failure, so the second call simply tries again. Two starts
// in total also show that fs_mount does not start the card itself.
TEST_F(MountTest, CardThatDoesNotStartIsNotReadyAndIsTriedAgain) {
    build_volume(layout_for(16, 5000));
    ram_card_set_init_fails(true);
    fs_mount(0, &volume);
    const char* path = "";
    Volume* mounted = nullptr;
    EXPECT_EQ(fs_ensure_mounted(&path, &mounted, 0), FR_NOT_READY);
    EXPECT_EQ(volume.fat_type, 0);
    ram_card_set_init_fails(false);
    path = "";
    EXPECT_EQ(fs_ensure_mounted(&path, &mounted, 0), FR_OK);
    EXPECT_EQ(ram_card_counters().init_calls, 2u);
}

} // namespace
