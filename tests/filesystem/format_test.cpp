// fs_format on the RAM card: the layouts it writes, read back byte by byte and by the mount, its
// refusals (which write nothing), its write order and failures, and volumes that dosfstools and
// mtools accept and fill.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "filesystem/dir_entry.h"
#include "filesystem/path.h"
#include "filesystem/window.h"
#include "tests/filesystem/fs_fixture.h"
#include "tests/support/fat_image.h"
#include "tests/support/host_tools.h"

namespace {

using Bytes = std::array<uint8_t, 512>;

uint32_t le16(const Bytes& s, uint32_t at) {
    return s[at] | s[at + 1] << 8;
}
uint32_t le32(const Bytes& s, uint32_t at) {
    return le16(s, at) | le16(s, at + 2) << 16;
}

// What a reader finds on the card, decoded here without the module: the partition entry, and
// the volume's layout through the tests' own FAT reader.
struct OnDisk {
    bool table = false;
    uint8_t partition_type = 0;
    int end_cylinder = 0; // -1: the bytes 0xFF 0xFF
    uint32_t hidden = 0;
    FatLayout layout;
    std::string type_text;
    uint8_t standard_type = 0; // from the cluster count, as every FAT reader decides it
};

OnDisk read_disk() {
    OnDisk d;
    Bytes s0 = sector_bytes(0);
    d.table = std::memcmp(s0.data() + 54, "FAT", 3) != 0 && std::memcmp(s0.data() + 82, "FAT", 3);
    if (d.table) {
        d.partition_type = s0[450];
        d.end_cylinder =
            (s0[452] == 0xFF && s0[453] == 0xFF) ? -1 : s0[453] | (s0[452] & 0xC0) << 2;
        d.hidden = le32(s0, 454);
    }
    std::vector<uint8_t> head;
    for (uint32_t sector = 0; sector <= d.hidden; ++sector) {
        const Bytes bytes = sector_bytes(sector);
        head.insert(head.end(), bytes.begin(), bytes.end());
    }
    d.layout = fat_layout_at(head, d.hidden);
    const Bytes boot = sector_bytes(d.hidden);
    const uint32_t text_at = d.layout.root_entries == 0 ? 82 : 54;
    d.type_text.assign(reinterpret_cast<const char*>(boot.data()) + text_at, 8);
    const int bits = d.layout.fat_bits;
    d.standard_type = bits == 12   ? TYPE_FAT12
                      : bits == 16 ? TYPE_FAT16
                      : bits == 32 ? TYPE_FAT32
                                   : 0;
    return d;
}

uint32_t writes_logged() {
    uint32_t n = 0;
    for (const CardEvent& e : ram_card_log()) {
        n += e.op == CardOp::Write ? 1 : 0;
    }
    return n;
}

class FormatTest : public FsTest {
  protected:
    // A fresh card of `sectors` with the given erase block; `volume` registered but not mounted.
    FsResult format(uint32_t sectors, uint8_t rule, uint16_t cluster, uint32_t erase_block) {
        ram_card_reset(sectors);
        ram_card_set_erase_block(erase_block);
        fs_mount(0, &volume);
        ram_card_clear_counters();
        return fs_format(0, rule, cluster);
    }

    // Mounts whatever the card holds now through the registered record.
    FsResult mount_now() {
        const char* path = "";
        Volume* mounted = nullptr;
        return fs_ensure_mounted(&path, &mounted, 0);
    }

    bool volume_cleared() const {
        static const Volume zero{};
        return std::memcmp(&volume, &zero, sizeof(volume)) == 0;
    }
};

constexpr int NO_TABLE = -2;
constexpr int CHS_FF = -1;

struct LayoutCase {
    const char* name;
    uint32_t card_sectors;
    uint8_t rule;
    uint16_t cluster_size;
    uint32_t erase_block;
    FsResult result;
    uint8_t type;
    uint32_t reserved;
    uint32_t fat_sectors;
    uint32_t fat_start;
    uint32_t data_start;
    uint32_t clusters;
    uint8_t partition_type; // 0: no table
    int end_cylinder;       // NO_TABLE, CHS_FF or the cylinder
};

// A case the format must refuse before writing anything.
constexpr LayoutCase refused(const char* name, uint32_t card, uint8_t rule, uint16_t cluster,
                             uint32_t erase_block) {
    return {name, card, rule, cluster, erase_block, FR_MKFS_ABORTED, 0, 0, 0, 0, 0, 0, 0, NO_TABLE};
}

void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.name;
}

class FormatLayoutTest : public FormatTest, public ::testing::WithParamInterface<LayoutCase> {};

// Each layout is read back twice: decoded from the bytes here, and by the module's mount, which
// must take the volume for the type the format meant.
TEST_P(FormatLayoutTest, WritesWhatTheMountReadsBack) {
    const LayoutCase c = GetParam();
    ASSERT_EQ(format(c.card_sectors, c.rule, c.cluster_size, c.erase_block), c.result);
    EXPECT_TRUE(volume_cleared());
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
    if (c.result != FR_OK) {
        EXPECT_EQ(writes_logged(), 0u);
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
        return;
    }
    const OnDisk d = read_disk();
    EXPECT_EQ(d.table, c.end_cylinder != NO_TABLE);
    if (d.table) {
        EXPECT_EQ(d.hidden, 63u);
        EXPECT_EQ(d.partition_type, c.partition_type);
        EXPECT_EQ(d.end_cylinder, c.end_cylinder);
    }
    EXPECT_EQ(d.layout.reserved, c.reserved);
    EXPECT_EQ(d.layout.fat_sectors, c.fat_sectors);
    EXPECT_EQ(d.layout.fat_start, c.fat_start);
    EXPECT_EQ(d.layout.data_start, c.data_start);
    EXPECT_EQ(d.layout.clusters, c.clusters);
    EXPECT_EQ(d.standard_type, c.type);
    EXPECT_EQ(d.type_text, c.type == TYPE_FAT32 ? "FAT32   " : "FAT     ");
    const uint32_t used = c.card_sectors < 64000000 ? c.card_sectors : 64000000;
    EXPECT_EQ(d.hidden + d.layout.total, used);
    // The size sits in exactly one of its two fields: 16 bits below 65536 sectors, else 32.
    const Bytes boot = sector_bytes(d.hidden);
    EXPECT_EQ(le16(boot, 19), d.layout.total < 0x10000 ? d.layout.total : 0u);
    EXPECT_EQ(le32(boot, 32), d.layout.total < 0x10000 ? 0u : d.layout.total);

    ASSERT_EQ(mount_now(), FR_OK);
    EXPECT_EQ(volume.fat_type, c.type);
    EXPECT_EQ(volume.fat_start, c.fat_start);
    EXPECT_EQ(volume.fat_sectors, c.fat_sectors);
    EXPECT_EQ(volume.data_start, c.data_start);
    EXPECT_EQ(volume.cluster_limit, c.clusters + 2);
}

const LayoutCase LAYOUTS[] = {
    // name, card, rule, cluster, E, result, type, reserved, FAT size, FAT start, data start,
    // clusters, partition type, end cylinder
    {"Fat12Smallest", 2000, 1, 512, 1, FR_OK, TYPE_FAT12, 2, 6, 2, 40, 1960, 0, NO_TABLE},
    {"Fat12Aligned32", 2000, 1, 512, 32, FR_OK, TYPE_FAT12, 2, 30, 2, 64, 1936, 0, NO_TABLE},
    {"Fat16Aligned8192", 3970048, 0, 32768, 8192, FR_OK, TYPE_FAT16, 1, 8096, 64, 8192, 61904, 0x06,
     247},
    {"Fat32Aligned8192", 7744512, 0, 4096, 8192, FR_OK, TYPE_FAT32, 33, 8096, 96, 8192, 967040,
     0x0C, 482},
    {"Fat32BeyondCylinder1023", 62333952, 0, 32768, 8192, FR_OK, TYPE_FAT32, 33, 8096, 96, 8192,
     973840, 0x0C, CHS_FF},
    // The smallest card, with and without a table.
    refused("TooSmall1999", 1999, 1, 512, 1),
    refused("TooSmall1999Table", 1999, 0, 512, 1),
    {"Fat12SmallestTable", 2000, 0, 512, 1, FR_OK, TYPE_FAT12, 1, 6, 64, 102, 1898, 0x04, 0},
    // An erase block of 0 is taken as 1.
    {"EraseBlockZero", 2000, 1, 512, 0, FR_OK, TYPE_FAT12, 2, 6, 2, 40, 1960, 0, NO_TABLE},
    // The 16-bit and 32-bit size fields: volumes of 65535 and 65536 sectors.
    {"Volume65535", 65598, 0, 2048, 1, FR_OK, TYPE_FAT16, 1, 65, 64, 161, 16359, 0x04, 4},
    {"Volume65536", 65599, 0, 2048, 1, FR_OK, TYPE_FAT16, 1, 65, 64, 161, 16359, 0x06, 4},
    // FAT12 up to 4084 clusters; 4085 would be FAT16 to every other reader.
    {"Fat12Largest", 130734, 1, 16384, 1, FR_OK, TYPE_FAT12, 2, 12, 2, 46, 4084, 0, NO_TABLE},
    refused("Fat12At4085Refused", 130766, 1, 16384, 1),
    refused("Fat12At4086Refused", 261567, 1, 32768, 1),
    // A FAT16 estimate whose overhead leaves fewer than 4087 clusters; then the first FAT16.
    refused("Fat16Below4087Refused", 4137, 1, 512, 1),
    {"Fat16Smallest", 4138, 1, 512, 1, FR_OK, TYPE_FAT16, 2, 17, 2, 51, 4087, 0, NO_TABLE},
    {"Fat16SmallestTable", 4200, 0, 512, 1, FR_OK, TYPE_FAT16, 1, 17, 64, 113, 4087, 0x04, 0},
    // An estimate whose type the aligned layout leaves too few clusters for: the layout of the
    // type that the count fits (16 MiB and 128 MiB SD cards with their allocation units).
    {"Fat16EstimateFitsFat12", 32768, 1, 4096, 1024, FR_OK, TYPE_FAT12, 2, 990, 2, 1024, 3968, 0,
     NO_TABLE},
    {"Fat16EstimateFitsFat12Table", 32768, 0, 4096, 1024, FR_OK, TYPE_FAT12, 1, 928, 64, 1024, 3968,
     0x04, 2},
    {"Fat32EstimateFitsFat16", 262144, 1, 2048, 2048, FR_OK, TYPE_FAT16, 2, 2014, 2, 2048, 65024, 0,
     NO_TABLE},
    // Likewise at FAT32 and 65527.
    refused("Fat32Below65527Refused", 66075, 1, 512, 1),
    {"Fat32Smallest", 66076, 1, 512, 1, FR_OK, TYPE_FAT32, 32, 517, 32, 549, 65527, 0, NO_TABLE},
    {"Fat32SmallestTable", 66140, 0, 512, 1, FR_OK, TYPE_FAT32, 33, 517, 96, 613, 65527, 0x0C, 4},
    // The end address names the cylinder of the last sector, also when the card ends exactly on
    // a cylinder boundary (160650 = 10 cylinders: the last sector is in cylinder 9).
    {"EndsOnCylinderBoundary", 160650, 0, 4096, 1, FR_OK, TYPE_FAT16, 1, 79, 64, 175, 20059, 0x06,
     9},
    {"LastCylinderWithAddress", 16434495, 0, 32768, 1, FR_OK, TYPE_FAT32, 33, 2007, 96, 2103,
     256756, 0x0C, 1022},
    // Cards above 64000000 sectors are used up to there.
    {"CappedAt64000000", 70000000, 0, 32768, 8192, FR_OK, TYPE_FAT32, 33, 8096, 96, 8192, 999872,
     0x0C, CHS_FF},
    // An erase block that is not a power of two raises the data start by the mask.
    {"EraseBlockNotPowerOfTwo", 3970048, 0, 32768, 24576, FR_OK, TYPE_FAT16, 1, 8096, 64, 8192,
     61904, 0x06, 247},
    // Alignment that leaves no data area, no whole cluster, or a FAT16 FAT too big for its field.
    refused("EraseBlockBeyondCard", 2000, 1, 512, 4096),
    refused("EraseBlockHuge", 2000, 1, 512, 0xFFFFFFFF),
    refused("EraseBlockTop", 64000000, 0, 32768, 0x80000000),
    refused("Fat32EraseBlockHuge", 7744512, 0, 4096, 0xFFFFFFFF),
    refused("NoWholeClusterLeft", 2080, 1, 32768, 2048),
    refused("Fat16FatSizeOver65535", 3970048, 0, 32768, 131072),
};

INSTANTIATE_TEST_SUITE_P(Layouts, FormatLayoutTest, ::testing::ValuesIn(LAYOUTS),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return std::string(info.param.name);
                         });

// Around each change of type, for every cluster size and both rules: every volume the format
// writes has the cluster count of the type its boot record names (as every reader counts), and
// every refusal writes nothing. Both outcomes occur in each window.
TEST_F(FormatTest, NoLayoutLandsOnTheWrongSideOfATypeBoundary) {
    struct Window {
        uint32_t estimate; // clusters at which the type changes
        uint32_t below;    // card sizes from (estimate - below) clusters
        uint32_t above;    // up to (estimate + above) clusters
    };
    const Window windows[] = {{4085, 20, 60}, {65527, 10, 600}};
    for (uint16_t cluster = 512; cluster != 0; cluster = static_cast<uint16_t>(cluster * 2)) {
        const uint32_t spc = cluster / 512u;
        for (uint8_t rule = 0; rule < 2; ++rule) {
            for (const Window& w : windows) {
                const uint32_t hidden = rule == 0 ? 63 : 0;
                const uint32_t first = (w.estimate - w.below) * spc + hidden;
                const uint32_t last = (w.estimate + w.above) * spc + hidden;
                const uint32_t step = w.estimate < 65527 ? (spc + 3) / 4 : spc * 6;
                int formatted = 0;
                int refused = 0;
                for (uint32_t card = first; card <= last; card += step) {
                    SCOPED_TRACE(std::to_string(card) + " sectors, rule " + std::to_string(rule) +
                                 ", cluster " + std::to_string(cluster));
                    const FsResult result = format(card, rule, cluster, 1);
                    if (result == FR_MKFS_ABORTED) {
                        ++refused;
                        ASSERT_EQ(writes_logged(), 0u);
                        continue;
                    }
                    ASSERT_EQ(result, FR_OK);
                    ++formatted;
                    const OnDisk d = read_disk();
                    // The type the format meant: FAT12 and FAT16 share the type text, but the
                    // first FAT sector holds entry 1 as 0xFFF or as 0xFFFF.
                    uint8_t meant = TYPE_FAT32;
                    if (d.type_text != "FAT32   ") {
                        meant = sector_bytes(d.layout.fat_start)[3] == 0 ? TYPE_FAT12 : TYPE_FAT16;
                    }
                    ASSERT_EQ(d.standard_type, meant) << d.layout.clusters;
                    ASSERT_FALSE(d.layout.clusters >= 4085 && d.layout.clusters < 4087)
                        << d.layout.clusters;
                    ASSERT_FALSE(d.layout.clusters >= 65525 && d.layout.clusters < 65527)
                        << d.layout.clusters;
                    ASSERT_EQ(mount_now(), FR_OK);
                    ASSERT_EQ(volume.fat_type, d.standard_type);
                }
                EXPECT_GT(formatted, 0) << cluster << " " << int{rule} << " " << w.estimate;
                EXPECT_GT(refused, 0) << cluster << " " << int{rule} << " " << w.estimate;
            }
        }
    }
}

struct RefusedCase {
    uint8_t rule;
    uint16_t cluster;
};

// Refused arguments touch no card at all, and leave the record cleared.
TEST_F(FormatTest, RefusesClusterSizesAndRulesBeforeTouchingTheCard) {
    const RefusedCase cases[] = {{1, 0},     {1, 256}, {1, 1000}, {1, 65535}, {1, 1536}, {0, 768},
                                 {0, 49152}, {1, 511}, {2, 512},  {2, 4096},  {255, 512}};
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE("rule " + std::to_string(c.rule) + ", cluster " + std::to_string(c.cluster));
        build_volume(layout_for(16, 5000));
        ASSERT_EQ(remount(), FR_OK);
        ASSERT_NE(volume.fat_type, 0);
        EXPECT_EQ(fs_format(0, c.rule, c.cluster), FR_MKFS_ABORTED);
        EXPECT_TRUE(volume_cleared());
        EXPECT_EQ(ram_card_counters().init_calls, 0u);
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
        EXPECT_EQ(ram_card_counters().control_calls, 0u);
    }
}

TEST_F(FormatTest, DriveRecordAndCardStatusRefusals) {
    ram_card_reset(100000);
    EXPECT_EQ(fs_format(0, 1, 4096), FR_NOT_ENABLED);

    build_volume(layout_for(16, 5000));
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(fs_format(1, 1, 4096), FR_INVALID_DRIVE);
    EXPECT_NE(volume.mount_id, 0); // a drive that does not exist leaves drive 0 alone

    ram_card_set_init_fails(true);
    EXPECT_EQ(fs_format(0, 1, 4096), FR_NOT_READY);
    EXPECT_TRUE(volume_cleared());
    ram_card_set_init_fails(false);
    ram_card_set_write_protected(true);
    EXPECT_EQ(fs_format(0, 1, 4096), FR_WRITE_PROTECTED);
    EXPECT_TRUE(volume_cleared());
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

// Expected contents of one sector: the listed bytes, every other byte zero.
void expect_sector(uint32_t sector, const std::map<uint32_t, std::vector<uint8_t>>& fields) {
    SCOPED_TRACE("sector " + std::to_string(sector));
    Bytes expected{};
    for (const auto& [offset, bytes] : fields) {
        std::memcpy(expected.data() + offset, bytes.data(), bytes.size());
    }
    const Bytes actual = sector_bytes(sector);
    for (uint32_t i = 0; i < 512; ++i) {
        EXPECT_EQ(actual[i], expected[i]) << "offset " << i;
    }
}

std::vector<uint8_t> le(uint32_t value, int width) {
    std::vector<uint8_t> out;
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

std::vector<uint8_t> text(const char* s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

TEST_F(FormatTest, Fat16WithTableHasExactBytes) {
    ASSERT_EQ(format(3970048, 0, 32768, 8192), FR_OK);
    expect_sector(0, {{446, {0x80, 1, 1, 0, 0x06, 254, 63, 247}},
                      {454, le(63, 4)},
                      {458, le(3969985, 4)},
                      {510, {0x55, 0xAA}}});
    expect_sector(63, {{0, {0xEB, 0xFE, 0x90}},
                       {11, le(512, 2)},
                       {13, {64}},
                       {14, le(1, 2)},
                       {16, {1}},
                       {17, le(512, 2)},
                       {21, {0xF8}},
                       {22, le(8096, 2)},
                       {24, le(63, 2)},
                       {26, le(255, 2)},
                       {28, le(63, 4)},
                       {32, le(3969985, 4)},
                       {36, {0x80, 0, 0x29}},
                       {43, text("NO NAME    FAT     ")},
                       {510, {0x55, 0xAA}}});
    expect_sector(64, {{0, {0xF8, 0xFF, 0xFF, 0xFF}}});
    for (uint32_t s : {65u, 66u, 8159u, 8160u, 8191u}) {
        expect_sector(s, {}); // later FAT sectors and the root are all zero
    }
}

TEST_F(FormatTest, Fat12WithoutTableHasExactBytes) {
    ram_card_reset(2000);
    // Stale bytes in the FAT and root must be gone afterwards.
    const Bytes junk = [] {
        Bytes b;
        b.fill(0xA5);
        return b;
    }();
    for (uint32_t s = 0; s < 64; ++s) {
        ram_card_poke(s, junk.data());
    }
    ram_card_set_erase_block(32);
    fs_mount(0, &volume);
    ASSERT_EQ(fs_format(0, 1, 512), FR_OK);
    expect_sector(0, {{0, {0xEB, 0xFE, 0x90}},
                      {11, le(512, 2)},
                      {13, {1}},
                      {14, le(2, 2)},
                      {16, {1}},
                      {17, le(512, 2)},
                      {19, le(2000, 2)},
                      {21, {0xF8}},
                      {22, le(30, 2)},
                      {24, le(63, 2)},
                      {26, le(255, 2)},
                      {36, {0x80, 0, 0x29}},
                      {43, text("NO NAME    FAT     ")},
                      {510, {0x55, 0xAA}}});
    EXPECT_EQ(sector_bytes(1), junk); // the second reserved sector is not named: not written
    expect_sector(2, {{0, {0xF8, 0xFF, 0xFF, 0x00}}});
    for (uint32_t s = 3; s < 64; ++s) {
        expect_sector(s, {});
    }
}

TEST_F(FormatTest, Fat32WithTableHasExactBytes) {
    ASSERT_EQ(format(7744512, 0, 4096, 8192), FR_OK);
    expect_sector(0, {{446, {0x80, 1, 1, 0, 0x0C, 254, 0x3F | (482 >> 2 & 0xC0), 482 & 0xFF}},
                      {454, le(63, 4)},
                      {458, le(7744449, 4)},
                      {510, {0x55, 0xAA}}});
    const std::map<uint32_t, std::vector<uint8_t>> boot = {{0, {0xEB, 0xFE, 0x90}},
                                                           {11, le(512, 2)},
                                                           {13, {8}},
                                                           {14, le(33, 2)},
                                                           {16, {1}},
                                                           {21, {0xF8}},
                                                           {24, le(63, 2)},
                                                           {26, le(255, 2)},
                                                           {28, le(63, 4)},
                                                           {32, le(7744449, 4)},
                                                           {36, le(8096, 4)},
                                                           {44, le(2, 4)},
                                                           {48, le(1, 2)},
                                                           {50, le(6, 2)},
                                                           {64, {0x80, 0, 0x29}},
                                                           {71, text("NO NAME    FAT32   ")},
                                                           {510, {0x55, 0xAA}}};
    expect_sector(63, boot);
    expect_sector(69, boot);
    const std::map<uint32_t, std::vector<uint8_t>> info = {{0, le(0x41615252, 4)},
                                                           {484, le(0x61417272, 4)},
                                                           {488, le(967040 - 1, 4)},
                                                           {492, le(0xFFFFFFFF, 4)},
                                                           {510, {0x55, 0xAA}}};
    expect_sector(64, info);
    expect_sector(70, info);
    std::vector<uint8_t> first_fat = le(0xFFFFFFF8, 4);
    for (uint32_t word : {0xFFFFFFFFu, 0x0FFFFFFFu}) {
        const std::vector<uint8_t> w = le(word, 4);
        first_fat.insert(first_fat.end(), w.begin(), w.end());
    }
    expect_sector(96, {{0, first_fat}});
    for (uint32_t s : {97u, 98u, 8191u, 8192u, 8199u}) {
        expect_sector(s, {}); // later FAT sectors and the root cluster
    }
}

// Every write is one sector from the window, in the stated order, and only named sectors.
TEST_F(FormatTest, WritesOnlyTheNamedSectorsInOrder) {
    struct Case {
        uint32_t card;
        uint8_t rule;
        uint16_t cluster;
        uint32_t erase;
        std::vector<uint32_t> sectors;
        uint32_t calls; // the zeros of the FAT and the root go out in runs of up to 16
    };
    auto range = [](uint32_t from, uint32_t count) {
        std::vector<uint32_t> v;
        for (uint32_t k = 0; k < count; ++k) {
            v.push_back(from + k);
        }
        return v;
    };
    auto join = [](std::vector<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> v;
        for (const auto& p : parts) {
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    const Case cases[] = {
        {2000, 1, 512, 32, join({{0}, range(2, 30), range(32, 32)}), 6},
        {4200, 0, 512, 1, join({{0, 63}, range(64, 17), range(81, 32)}), 6},
        {66140, 0, 512, 1, join({{0, 63, 69}, range(96, 517), range(613, 1), {64, 70}}), 39},
        {524825, 1, 4096, 64, join({{0, 6}, range(32, 544), range(576, 8), {1, 7}}), 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_EQ(format(c.card, c.rule, c.cluster, c.erase), FR_OK);
        std::vector<uint32_t> written;
        for (const CardEvent& e : ram_card_log()) {
            ASSERT_EQ(e.op, CardOp::Write);
            for (uint32_t k = 0; k < e.count; ++k) {
                written.push_back(e.sector + k);
            }
        }
        EXPECT_EQ(written, c.sectors);
        EXPECT_EQ(ram_card_log().size(), c.calls);
        EXPECT_EQ(ram_card_counters().read_calls, 0u);
    }
}

// A failed write, the FAT32 backup boot record and both FSInfo copies included, stops the format
// at once with FR_RW_ERROR; so does a failed final sync.
TEST_F(FormatTest, AnyFailedWriteFailsTheFormat) {
    // FAT32 behind a table: 1 + 2 + 1 writes, the 516 zero FAT sectors and the root cluster in
    // 33 runs (the last one holds the FAT's end and the root), and 2 FSInfo writes.
    const uint32_t card = 66140;
    struct Step {
        const char* what;
        uint32_t nth; // 1-based position in the write order
    };
    const Step steps[] = {{"partition table", 1}, {"boot record", 2},
                          {"backup boot", 3},     {"first FAT", 4},
                          {"second FAT", 5},      {"last FAT and root cluster", 37},
                          {"FSInfo", 38},         {"FSInfo backup", 39}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ram_card_reset(card);
        fs_mount(0, &volume);
        ram_card_fail_write(s.nth);
        EXPECT_EQ(fs_format(0, 0, 512), FR_RW_ERROR);
        EXPECT_EQ(ram_card_counters().write_calls, s.nth); // nothing after the failure
        EXPECT_TRUE(volume_cleared());
    }
    ram_card_reset(card);
    fs_mount(0, &volume);
    ram_card_set_sync_fails(true);
    EXPECT_EQ(fs_format(0, 0, 512), FR_RW_ERROR);
    EXPECT_EQ(ram_card_counters().write_calls, 39u);
    EXPECT_TRUE(volume_cleared());
}

std::vector<Bytes> whole_card() {
    std::vector<Bytes> out(ram_card_sector_count());
    for (uint32_t s = 0; s < out.size(); ++s) {
        ram_card_peek(s, out[s].data());
    }
    return out;
}

// No serial number, no date: a second format writes the same bytes over whatever the first left
// in the sectors it names.
TEST_F(FormatTest, TwoFormatsInARowGiveIdenticalSectors) {
    struct Case {
        uint32_t card;
        uint8_t rule;
        uint16_t cluster;
        uint32_t erase;
    };
    const Case cases[] = {{66140, 0, 512, 1}, {40000, 1, 1024, 16}, {3000, 0, 512, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_EQ(format(c.card, c.rule, c.cluster, c.erase), FR_OK);
        const std::vector<Bytes> first = whole_card();
        std::vector<uint32_t> named;
        for (const CardEvent& e : ram_card_log()) {
            named.push_back(e.sector);
        }
        Bytes junk;
        junk.fill(0x5A);
        for (uint32_t s : named) {
            ram_card_poke(s, junk.data());
        }
        ram_card_set_initialised(false);
        ASSERT_EQ(fs_format(0, c.rule, c.cluster), FR_OK);
        EXPECT_TRUE(whole_card() == first);
    }
}

// The new volume is empty; FAT32 takes its free count from FSInfo without reading the FAT, and
// objects opened before the format are no longer valid.
TEST_F(FormatTest, FormattedVolumeIsEmptyAndOldObjectsAreInvalid) {
    struct Case {
        uint32_t card;
        uint8_t rule;
        uint16_t cluster;
        uint32_t erase;
        uint8_t type;
    };
    const Case cases[] = {{2000, 1, 512, 32, TYPE_FAT12},
                          {65599, 0, 2048, 1, TYPE_FAT16},
                          {524825, 1, 4096, 64, TYPE_FAT32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_EQ(mount(layout_for(16, 5000)), FR_OK);
        DirObject old{};
        ASSERT_EQ(dir_open(&old, "/"), FR_OK);

        ram_card_reset(c.card);
        ram_card_set_erase_block(c.erase);
        ASSERT_EQ(fs_format(0, c.rule, c.cluster), FR_OK);
        FileInfo info{};
        EXPECT_EQ(dir_read(&old, &info), FR_INVALID_OBJECT);

        ram_card_clear_counters();
        DirObject root{};
        ASSERT_EQ(dir_open(&root, "/"), FR_OK);
        EXPECT_EQ(volume.fat_type, c.type);
        ASSERT_EQ(dir_read(&root, &info), FR_OK);
        EXPECT_EQ(info.name[0], '\0');

        const OnDisk d = read_disk();
        ram_card_clear_counters();
        uint32_t free_clusters = 0;
        Volume* mounted = nullptr;
        ASSERT_EQ(fs_getfree("", &free_clusters, &mounted), FR_OK);
        if (c.type == TYPE_FAT32) {
            EXPECT_EQ(free_clusters, d.layout.clusters - 1);
            EXPECT_EQ(ram_card_counters().read_calls, 0u); // from FSInfo, read at the mount
        } else {
            EXPECT_EQ(free_clusters, d.layout.clusters);
        }
    }
}

// ---- Volumes the format wrote, checked and filled by dosfstools and mtools ----

// Copies the sectors from `start` on into a file of their own, hole by hole, so that fsck.fat
// (which has no offset option) can check a partition of a large sparse image quickly.
bool copy_partition(const std::string& image, uint32_t start, const std::string& out) {
    const int in_fd = open(image.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    bool ok = in_fd >= 0 && out_fd >= 0;
    const off_t begin = static_cast<off_t>(start) * 512;
    const off_t end = ok ? lseek(in_fd, 0, SEEK_END) : 0;
    ok = ok && ftruncate(out_fd, end - begin) == 0;
    std::vector<char> chunk(1 << 20);
    off_t at = begin;
    while (ok && at < end) {
        const off_t data = lseek(in_fd, at, SEEK_DATA);
        if (data < 0) {
            break; // only a hole is left
        }
        const off_t hole = lseek(in_fd, data, SEEK_HOLE);
        for (at = data; ok && at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, chunk.size()));
            const ssize_t got = pread(in_fd, chunk.data(), want, at);
            ok = got > 0 &&
                 pwrite(out_fd, chunk.data(), static_cast<size_t>(got), at - begin) == got;
            at += got;
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    if (out_fd >= 0) {
        ok = close(out_fd) == 0 && ok;
    }
    return ok;
}

struct InteropCase {
    const char* name;
    uint32_t card_sectors;
    uint8_t rule;
    uint16_t cluster_size;
    uint32_t erase_block;
    int fat_bits;
};

void PrintTo(const InteropCase& c, std::ostream* out) {
    *out << c.name;
}

// A file mtools puts on the volume: where, and how many bytes of a pattern of its own.
struct ToolFile {
    const char* path; // upper case 8.3, so that no long name is made
    uint32_t size;
};

class FormatInteropTest : public ::testing::TestWithParam<InteropCase> {
  protected:
    std::string dir;
    std::string image;
    Volume volume{};

    void SetUp() override {
        if (const char* missing = missing_tool({"fsck.fat", "mcopy", "mmd", "mdir"})) {
            GTEST_SKIP() << missing << " is not installed";
        }
        tool_environment(true);
        dir = make_temp_dir("tavrek-format");
        ASSERT_FALSE(dir.empty());
        image = dir + "/card.img";
        fs_mount(0, nullptr);
    }

    void TearDown() override {
        fs_mount(0, nullptr);
        ram_card_close();
        remove_temp_dir(dir);
    }

    std::string drive() const {
        return shell_quote(GetParam().rule == 0 ? image + "@@" + std::to_string(63 * 512) : image);
    }

    // fsck.fat -n on the volume; its report, after checking the exit status.
    std::string fsck() {
        std::string target = image;
        if (GetParam().rule == 0) {
            target = dir + "/partition.img";
            EXPECT_TRUE(copy_partition(image, 63, target));
        }
        return sh("fsck.fat -n -v " + shell_quote(target));
    }

    static std::string pattern(const ToolFile& f) {
        std::string bytes(f.size, '\0');
        for (uint32_t i = 0; i < f.size; ++i) {
            bytes[i] = static_cast<char>((i * 7 + std::strlen(f.path)) % 251);
        }
        return bytes;
    }

    // The file's bytes as the module finds them: its entry, its chain, its clusters.
    std::string module_contents(const char* path, uint32_t size) {
        const char* rest = path;
        Volume* mounted = nullptr;
        EXPECT_EQ(fs_ensure_mounted(&rest, &mounted, 0), FR_OK);
        DirObject object{};
        object.volume = mounted;
        ShortName name{};
        uint8_t* entry = nullptr;
        EXPECT_EQ(dir_walk_path(&object, &name, rest, &entry), FR_OK) << path;
        if (entry == nullptr) {
            return {};
        }
        uint32_t cluster = entry_cluster(entry);
        std::string bytes;
        while (bytes.size() < size && cluster >= 2 && cluster < mounted->cluster_limit) {
            const uint32_t first = fs_cluster_sector(mounted, cluster);
            for (uint32_t k = 0; k < mounted->cluster_size && bytes.size() < size; ++k) {
                Bytes sector{};
                EXPECT_TRUE(ram_card_peek(first + k, sector.data()));
                bytes.append(reinterpret_cast<const char*>(sector.data()), 512);
            }
            cluster = fs_fat_read(mounted, cluster);
        }
        bytes.resize(std::min<size_t>(bytes.size(), size));
        return bytes;
    }

    std::vector<std::pair<std::string, uint32_t>> module_listing(const char* path) {
        std::vector<std::pair<std::string, uint32_t>> items;
        DirObject object{};
        EXPECT_EQ(dir_open(&object, path), FR_OK) << path;
        for (int guard = 0; guard < 100; ++guard) {
            FileInfo info{};
            if (dir_read(&object, &info) != FR_OK || info.name[0] == 0) {
                break;
            }
            items.emplace_back(info.name, info.size);
        }
        return items;
    }
};

// The formatted volume passes fsck.fat as the type meant, takes files and a directory written by
// mtools, passes again, and the module lists them, reads their bytes back and counts free space
// as fsck.fat does.
TEST_P(FormatInteropTest, ToolsAcceptAndFillTheVolume) {
    const InteropCase& c = GetParam();
    ASSERT_EQ(truncate(image.c_str(), 0), -1); // no image yet
    { std::ofstream create(image); }
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(c.card_sectors) * 512), 0);
    ASSERT_TRUE(ram_card_use_image(image));
    ram_card_set_erase_block(c.erase_block);
    fs_mount(0, &volume);
    ASSERT_EQ(fs_format(0, c.rule, c.cluster_size), FR_OK);
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);

    const std::string empty_report = fsck();
    EXPECT_NE(empty_report.find(std::to_string(c.fat_bits) + " bit entries"), std::string::npos)
        << empty_report;
    EXPECT_NE(empty_report.find(" 0 files, " + std::string(c.fat_bits == 32 ? "1/" : "0/")),
              std::string::npos)
        << empty_report;

    const uint32_t cluster = c.cluster_size;
    const ToolFile files[] = {{"EMPTY.BIN", 0},
                              {"ONE.TXT", 1},
                              {"SECTOR.DAT", 512},
                              {"CLUSTER.DAT", cluster},
                              {"ODD.BIN", 3 * cluster + 7},
                              {"SUB/DEEP/INNER.BIN", 20000},
                              {"SUB/NOTE.TXT", 700}};
    sh("mmd -i " + drive() + " ::/SUB ::/SUB/DEEP");
    for (const ToolFile& f : files) {
        const std::string local = dir + "/local.bin";
        std::ofstream(local, std::ios::binary) << pattern(f);
        sh("mcopy -i " + drive() + " " + shell_quote(local) + " " +
           shell_quote(std::string("::/") + f.path));
    }
    const std::string filled_report = fsck();
    const std::string totals = "9 files, "; // the two directories count as files
    const size_t at = filled_report.find(totals);
    ASSERT_NE(at, std::string::npos) << filled_report;
    const uint32_t used =
        static_cast<uint32_t>(std::stoul(filled_report.substr(at + totals.size())));
    const uint32_t all = static_cast<uint32_t>(
        std::stoul(filled_report.substr(filled_report.find('/', at + totals.size()) + 1)));

    ASSERT_TRUE(ram_card_use_image(image));
    fs_mount(0, &volume);
    using Listing = std::vector<std::pair<std::string, uint32_t>>;
    EXPECT_EQ(module_listing("/"), (Listing{{"SUB", 0},
                                            {"EMPTY.BIN", 0},
                                            {"ONE.TXT", 1},
                                            {"SECTOR.DAT", 512},
                                            {"CLUSTER.DAT", cluster},
                                            {"ODD.BIN", 3 * cluster + 7}}));
    EXPECT_EQ(module_listing("/SUB"), (Listing{{"DEEP", 0}, {"NOTE.TXT", 700}}));
    EXPECT_EQ(module_listing("/sub/deep"), (Listing{{"INNER.BIN", 20000}}));
    EXPECT_EQ(volume.fat_type, c.fat_bits == 12   ? TYPE_FAT12
                               : c.fat_bits == 16 ? TYPE_FAT16
                                                  : TYPE_FAT32);
    for (const ToolFile& f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_TRUE(module_contents(f.path, f.size) == pattern(f));
    }
    uint32_t free_clusters = 0;
    Volume* mounted = nullptr;
    volume.free_clusters = FREE_UNKNOWN; // counted from the FAT
    ASSERT_EQ(fs_getfree("", &free_clusters, &mounted), FR_OK);
    EXPECT_EQ(free_clusters, all - used);
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatInteropTest,
    ::testing::Values(InteropCase{"Fat12Smallest", 2000, 1, 512, 1, 12},
                      InteropCase{"Fat12TableEraseBlock32", 16384, 0, 4096, 32, 12},
                      InteropCase{"Fat12Largest", 130734, 1, 16384, 1, 12},
                      InteropCase{"Fat16Smallest", 4138, 1, 512, 1, 16},
                      InteropCase{"Fat16TableEraseBlock8192", 131072, 0, 2048, 8192, 16},
                      InteropCase{"Fat16Worked", 3970048, 0, 32768, 8192, 16},
                      InteropCase{"Fat16EraseBlock128", 400000, 1, 8192, 128, 16},
                      InteropCase{"Fat32Smallest", 66076, 1, 512, 1, 32},
                      InteropCase{"Fat32TableEraseBlock8192", 1048576, 0, 4096, 8192, 32},
                      InteropCase{"Fat32Worked", 7744512, 0, 4096, 8192, 32},
                      InteropCase{"Fat32Clusters1024", 600000, 1, 1024, 64, 32},
                      InteropCase{"Fat32Clusters32768", 4300000, 1, 32768, 128, 32}),
    [](const ::testing::TestParamInfo<InteropCase>& info) { return std::string(info.param.name); });

} // namespace
