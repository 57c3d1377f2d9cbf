// Removing, making, re-attributing and renaming entries, checked byte by byte on the RAM card.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filesystem/path.h"
#include "tests/filesystem/fake_clock.h"
#include "tests/filesystem/fs_fixture.h"

namespace {

using Bytes32 = std::array<uint8_t, 32>;

// Reads straight from the card image, so it sees what was written and not what the file system may
// hold in memory. The index runs on through consecutive sectors: index 18 is offset 64 of
// `first_sector + 1`. It does not follow the FAT, so past the end of a cluster the caller must
// pass the first sector of the next cluster in the chain.
Bytes32 entry_bytes(uint32_t first_sector, uint32_t index) {
    const auto sector = sector_bytes(first_sector + index / 16);
    Bytes32 out{};
    std::memcpy(out.data(), sector.data() + index % 16 * 32, 32);
    return out;
}

// A short entry splits the cluster number: bytes 20 and 21 hold the high half, 26 and 27 the low
// half. With e[20] = 1 and e[26] = 2 the result is 0x10002. The cast comes before the shift by 16
// so that a high half of 0x8000 or more does not shift into the sign of an int.
uint32_t cluster_of(const Bytes32& e) {
    return static_cast<uint32_t>(e[20] | e[21] << 8) << 16 | (e[26] | e[27] << 8);
}

// Little-endian read. At offset 22 it joins two 16-bit fields, the time in the low half and the
// date in the high half, which is why the tests compare both with one constant. The top byte is
// cast first because shifting 0x80 or more by 24 would overflow an int.
uint32_t u32(const Bytes32& e, int at) {
    return e[at] | e[at + 1] << 8 | e[at + 2] << 16 | static_cast<uint32_t>(e[at + 3]) << 24;
}

// The explicit length keeps the padding spaces, so comparisons need the full 11 characters, such
// as "KEEP    TXT" without a dot. The name of a deleted entry starts with byte 0xE5.
std::string name_of(const Bytes32& e) {
    return std::string(reinterpret_cast<const char*>(e.data()), 11);
}

// Long-name checksum of a short entry's 11 name bytes, as other tools compute it.
uint8_t checksum_of(const std::string& name11) {
    uint8_t sum = 0;
    for (unsigned char c : name11) {
        // Rotates the sum right by one bit and adds the character, modulo 256. For 'A' then a
        // space: 0 gives 0x41, then the low bit moves to the top, 0x80 + 0x20 + 0x20 = 0xC0.
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + c);
    }
    return sum;
}

// A long-name entry of the given order byte that belongs to the short name `owner`.
void put_long_name(uint32_t first_sector, uint32_t index, uint8_t order, const std::string& owner) {
    uint8_t bytes[32];
    // Unused character slots of a long-name entry hold 0xFFFF, so everything starts as 0xFF and
    // just the meaningful bytes are set below.
    std::memset(bytes, 0xFF, sizeof(bytes));
    bytes[0] = order;
    // Bytes 1 and 2 are one UTF-16 unit. Every part gets the same text, so the tests tell parts
    // apart by order byte, attribute and checksum, not by the name they spell.
    bytes[1] = 'x';
    bytes[2] = 0;
    bytes[11] = 0x0F;
    bytes[12] = 0;
    // This byte ties the part to its short entry. Passing a different owner than the entry that
    // follows makes a part that belongs to something else, which some tests do on purpose.
    bytes[13] = checksum_of(owner);
    bytes[26] = bytes[27] = 0;
    patch(first_sector + index / 16, index % 16 * 32, bytes, 32);
}

// The 11 name bytes "F1nn" padded with spaces, for entries that only fill a directory.
std::string filler_name(uint32_t i) {
    char name[12];
    // The number is left-aligned in ten columns, so the result is always 11 characters for the
    // small indexes used here: 5 gives "F105" and seven spaces. The array has one more byte for
    // the terminator. Different indexes give different names, so no two fillers collide.
    std::snprintf(name, sizeof(name), "F%-10u", 100 + i);
    return std::string(name, 11);
}

// The cluster count decides the FAT type: below 4085 is FAT12, below 65525 is FAT16, and from
// there on FAT32. `clusters` must therefore stay in the range that fits `bits`.
struct TypeCase {
    int bits;
    uint32_t clusters;
};
constexpr TypeCase ALL_TYPES[] = {{12, 300}, {16, 5000}, {32, 70000}};

class NamespaceTest : public FsTest {
  protected:
    // The clock is set after the base fixture's own setup. This moment packs into date 0x3729 (27
    // years after 1980, month 9, day 9) and time 0x73DD (14 h, 30 min, 59 / 2 = 29 double
    // seconds), the values the mkdir checks expect.
    void SetUp() override {
        FsTest::SetUp();
        fake_clock_set({2007, 9, 9, 14, 30, 59});
    }

    // A mounted volume of the given type; on FAT32 with a known free count.
    void volume_of(const TypeCase& t, uint8_t cluster_size = 1) {
        // Rebuilds the volume on each call, so a loop over types or steps starts each round
        // afresh. Tests then plant their entries and FAT links and call remount() before the first
        // operation, so that what they planted is what gets mounted.
        Layout l = layout_for(t.bits, t.clusters, cluster_size);
        if (t.bits == 32) {
            // Chains that a test plants later are not subtracted from this count. Checks on the
            // stored count are therefore relative to `clusters - 1`, whatever the test has put on
            // the volume.
            l.fsinfo_free = t.clusters - 1; // the root cluster is used
            l.fsinfo_next = 2;
        }
        build_volume(l);
        // root(), the FAT helpers and the cluster arithmetic in the tests all work from this
        // member, so it has to describe the volume just built.
        layout = l;
    }

    uint32_t root() const { return root_sector(layout); }

    // Position of `name11` in the directory starting at `first_sector`, or -1.
    static int find(uint32_t first_sector, const std::string& name11, uint32_t entries = 64) {
        for (uint32_t i = 0; i < entries; ++i) {
            const Bytes32 e = entry_bytes(first_sector, i);
            if (e[0] == 0) {
                return -1;
            }
            // A long-name part holds text and an order byte where a short entry has its name, so
            // entries with attribute 0x0F are not matched by name.
            if (name_of(e) == name11 && e[11] != 0x0F) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

TEST_F(NamespaceTest, UnlinkMarksTheEntryAndFreesItsChainInEveryFat) {
    for (const TypeCase& t : ALL_TYPES) {
        SCOPED_TRACE(t.bits);
        volume_of(t);
        put_entry(root(), 0, {"KEEP    TXT", ATTR_ARCHIVE, 9, 10});
        // 1500 bytes at 512 per cluster need three clusters. The time and date are nonzero so that
        // the later byte comparison would notice if unlink changed them.
        put_entry(root(), 1, {"DATA    BIN", ATTR_ARCHIVE, 5, 1500, 0x3729, 0x73DD});
        put_entry(root(), 2, {"EMPTY   TXT", ATTR_ARCHIVE, 0, 0});
        set_fat(layout, 9, 0x0FFFFFFF);
        // The chain runs 5 -> 7 -> 6, out of numeric order, so freeing it has to follow the links;
        // counting upwards from 5 would not match the order.
        set_fat(layout, 5, 7);
        set_fat(layout, 7, 6);
        set_fat(layout, 6, 0x0FFFFFFF);
        ASSERT_EQ(remount(), FR_OK);
        // Taken after the mount and before the unlink, as the reference for everything that must
        // survive in the entry.
        const Bytes32 before = entry_bytes(root(), 1);

        ASSERT_EQ(fs_unlink("/data.bin"), FR_OK);
        const Bytes32 after = entry_bytes(root(), 1);
        EXPECT_EQ(after[0], 0xE5);
        // Only the first byte may change: the size, times and first cluster stay readable in the
        // deleted entry.
        EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), after.begin() + 1));
        // Each FAT copy is checked, since a chain freed in the first copy alone would leave the
        // copies disagreeing.
        for (uint32_t copy = 0; copy < layout.fat_count; ++copy) {
            for (uint32_t c : {5u, 6u, 7u}) {
                EXPECT_EQ(get_fat(layout, c, copy), 0u) << c;
            }
            // Cluster 9 belongs to KEEP.TXT and shows that freeing stops at the end of the deleted
            // chain.
            EXPECT_NE(get_fat(layout, 9, copy), 0u);
        }
        EXPECT_EQ(ram_card_counters().control_calls, 1u); // the volume sync

        // A file without a cluster frees nothing.
        ASSERT_EQ(fs_unlink("EMPTY.TXT"), FR_OK);
        EXPECT_EQ(entry_bytes(root(), 2)[0], 0xE5);
        // The deleted mark hides the name at once, without a remount in between.
        EXPECT_EQ(fs_unlink("EMPTY.TXT"), FR_NO_FILE);
        EXPECT_EQ(name_of(entry_bytes(root(), 0)), "KEEP    TXT");
        if (t.bits == 32) {
            const auto info = sector_bytes(layout.fsinfo);
            // The free count starts at byte 488 of the FSInfo sector. Three of its four bytes are
            // enough, as the values stay below 2^24. Three clusters were freed: 70000 - 1 + 3 =
            // 70002.
            EXPECT_EQ(static_cast<uint32_t>(info[488] | info[489] << 8 | info[490] << 16),
                      t.clusters - 1 + 3);
        }
    }
}

TEST_F(NamespaceTest, UnlinkOfDirectoryNeedsItEmpty) {
    volume_of(ALL_TYPES[1]);
    put_entry(root(), 0, {"FULL       ", ATTR_DIRECTORY, 3});
    put_entry(root(), 1, {"HOLLOW     ", ATTR_DIRECTORY, 4});
    put_entry(root(), 2, {"FARFULL    ", ATTR_DIRECTORY, 5});
    make_directory_cluster(layout, 3, 0);
    // Slots 0 and 1 of a subdirectory are "." and "..", so the first real item goes to slot 2.
    put_entry(layout.cluster_sector(3), 2, {"ITEM    TXT"});
    // Only deleted, label and long-name entries besides "." and "..": empty.
    make_directory_cluster(layout, 4, 0);
    // A hex escape swallows every hex digit after it. "\xE5O" works because 'O' is not one; a name
    // whose next letter is A to F would need the literal split in two.
    put_entry(layout.cluster_sector(4), 2, {"\xE5OLD    TXT"});
    put_entry(layout.cluster_sector(4), 3, {"LABEL      ", ATTR_VOLUME_ID});
    put_long_name(layout.cluster_sector(4), 4, 0x41, "GONE    TXT");
    // The only item sits in the second cluster of the chain 5 -> 8.
    make_directory_cluster(layout, 5, 0);
    // Deleted entries fill slots 2 to 15, so no zero byte ends the directory in its first cluster.
    // The emptiness check can find LATE only by following the FAT link to cluster 8.
    for (uint32_t i = 2; i < 16; ++i) {
        put_entry(layout.cluster_sector(5), i, {"\xE5X         "});
    }
    set_fat(layout, 5, 8);
    set_fat(layout, 8, 0xFFFF);
    put_entry(layout.cluster_sector(8), 0, {"LATE       "});
    ASSERT_EQ(remount(), FR_OK);

    EXPECT_EQ(fs_unlink("FULL"), FR_DENIED);
    EXPECT_EQ(fs_unlink("FARFULL"), FR_DENIED);
    // Both refusals come before any write, so a denied unlink leaves the card as it was.
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    ASSERT_EQ(fs_unlink("FULL/ITEM.TXT"), FR_OK);
    // The same directory is now accepted: the deleted ITEM entry still fills slot 2 but no longer
    // counts as content.
    EXPECT_EQ(fs_unlink("FULL"), FR_OK);
    EXPECT_EQ(fs_unlink("HOLLOW"), FR_OK);
    EXPECT_EQ(entry_bytes(root(), 0)[0], 0xE5);
    EXPECT_EQ(entry_bytes(root(), 1)[0], 0xE5);
    EXPECT_EQ(get_fat(layout, 3), 0u);
    EXPECT_EQ(get_fat(layout, 4), 0u);
    // FARFULL was refused, so its chain must still be linked.
    EXPECT_EQ(get_fat(layout, 5), 8u);
}

// Runs the same steps on a file and on an empty directory. The refusal is due to the attribute
// alone, because the unlink succeeds once that single bit is cleared.
TEST_F(NamespaceTest, UnlinkRefusesReadOnlyObjectsUntilTheBitIsCleared) {
    volume_of(ALL_TYPES[0]);
    put_entry(root(), 0, {"LOCKED  TXT", ATTR_ARCHIVE | ATTR_READ_ONLY, 3, 5});
    put_entry(root(), 1, {"LOCKDIR    ", ATTR_DIRECTORY | ATTR_READ_ONLY, 4});
    set_fat(layout, 3, 0xFFF);
    make_directory_cluster(layout, 4, 0);
    ASSERT_EQ(remount(), FR_OK);
    for (const char* path : {"LOCKED.TXT", "LOCKDIR"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fs_unlink(path), FR_DENIED);
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
        // Value 0 with this mask clears the read-only bit and leaves the other attributes as they
        // are.
        ASSERT_EQ(fs_chmod(path, 0, ATTR_READ_ONLY), FR_OK);
        EXPECT_EQ(fs_unlink(path), FR_OK);
        // The chmod and the unlink have written to the card. Without this reset the next path's
        // check for zero writes would count them.
        ram_card_clear_counters();
    }
    EXPECT_EQ(get_fat(layout, 3), 0u);
    EXPECT_EQ(get_fat(layout, 4), 0u);
}

// A read error during the check must not pass for "nothing found": the directory would then be
// deleted while ALIVE.TXT is still in its second cluster.
TEST_F(NamespaceTest, UnlinkMeetsAFailedStepOfTheEmptinessCheckAsAnError) {
    volume_of(ALL_TYPES[1]);
    put_entry(root(), 0, {"DIR        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(layout, 3, 0);
    // As the first cluster holds no end mark, the check needs the FAT to go on to cluster 4, which
    // is the read made to fail below.
    for (uint32_t i = 2; i < 16; ++i) {
        put_entry(layout.cluster_sector(3), i, {"\xE5X         "});
    }
    set_fat(layout, 3, 4);
    set_fat(layout, 4, 0xFFFF);
    put_entry(layout.cluster_sector(4), 0, {"ALIVE   TXT"});
    ASSERT_EQ(remount(), FR_OK);
    // The FAT read that leads from the first cluster to the second fails once.
    ram_card_fail_sector_read_once(layout.fat_start());
    EXPECT_EQ(fs_unlink("DIR"), FR_RW_ERROR);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(entry_bytes(root(), 0)[0], 'D');
    // The directory sector itself unreadable.
    ram_card_fail_sector_read_once(layout.cluster_sector(3));
    EXPECT_EQ(fs_unlink("DIR"), FR_RW_ERROR);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    // With no fault left the real answer comes back, so the earlier failures have neither changed
    // the directory nor left a wrong state behind.
    EXPECT_EQ(fs_unlink("DIR"), FR_DENIED);
}

// 5000 clusters are numbered 2 to 5001, so 0xFFF0 lies far outside and 0 names no cluster at all.
// There is no content to check and no chain to free, yet the entries must still be removable.
TEST_F(NamespaceTest, UnlinkOfDirectoryWithClusterOutsideTheVolumeRemovesTheEntryOnly) {
    volume_of(ALL_TYPES[1]);
    put_entry(root(), 0, {"BROKEN     ", ATTR_DIRECTORY, 0xFFF0});
    put_entry(root(), 1, {"NOCLUS     ", ATTR_DIRECTORY, 0});
    ASSERT_EQ(remount(), FR_OK);
    const auto fat_before = sector_bytes(layout.fat_start());
    EXPECT_EQ(fs_unlink("BROKEN"), FR_OK);
    EXPECT_EQ(fs_unlink("NOCLUS"), FR_OK);
    EXPECT_EQ(entry_bytes(root(), 0)[0], 0xE5);
    EXPECT_EQ(entry_bytes(root(), 1)[0], 0xE5);
    // An unchanged FAT sector shows that neither number was treated as a chain to free.
    EXPECT_EQ(sector_bytes(layout.fat_start()), fat_before);
    // The out-of-range counter shows that the bad number was not turned into a sector address
    // beyond the card.
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
}

// Freeing the cluster these entries name would give up the root directory itself. The directory
// alias must also go although the root is plainly not empty, since it holds both entries.
TEST_F(NamespaceTest, UnlinkOfAnEntryNamingTheFat32RootKeepsTheRoot) {
    volume_of(ALL_TYPES[2]);
    put_entry(root(), 0, {"ALIAS      ", ATTR_DIRECTORY, layout.root_cluster});
    put_entry(root(), 1, {"ALIASF  TXT", ATTR_ARCHIVE, layout.root_cluster, 10});
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(fs_unlink("ALIAS"), FR_OK);
    EXPECT_EQ(fs_unlink("ALIASF.TXT"), FR_OK);
    EXPECT_EQ(entry_bytes(root(), 0)[0], 0xE5);
    EXPECT_EQ(entry_bytes(root(), 1)[0], 0xE5);
    // The root's end-of-chain mark must still be there after both the directory and the file alias
    // are gone.
    EXPECT_EQ(get_fat(layout, layout.root_cluster), 0x0FFFFFFFu);
}

// Each spelling names the root, which has no entry of its own to delete, change or move. The
// results differ by operation: mkdir reports that it exists, while rename finds no old entry.
TEST_F(NamespaceTest, RootIsRefusedByEveryOperation) {
    volume_of(ALL_TYPES[2]);
    ASSERT_EQ(remount(), FR_OK);
    for (const char* path : {"", "/", "0:", "0:/", "  /"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fs_unlink(path), FR_INVALID_NAME);
        EXPECT_EQ(fs_chmod(path, 0, 0xFF), FR_INVALID_NAME);
        EXPECT_EQ(fs_mkdir(path), FR_EXIST);
        EXPECT_EQ(fs_rename(path, "X"), FR_NO_FILE);
    }
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

TEST_F(NamespaceTest, WriteProtectedCardRefusesEveryOperation) {
    volume_of(ALL_TYPES[1]);
    put_entry(root(), 0, {"FILE    TXT"});
    ASSERT_EQ(remount(), FR_OK);
    // Set after the mount, so protection has to be noticed by the operations themselves.
    ram_card_set_write_protected(true);
    EXPECT_EQ(fs_unlink("FILE.TXT"), FR_WRITE_PROTECTED);
    EXPECT_EQ(fs_mkdir("NEW"), FR_WRITE_PROTECTED);
    EXPECT_EQ(fs_chmod("FILE.TXT", 1, 1), FR_WRITE_PROTECTED);
    EXPECT_EQ(fs_rename("FILE.TXT", "B"), FR_WRITE_PROTECTED);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

// Read-only, hidden, system and archive are 0x01, 0x02, 0x04 and 0x20, together 0x27. Even with a
// full mask the other bits, above all the directory bit, must keep their value.
TEST_F(NamespaceTest, ChmodChangesOnlyTheFourChangeableBits) {
    volume_of(ALL_TYPES[0]);
    put_entry(root(), 0, {"FILE    TXT", ATTR_ARCHIVE});
    put_entry(root(), 1, {"SUB        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(layout, 3, 0);
    ASSERT_EQ(remount(), FR_OK);
    struct Case {
        const char* path;
        uint8_t value, mask, expected;
    };
    // The cases build on each other and must keep their order. The third leaves the file at 0x01;
    // the fourth sets 0x06 through its mask and gets 0x07, which still contains the read-only bit
    // from before.
    const Case cases[] = {
        {"FILE.TXT", 0xFF, 0xFF, 0x27},
        {"FILE.TXT", 0x00, 0xFF, 0x00},
        {"FILE.TXT", 0x03, 0x01, 0x01},                      // only the masked bit
        {"file.txt", 0xFF, ATTR_HIDDEN | ATTR_SYSTEM, 0x07}, // read-only does not stop it
        {"SUB", 0x00, 0xFF, ATTR_DIRECTORY},
        {"SUB", 0xFF, 0xFF, ATTR_DIRECTORY | 0x27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.value) + "/" +
                     std::to_string(c.mask));
        ASSERT_EQ(fs_chmod(c.path, c.value, c.mask), FR_OK);
        // Picks the slot the path was planted in: SUB is entry 1 and the file is entry 0.
        const int at = std::string(c.path) == "SUB" ? 1 : 0;
        EXPECT_EQ(entry_bytes(root(), at)[11], c.expected);
    }
    EXPECT_EQ(fs_chmod("NONE", 0, 0xFF), FR_NO_FILE);
    // A missing last name and a missing directory on the way to it give different results.
    EXPECT_EQ(fs_chmod("NONE/X", 0, 0xFF), FR_NO_PATH);
}

TEST_F(NamespaceTest, MkdirBuildsDotEntriesInAZeroedCluster) {
    for (const TypeCase& t : ALL_TYPES) {
        SCOPED_TRACE(t.bits);
        // Four sectors per cluster, so that clearing just the first sector of a new directory
        // would be noticed.
        volume_of(t, 4);
        // The cluster the new directory gets holds old bytes that must not survive.
        for (uint32_t c = t.bits == 32 ? 3 : 2; c < 6; ++c) {
            for (uint32_t k = 0; k < 4; ++k) {
                std::array<uint8_t, 512> junk;
                junk.fill(0xA5);
                ram_card_poke(layout.cluster_sector(c) + k, junk.data());
            }
        }
        ASSERT_EQ(remount(), FR_OK);
        ASSERT_EQ(fs_mkdir("Top"), FR_OK);
        const int top_at = find(root(), "TOP        ");
        ASSERT_GE(top_at, 0);
        // The slot was searched for, but its contents are then compared byte by byte, since the
        // case flags and times are as much part of the result as the name.
        const Bytes32 top = entry_bytes(root(), top_at);
        const uint32_t top_cluster = cluster_of(top);
        EXPECT_EQ(top[11], ATTR_DIRECTORY);
        EXPECT_EQ(top[12], 0x00); // "Top" has upper case in it
        EXPECT_EQ(u32(top, 28), 0u);
        EXPECT_EQ(u32(top, 14), 0u); // creation time stays 0
        EXPECT_EQ(u32(top, 22), 0x372973DDu);
        // Any value from the type's end-of-chain threshold upwards ends a chain, so the check
        // accepts the whole range.
        EXPECT_GE(get_fat(layout, top_cluster), t.bits == 12   ? 0xFF8u
                                                : t.bits == 16 ? 0xFFF8u
                                                               : 0x0FFFFFF8u);
        // The second FAT copy must carry the same end mark as the first.
        EXPECT_EQ(get_fat(layout, top_cluster, 1), get_fat(layout, top_cluster));

        // The lower-case path finds the entry stored as "TOP", and the new name is stored in upper
        // case with a flag recording that it was typed in lower case.
        ASSERT_EQ(fs_mkdir("top/low"), FR_OK);
        const uint32_t top_sector = layout.cluster_sector(top_cluster);
        // Slot 2 is the first free one after "." and "..".
        const Bytes32 low = entry_bytes(top_sector, 2);
        EXPECT_EQ(name_of(low), "LOW        ");
        EXPECT_EQ(low[12], CASE_LOWER_BASE);
        const uint32_t low_cluster = cluster_of(low);
        ASSERT_NE(low_cluster, top_cluster);

        for (uint32_t cluster : {top_cluster, low_cluster}) {
            const uint32_t first = layout.cluster_sector(cluster);
            const Bytes32 dot = entry_bytes(first, 0);
            const Bytes32 dot_dot = entry_bytes(first, 1);
            EXPECT_EQ(name_of(dot), ".          ");
            EXPECT_EQ(name_of(dot_dot), "..         ");
            EXPECT_EQ(dot[11], ATTR_DIRECTORY);
            EXPECT_EQ(dot_dot[11], ATTR_DIRECTORY);
            EXPECT_EQ(u32(dot, 22), 0x372973DDu);
            EXPECT_EQ(u32(dot_dot, 22), 0x372973DDu);
            EXPECT_EQ(cluster_of(dot), cluster);
            // Below the root ".." is 0 on every type, also the FAT32 root cluster.
            EXPECT_EQ(cluster_of(dot_dot), cluster == top_cluster ? 0u : top_cluster);
            // Past "." and ".." (and LOW in its parent) every byte of the cluster is zero.
            for (uint32_t k = 0; k < 4; ++k) {
                const auto bytes = sector_bytes(first + k);
                // Offset of the first byte that must be zero: entries take 32 bytes, so TOP with
                // three entries starts at 96 and LOW with two at 64. The other sectors of the
                // cluster must be zero from the start.
                const long from = k != 0 ? 0 : cluster == top_cluster ? 96 : 64;
                EXPECT_TRUE(std::all_of(bytes.begin() + from, bytes.end(),
                                        [](uint8_t b) { return b == 0; }))
                    << cluster << " sector " << k;
            }
        }
        EXPECT_EQ(fs_mkdir("TOP"), FR_EXIST);
        EXPECT_EQ(fs_mkdir("TOP/LOW"), FR_EXIST);
        EXPECT_EQ(fs_mkdir("NONE/LOW"), FR_NO_PATH);
        // A space inside a name is refused, whereas spaces in front of a path were accepted for
        // the root.
        EXPECT_EQ(fs_mkdir("BAD NAME"), FR_INVALID_NAME);
        if (t.bits == 32) {
            const auto info = sector_bytes(layout.fsinfo);
            const uint32_t free_count = info[488] | info[489] << 8 | info[490] << 16;
            // Two directories took two clusters, 70000 - 1 - 2 = 69997. The four refused calls
            // above must not have taken any.
            EXPECT_EQ(free_count, t.clusters - 1 - 2);
        }
    }
}

TEST_F(NamespaceTest, MkdirOnAFullVolumeIsDeniedAndWritesNothing) {
    Layout l = layout_for(16, 4100);
    build_volume(l);
    // Cluster numbers start at 2, so the last valid one is `clusters() + 1`. Marking each as used
    // leaves none for the new directory.
    for (uint32_t c = 2; c < l.clusters() + 2; ++c) {
        set_fat(l, c, 0xFFFF);
    }
    layout = l;
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(fs_mkdir("NEW"), FR_DENIED);
    // The lack of space has to be found before the entry is written, or the root would list a
    // directory without a cluster.
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(find(root(), "NEW        "), -1);
}

TEST_F(NamespaceTest, FullFixedRootDeniesMkdirAndRenameIntoIt) {
    Layout l = layout_for(16, 5000);
    l.root_entries = 16;
    // Sixteen entries fill one sector, so the root area shrinks. The total is recomputed to keep
    // 5000 data clusters, which keeps the volume FAT16.
    l.total = l.reserved + l.fat_count * l.fat_sectors + l.root_sectors() + 5000;
    build_volume(l);
    layout = l;
    put_entry(root(), 0, {"SUB        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(layout, 3, 0);
    put_entry(layout.cluster_sector(3), 2, {"INNER   TXT"});
    // With SUB in slot 0 this fills all 16 slots. A FAT16 root has a fixed size and cannot grow by
    // a cluster.
    for (uint32_t i = 1; i < 16; ++i) {
        put_entry(root(), i, {filler_name(i)});
    }
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(fs_mkdir("NEW"), FR_DENIED);
    // The move is refused before anything is written, so INNER.TXT is still in SUB for the second
    // attempt below.
    EXPECT_EQ(fs_rename("SUB/INNER.TXT", "INNER.TXT"), FR_DENIED);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    // A deleted entry is free again.
    ASSERT_EQ(fs_unlink(filler_name(5).substr(0, 4).c_str()), FR_OK);
    EXPECT_EQ(fs_rename("SUB/INNER.TXT", "INNER.TXT"), FR_OK);
    EXPECT_EQ(name_of(entry_bytes(root(), 5)), "INNER   TXT");
}

TEST_F(NamespaceTest, MkdirFillsAFullSubdirectoryByGrowingIt) {
    volume_of(ALL_TYPES[2]);
    put_entry(root(), 0, {"SUB        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(layout, 3, 0);
    // Fills the single 16-entry cluster. The mkdir then needs two clusters, one for the new
    // directory and one to extend SUB.
    for (uint32_t i = 2; i < 16; ++i) {
        put_entry(layout.cluster_sector(3), i, {filler_name(i)});
    }
    ASSERT_EQ(remount(), FR_OK);
    ASSERT_EQ(fs_mkdir("SUB/NEW"), FR_OK);
    const uint32_t grown = get_fat(layout, 3);
    // A number from 2 up to below the end marks is a link to a further cluster, so SUB's chain has
    // really grown.
    ASSERT_GE(grown, 2u);
    ASSERT_LT(grown, 0x0FFFFFF8u);
    const Bytes32 made = entry_bytes(layout.cluster_sector(grown), 0);
    EXPECT_EQ(name_of(made), "NEW        ");
    const Bytes32 dot_dot = entry_bytes(layout.cluster_sector(cluster_of(made)), 1);
    // ".." names the first cluster of the parent's chain, 3, and not the added cluster in which
    // the entry itself lies.
    EXPECT_EQ(cluster_of(dot_dot), 3u);
}

TEST_F(NamespaceTest, RenameKeepsEverythingButTheNameAndPlace) {
    volume_of(ALL_TYPES[1]);
    put_entry(root(), 0, {"SUB        ", ATTR_DIRECTORY, 3});
    put_entry(root(), 1,
              {"DATA    BIN", ATTR_ARCHIVE | ATTR_HIDDEN, 4, 777, 0x3729, 0x73DD, CASE_LOWER_EXT});
    // Entry 1 begins at byte 32 and its creation fields at 14 within it. Mkdir leaves these fields
    // 0, so a nonzero value shows that rename copies them and does not build a fresh entry.
    patch32(root(), 1 * 32 + 14, 0x12345678); // creation time and date
    set_fat(layout, 4, 0xFFFF);
    make_directory_cluster(layout, 3, 0);
    put_entry(layout.cluster_sector(3), 2, {"OTHER   TXT"});
    ASSERT_EQ(remount(), FR_OK);
    const Bytes32 before = entry_bytes(root(), 1);

    // Same directory: the new name lands in the first free entry.
    ASSERT_EQ(fs_rename("data.bin", "renamed.Dat"), FR_OK);
    EXPECT_EQ(entry_bytes(root(), 1)[0], 0xE5);
    Bytes32 now = entry_bytes(root(), 2);
    EXPECT_EQ(name_of(now), "RENAMED DAT");
    EXPECT_EQ(now[12], CASE_LOWER_BASE);
    // Compares from byte 13 because the name (0 to 10) and the case flags (12) are meant to
    // change. The attribute, byte 11, is checked separately.
    EXPECT_TRUE(std::equal(before.begin() + 13, before.end(), now.begin() + 13));
    EXPECT_EQ(now[11], before[11]);

    // Into a subdirectory, with a drive prefix on the old path.
    ASSERT_EQ(fs_rename("0:/RENAMED.DAT", "SUB/MOVED.DAT"), FR_OK);
    EXPECT_EQ(entry_bytes(root(), 2)[0], 0xE5);
    now = entry_bytes(layout.cluster_sector(3), 3);
    EXPECT_EQ(name_of(now), "MOVED   DAT");
    EXPECT_TRUE(std::equal(before.begin() + 13, before.end(), now.begin() + 13));
    // The data stays where it is: a move rewrites entries and leaves the file's chain alone.
    EXPECT_EQ(get_fat(layout, 4), 0xFFFFu);
    EXPECT_EQ(fs_rename("RENAMED.DAT", "X"), FR_NO_FILE);
}

// The old path is valid in every case, so each result comes from the new one. Renaming a file to
// its own name counts as an existing target, also when just the letter case differs.
TEST_F(NamespaceTest, RenameRefusesNamesThatExistOrCannotBeNew) {
    volume_of(ALL_TYPES[0]);
    put_entry(root(), 0, {"A       TXT"});
    put_entry(root(), 1, {"B       TXT"});
    put_entry(root(), 2, {"SUB        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(layout, 3, 0);
    put_entry(layout.cluster_sector(3), 2, {"C       TXT"});
    ASSERT_EQ(remount(), FR_OK);
    struct Case {
        const char* new_path;
        FsResult expected;
    };
    // The new path is taken relative to the root and may not have a drive, a leading slash or
    // leading spaces, although old paths may. "SUB/" has nothing after the slash to use as a name,
    // and "A.TXT/D" passes through a file, which is no directory to go into.
    const Case cases[] = {
        {"A.TXT", FR_EXIST},          {"a.txt", FR_EXIST},
        {"B.TXT", FR_EXIST},          {"SUB", FR_EXIST},
        {"SUB/C.TXT", FR_EXIST},      {"", FR_INVALID_NAME},
        {"0:D.TXT", FR_INVALID_NAME}, {"/D.TXT", FR_INVALID_NAME},
        {" D.TXT", FR_INVALID_NAME},  {"   ", FR_INVALID_NAME},
        {"NONE/D.TXT", FR_NO_PATH},   {"A.TXT/D", FR_NO_PATH},
        {"SUB/", FR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.new_path + "'");
        EXPECT_EQ(fs_rename("A.TXT", c.new_path), c.expected);
    }
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(name_of(entry_bytes(root(), 0)), "A       TXT");
}

// Moving a directory below itself would cut the whole branch off from the root: the only entry
// leading to it would then lie inside it.
TEST_F(NamespaceTest, RenameOfADirectoryIntoItsOwnSubtreeIsDenied) {
    volume_of(ALL_TYPES[2]);
    put_entry(root(), 0, {"TOP        ", ATTR_DIRECTORY, 3});
    make_directory_cluster(layout, 3, 0);
    put_entry(layout.cluster_sector(3), 2, {"MID        ", ATTR_DIRECTORY, 4});
    // The last argument is the parent that ".." names, so the planted tree is linked upwards as
    // well as downwards: 5 to 4 to 3.
    make_directory_cluster(layout, 4, 3);
    put_entry(layout.cluster_sector(4), 2, {"LOW        ", ATTR_DIRECTORY, 5});
    make_directory_cluster(layout, 5, 4);
    ASSERT_EQ(remount(), FR_OK);
    for (const char* target : {"TOP/X", "TOP/MID/X", "TOP/MID/LOW/X"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(fs_rename("TOP", target), FR_DENIED);
    }
    EXPECT_EQ(fs_rename("TOP/MID", "TOP/MID/LOW/X"), FR_DENIED);
    // The target is recognised as the moved directory by where it leads, not by comparing the
    // spelling of the paths.
    EXPECT_EQ(fs_rename("TOP/MID", "top/mid/X"), FR_DENIED);
    // A damaged entry naming the root cluster is the root: nowhere below it is outside it.
    put_entry(root(), 1, {"ALIAS      ", ATTR_DIRECTORY, layout.root_cluster});
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(fs_rename("ALIAS", "TOP/ALIAS"), FR_DENIED);
    EXPECT_EQ(fs_rename("ALIAS", "TOP/MID/LOW/ALIAS"), FR_DENIED);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    // Moving up, or into a sibling's subtree, is a normal move.
    EXPECT_EQ(fs_rename("TOP/MID/LOW", "TOP/LOW"), FR_OK);
    // This second move goes back below MID, LOW's former parent, so LOW must no longer count as an
    // ancestor or descendant there by its old position.
    EXPECT_EQ(fs_rename("TOP/LOW", "TOP/MID/LOW2"), FR_OK);
}

// The moved directory keeps its cluster, but its ".." entry still names the old parent until it is
// rewritten. Each step reads that entry from the card.
TEST_F(NamespaceTest, RenameOfADirectoryToAnotherParentRewritesDotDot) {
    for (const TypeCase& t : ALL_TYPES) {
        SCOPED_TRACE(t.bits);
        volume_of(t);
        const uint32_t root_ref = 0;
        put_entry(root(), 0, {"A          ", ATTR_DIRECTORY, 3});
        put_entry(root(), 1, {"B          ", ATTR_DIRECTORY, 4});
        make_directory_cluster(layout, 3, root_ref);
        make_directory_cluster(layout, 4, root_ref);
        put_entry(layout.cluster_sector(3), 2, {"D          ", ATTR_DIRECTORY, 5});
        make_directory_cluster(layout, 5, 3);
        put_entry(layout.cluster_sector(5), 2, {"INNER   TXT"});
        ASSERT_EQ(remount(), FR_OK);
        // Stays valid through all the renames below, since they move the entry for D and not its
        // cluster.
        const uint32_t dot_dot_sector = layout.cluster_sector(5);

        ASSERT_EQ(fs_rename("A/D", "B/D"), FR_OK);
        EXPECT_EQ(cluster_of(entry_bytes(dot_dot_sector, 1)), 4u);
        EXPECT_EQ(name_of(entry_bytes(dot_dot_sector, 2)), "INNER   TXT");
        ASSERT_EQ(fs_rename("B/D", "TOPD"), FR_OK);
        EXPECT_EQ(cluster_of(entry_bytes(dot_dot_sector, 1)), 0u); // the root, also on FAT32
        // A rename within one directory leaves ".." alone.
        patch16(dot_dot_sector, 32 + 26, 0x1234);
        // The sector was changed behind the file system's back, so the volume is mounted again
        // before the next operation.
        ASSERT_EQ(remount(), FR_OK);
        ASSERT_EQ(fs_rename("TOPD", "TOPE"), FR_OK);
        EXPECT_EQ(cluster_of(entry_bytes(dot_dot_sector, 1)), 0x1234u);
        EXPECT_EQ(fs_unlink("TOPE/INNER.TXT"), FR_OK);
    }
}

// A long name written by another tool: the parts directly before the short entry that carry its
// checksum go with it, wherever the run begins.
struct LongNameCase {
    const char* name;
    int fat_bits;
    uint32_t first_index; // of the run, in the directory
    uint32_t run_length;  // the entry follows the run
    bool in_subdirectory; // chain 3 -> 9 with one sector per cluster
};

class LongNameTest : public NamespaceTest, public ::testing::WithParamInterface<LongNameCase> {};

// Builds fillers, a foreign part, the run and its short entry side by side, then checks that the
// operation marks the run and the entry and leaves the foreign part. The volume is rebuilt for
// unlink and for rename.
TEST_P(LongNameTest, UnlinkAndRenameTakeTheLongNameAlong) {
    const LongNameCase c = GetParam();
    for (const bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "rename" : "unlink");
        volume_of(c.fat_bits == 32 ? ALL_TYPES[2] : ALL_TYPES[1]);
        uint32_t base = root();
        std::string prefix;
        // Entry i of the directory lies in this sector.
        auto sector_of = [&](uint32_t i) {
            if (!c.in_subdirectory) {
                return base + i / 16;
            }
            return layout.cluster_sector(i < 16 ? 3 : 9);
        };
        auto put_at = [&](uint32_t i, const EntryFields& e) { put_entry(sector_of(i), i % 16, e); };
        auto long_at = [&](uint32_t i, uint8_t order, const std::string& owner) {
            put_long_name(sector_of(i), i % 16, order, owner);
        };
        auto at = [&](uint32_t i) { return entry_bytes(sector_of(i), i % 16); };
        // Slots below this are taken by "." and ".." in the subdirectory; the root has none.
        uint32_t first_free = 2;
        if (c.in_subdirectory) {
            put_entry(root(), 0, {"SUB        ", ATTR_DIRECTORY, 3});
            make_directory_cluster(layout, 3, 0);
            set_fat(layout, 3, 9);
            set_fat(layout, 9, 0x0FFFFFFF);
            prefix = "SUB/";
        } else {
            first_free = 0;
        }
        const std::string owner = "LONGNA~1TXT";
        for (uint32_t i = first_free; i < c.first_index; ++i) {
            put_at(i, {filler_name(i)});
        }
        // A run of another name's parts just before, which must stay.
        if (c.first_index >= first_free + 1) {
            long_at(c.first_index - 1, 0x41, "F999       ");
        }
        for (uint32_t k = 0; k < c.run_length; ++k) {
            // Parts are stored last first, and the first stored one carries the flag 0x40. A run
            // of three has the order bytes 0x43, 0x02, 0x01.
            const uint8_t order = static_cast<uint8_t>(c.run_length - k) | (k == 0 ? 0x40 : 0);
            long_at(c.first_index + k, order, owner);
        }
        // For a run of three from slot 14, parts 14 and 15 lie in the first cluster, part 16 and
        // the entry at 17 in the second.
        const uint32_t target = c.first_index + c.run_length;
        put_at(target, {owner, ATTR_ARCHIVE});
        ASSERT_EQ(remount(), FR_OK);

        const std::string path = prefix + "LONGNA~1.TXT";
        if (rename) {
            ASSERT_EQ(fs_rename(path.c_str(), (prefix + "SHORT.TXT").c_str()), FR_OK);
            // The slots up to the target are taken when the new name is placed, so in the
            // subdirectory it must turn up in cluster 9. The count of 16 keeps the search inside
            // that one-sector cluster.
            const bool found = c.in_subdirectory
                                   ? find(layout.cluster_sector(9), "SHORT   TXT", 16) >= 0
                                   : find(base, "SHORT   TXT", 64) >= 0;
            EXPECT_TRUE(found);
        } else {
            ASSERT_EQ(fs_unlink(path.c_str()), FR_OK);
        }
        EXPECT_EQ(at(target)[0], 0xE5);
        for (uint32_t k = 0; k < c.run_length; ++k) {
            EXPECT_EQ(at(c.first_index + k)[0], 0xE5) << "part " << k;
            // The parts keep their attribute, as deletion changes nothing but the first byte.
            EXPECT_EQ(at(c.first_index + k)[11], 0x0F);
        }
        if (c.first_index >= first_free + 1) {
            EXPECT_EQ(at(c.first_index - 1)[0], 0x41); // not its checksum
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, LongNameTest,
                         ::testing::Values(LongNameCase{"SameSector", 16, 3, 2, false},
                                           LongNameCase{"RootStartsAtZero", 16, 0, 3, false},
                                           LongNameCase{"EarlierSectorOfTheRoot", 16, 13, 4, false},
                                           LongNameCase{"EarlierCluster", 16, 14, 3, true},
                                           LongNameCase{"EarlierClusterFat32", 32, 12, 5, true},
                                           LongNameCase{"WholeEarlierCluster", 32, 15, 1, true}),
                         [](const ::testing::TestParamInfo<LongNameCase>& info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits or underscores.
                             return info.param.name;
                         });

// Slot 0 has the right checksum but another entry in between, slot 2 is adjacent with a wrong
// checksum, and slot 4 is on the wrong side. A part must be both adjacent and matching to be
// deleted.
TEST_F(NamespaceTest, LongNamePartsOfAnotherChecksumOrApartStay) {
    volume_of(ALL_TYPES[1]);
    const std::string owner = "FILE    TXT";
    put_long_name(root(), 0, 0x41, owner); // separated from the entry by another entry
    put_entry(root(), 1, {"OTHER   TXT"});
    put_long_name(root(), 2, 0x42, "NOTMINE TXT");
    put_entry(root(), 3, {owner});
    put_long_name(root(), 4, 0x41, owner); // after the entry: not its part
    put_entry(root(), 5, {"LAST    TXT"});
    ASSERT_EQ(remount(), FR_OK);
    ASSERT_EQ(fs_unlink("FILE.TXT"), FR_OK);
    EXPECT_EQ(entry_bytes(root(), 3)[0], 0xE5);
    EXPECT_EQ(entry_bytes(root(), 0)[0], 0x41);
    EXPECT_EQ(entry_bytes(root(), 2)[0], 0x42);
    EXPECT_EQ(entry_bytes(root(), 4)[0], 0x41);
}

// Each card write of an operation fails in turn: every run ends with a result, touches no
// sector outside the card, and the run that fails none succeeds.
TEST_F(NamespaceTest, FailedWriteAtEachStepGivesAResult) {
    struct Op {
        const char* name;
        FsResult (*run)();
    };
    // Lambdas without captures convert to plain function pointers, so the table needs no state;
    // all paths refer to the tree built in the loop below.
    const Op ops[] = {
        {"unlink", [] { return fs_unlink("SUB/LONGNA~1.TXT"); }},
        {"unlink dir", [] { return fs_unlink("EMPTY"); }},
        {"mkdir", [] { return fs_mkdir("SUB/NEWDIR"); }},
        {"mkdir root", [] { return fs_mkdir("NEWDIR"); }},
        {"chmod", [] { return fs_chmod("SUB/LONGNA~1.TXT", 1, 1); }},
        {"rename", [] { return fs_rename("SUB/LONGNA~1.TXT", "MOVED.TXT"); }},
        {"rename dir", [] { return fs_rename("SUB/INNER", "INNER"); }},
    };
    for (const TypeCase& t : ALL_TYPES) {
        for (const Op& op : ops) {
            bool passed = false;
            // Raises the number of the failing write until a run finishes without reaching it. The
            // tree is rebuilt each time because a failed run may leave a half-done change.
            for (uint32_t nth = 1; nth < 40 && !passed; ++nth) {
                SCOPED_TRACE(std::to_string(t.bits) + " " + op.name + " write " +
                             std::to_string(nth));
                volume_of(t, 2);
                put_entry(root(), 0, {"SUB        ", ATTR_DIRECTORY, 3});
                put_entry(root(), 1, {"EMPTY      ", ATTR_DIRECTORY, 4});
                make_directory_cluster(layout, 3, 0);
                make_directory_cluster(layout, 4, 0);
                const uint32_t sub = layout.cluster_sector(3);
                // SUB is full, so mkdir and rename into it grow it.
                for (uint32_t i = 2; i < 29; ++i) {
                    put_entry(sub, i, {filler_name(i)});
                }
                put_long_name(sub, 29, 0x41, "LONGNA~1TXT");
                put_entry(sub, 30, {"LONGNA~1TXT", ATTR_ARCHIVE, 6, 100});
                put_entry(sub, 31, {"INNER      ", ATTR_DIRECTORY, 5});
                make_directory_cluster(layout, 5, 3);
                set_fat(layout, 6, 0x0FFFFFFF);
                ASSERT_EQ(remount(), FR_OK);
                // Armed after the mount, so the count begins with the operation's own writes.
                ram_card_fail_write(nth);
                const FsResult result = op.run();
                // Read before the fault is switched off below, so that it covers the operation
                // alone.
                const uint64_t writes = ram_card_counters().write_calls;
                ram_card_fail_write(0);
                EXPECT_EQ(ram_card_counters().out_of_range, 0u);
                // Failed copies of the FAT and of FSInfo are not reported; every other one is.
                if (writes < nth) {
                    EXPECT_EQ(result, FR_OK);
                    passed = true;
                } else if (result != FR_OK) {
                    EXPECT_EQ(result, FR_RW_ERROR);
                }
            }
            // Fails if an operation still reaches the fault at 39 writes, so the bound cannot end
            // the loop unnoticed.
            EXPECT_TRUE(passed) << t.bits << " " << op.name;
        }
    }
}

} // namespace

// The card loses power after each number of sectors an operation writes. Once it is back, every
// object the operation did not name is whole, and the one it named is in its old or its new
// state: the order of the writes never lets an entry name a cluster the FAT gave up, nor a
// directory hold stale bytes.
class PowerCutTest : public NamespaceTest {
  protected:
    std::vector<uint8_t> bytes_of(uint32_t size, uint32_t seed) {
        std::vector<uint8_t> out(size);
        for (uint32_t i = 0; i < size; ++i) {
            // `i * 31` repeats every 256 bytes; the `i >> 8` term makes each 512-byte sector
            // differ from the one before it by 2 in every byte, so swapped or repeated sectors are
            // noticed. The seed shifts the whole pattern by 17, which tells files apart.
            out[i] = static_cast<uint8_t>(i * 31 + seed * 17 + (i >> 8));
        }
        return out;
    }

    // A file of `size` bytes in consecutive clusters from `first`, entry `index` of `dir_sector`.
    void put_file(uint32_t dir_sector, uint32_t index, const std::string& name11, uint32_t first,
                  uint32_t size, uint32_t seed) {
        const std::vector<uint8_t> data = bytes_of(size, seed);
        // Rounds up, 1100 bytes taking 3 clusters. One sector is written per cluster, so this
        // needs a volume with one sector per cluster, and the caller must choose `first` so that
        // files do not overlap.
        const uint32_t clusters = (size + 511) / 512;
        for (uint32_t k = 0; k < clusters; ++k) {
            uint8_t sector[512] = {};
            for (uint32_t b = 0; b < 512 && k * 512 + b < size; ++b) {
                sector[b] = data[k * 512 + b];
            }
            ram_card_poke(layout.cluster_sector(first + k), sector);
            // Each cluster links to the next and the last one ends the chain.
            set_fat(layout, first + k, k + 1 < clusters ? first + k + 1 : 0x0FFFFFFF);
        }
        put_entry(dir_sector, index, {name11, ATTR_ARCHIVE, first, size});
    }

    // Whether `path` reads back as the file put_file made with `seed`.
    bool intact(const char* path, uint32_t size, uint32_t seed) {
        FileObject file{};
        if (file_open(&file, path, MODE_READ) != FR_OK) {
            return false;
        }
        // Asks for one byte more than expected, so a file that has become longer returns a larger
        // count and fails the comparison.
        std::vector<uint8_t> got(size + 1);
        uint32_t count = 0;
        const bool read = file_read(&file, got.data(), size + 1, &count) == FR_OK;
        file_close(&file);
        got.resize(count);
        return read && got == bytes_of(size, seed);
    }

    // Both calls must report a missing file. A missing parent directory or a read error gives
    // another result and does not count as absent, so damage is not mistaken for a clean deletion.
    bool absent(const char* path) {
        FileObject file{};
        DirObject dir{};
        return file_open(&file, path, MODE_READ) == FR_NO_FILE &&
               dir_open(&dir, path) == FR_NO_FILE;
    }

    // Lists a directory to its end; false on any error.
    bool lists(const char* path, std::vector<std::string>* names = nullptr) {
        DirObject dir{};
        if (dir_open(&dir, path) != FR_OK) {
            return false;
        }
        // A damaged chain that loops would list entries for ever; after 1000 the directory counts
        // as unreadable.
        for (int guard = 0; guard < 1000; ++guard) {
            FileInfo info{};
            if (dir_read(&dir, &info) != FR_OK) {
                return false;
            }
            if (info.name[0] == 0) {
                return true;
            }
            if (names != nullptr) {
                names->push_back(info.name);
            }
        }
        return false;
    }

    // Puts the victim, a bystander and INNER into one directory sector, so that a bad rewrite of
    // it would harm files the operation did not name. The chains start at 10, 20, 30 and 40 and
    // leave the low clusters free for new directories.
    void build(int bits) {
        volume_of(bits == 32 ? ALL_TYPES[2] : ALL_TYPES[1]);
        put_file(root(), 0, "KEEP    TXT", 10, 1500, 1);
        put_entry(root(), 1, {"SUB        ", ATTR_DIRECTORY, 3});
        make_directory_cluster(layout, 3, 0);
        const uint32_t sub = layout.cluster_sector(3);
        put_file(sub, 2, "OTHER   TXT", 20, 700, 2);
        put_long_name(sub, 3, 0x41, "VICTIM  TXT");
        put_file(sub, 4, "VICTIM  TXT", 30, 1100, 3);
        put_entry(sub, 5, {"INNER      ", ATTR_DIRECTORY, 4});
        make_directory_cluster(layout, 4, 3);
        put_file(layout.cluster_sector(4), 2, "DEEP    TXT", 40, 600, 4);
        for (uint32_t i = 6; i < 16; ++i) {
            put_entry(sub, i, {filler_name(i)}); // SUB is full
        }
        // Free clusters hold old bytes, as on a used card.
        std::array<uint8_t, 512> junk;
        // 0x41 is a valid name character, so a new directory linked before its cluster is cleared
        // would show entries and fail the check that it is empty.
        junk.fill(0x41);
        for (uint32_t c : {2u, 5u, 6u, 7u, 8u}) {
            // On FAT32 the root may be one of these clusters and must keep its entries.
            if (!(bits == 32 && c == layout.root_cluster)) {
                ram_card_poke(layout.cluster_sector(c), junk.data());
            }
        }
    }

    // What every outcome must leave: the bystanders whole and every directory listable.
    void expect_bystanders(bool inner_moved_ok) {
        EXPECT_TRUE(intact("KEEP.TXT", 1500, 1));
        EXPECT_TRUE(intact("SUB/OTHER.TXT", 700, 2));
        EXPECT_TRUE(lists(""));
        EXPECT_TRUE(lists("SUB"));
        if (!inner_moved_ok) {
            EXPECT_TRUE(intact("SUB/INNER/DEEP.TXT", 600, 4));
        }
    }
};

TEST_F(PowerCutTest, EveryCutLeavesOldOrNewStateAndBystandersWhole) {
    struct Op {
        const char* name;
        FsResult (*run)();
    };
    // The switch below and the `o == 3` test go by position in this table, so a new or moved row
    // needs matching changes there.
    const Op ops[] = {
        {"unlink", [] { return fs_unlink("SUB/VICTIM.TXT"); }},
        {"mkdir", [] { return fs_mkdir("SUB/NEW"); }},
        {"rename", [] { return fs_rename("SUB/VICTIM.TXT", "MOVED.TXT"); }},
        {"rename dir", [] { return fs_rename("SUB/INNER", "INNER"); }},
    };
    for (int bits : {16, 32}) {
        for (size_t o = 0; o < sizeof(ops) / sizeof(ops[0]); ++o) {
            const Op& op = ops[o];
            bool whole_run = false;
            // Starts with a cut before the first sector and allows one more each round, up to the
            // first run in which no card call fails.
            for (uint64_t cut = 0; cut < 60 && !whole_run; ++cut) {
                SCOPED_TRACE(std::to_string(bits) + " " + op.name + " cut after " +
                             std::to_string(cut) + " sectors");
                build(bits);
                ASSERT_EQ(remount(), FR_OK);
                ram_card_cut_power_after(cut);
                const FsResult result = op.run();
                // Read before power returns and the volume is mounted again, so that it describes
                // the operation itself.
                whole_run = ram_card_counters().failed_calls == 0;
                ram_card_cut_power_after(UINT64_MAX);
                // FR_OK is allowed even after a cut, since a failed write of a FAT or FSInfo copy
                // is not reported.
                EXPECT_TRUE(result == FR_OK || result == FR_RW_ERROR) << result;
                ASSERT_EQ(remount(), FR_OK); // the card came back: nothing of before is cached
                expect_bystanders(o == 3);
                switch (o) {
                case 0:
                    EXPECT_TRUE(intact("SUB/VICTIM.TXT", 1100, 3) || absent("SUB/VICTIM.TXT"));
                    if (whole_run) {
                        EXPECT_TRUE(absent("SUB/VICTIM.TXT"));
                    }
                    break;
                case 1: {
                    std::vector<std::string> inside;
                    // If the entry is there, its cluster must already be cleared and linked: stale
                    // bytes would be listed as names or make the listing fail.
                    EXPECT_TRUE(absent("SUB/NEW") || (lists("SUB/NEW", &inside) && inside.empty()));
                    if (whole_run) {
                        EXPECT_TRUE(lists("SUB/NEW"));
                    }
                    break;
                }
                case 2:
                    // Both names may exist after a cut, because the new entry is written before
                    // the old one is marked deleted. What must not happen is that neither leads to
                    // the data.
                    EXPECT_TRUE(intact("SUB/VICTIM.TXT", 1100, 3) || intact("MOVED.TXT", 1100, 3));
                    if (whole_run) {
                        EXPECT_TRUE(absent("SUB/VICTIM.TXT"));
                        EXPECT_TRUE(intact("MOVED.TXT", 1100, 3));
                    }
                    break;
                default:
                    // The file inside is read through the path, which shows that the moved
                    // directory still leads to its contents and not just that its name exists.
                    EXPECT_TRUE(intact("SUB/INNER/DEEP.TXT", 600, 4) ||
                                intact("INNER/DEEP.TXT", 600, 4));
                    if (whole_run) {
                        EXPECT_TRUE(absent("SUB/INNER"));
                        EXPECT_TRUE(intact("INNER/DEEP.TXT", 600, 4));
                    }
                }
            }
            // An operation that still fails after 59 sectors would end the loop without a complete
            // run, and so without the checks of the new state.
            EXPECT_TRUE(whole_run) << bits << " " << op.name;
        }
    }
}
