// Volumes that dosfstools and mtools made, read by the module and compared with what mtools and
// fsck.fat report about them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "filesystem/fat_layout.h"
#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "filesystem/path.h"
#include "tests/support/host_tools.h"
#include "tests/support/ram_card.h"
#include "tests/support/tool_fixture.h"

namespace {

// One row of the parameter table at the end of the suite. `name` becomes part of the gtest test
// name, so it has to be unique and made of letters and digits only.
struct Scenario {
    const char* name;
    int fat_bits;
    uint32_t size_kib; // of the volume
    int cluster_sectors;
    int partition; // 0: volume at sector 0; 1: entry by sfdisk; 2: entry written here
    bool vfat;     // also long names (otherwise MTOOLS_NO_VFAT for every copy)
};

// gtest finds this overload by argument-dependent lookup; without it a failing case would be
// reported as a dump of the bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* out) {
    *out << s.name;
}

constexpr uint32_t PARTITION_START = 2048;

// One item as mtools shows it.
struct ToolItem {
    std::string short_name; // with the case bits applied, as "NAME.EXT"
    std::string shown;      // long name when there is one, else short_name
    bool directory;
    uint32_t size;
    int year, month, day, hour, minute;
    std::string attributes; // letters of mattrib among A, S, H, R
};

// `drive` gets the volume's offset when the image is partitioned.
class InteropTest : public ToolFixture<::testing::TestWithParam<Scenario>> {
  protected:
    InteropTest()
        : ToolFixture("tavrek-interop", {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mattrib", "mdir",
                                         "mdel", "sfdisk"}) {}

    // Handed to fs_mount by the tests. It is a member and not a local of a helper, because the
    // mounted state has to last for the whole test body.
    Volume volume{};

    // Makes the image in one of three ways and leaves `drive` as the quoted argument that the
    // later mtools commands put after -i. It has to run before fill() and tool_listing().
    void make_volume(const Scenario& s) {
        const std::string type = " -F " + std::to_string(s.fat_bits);
        const std::string cluster = " -s " + std::to_string(s.cluster_sectors);
        if (s.partition == 0) {
            // With -C mkfs.fat creates the image file itself, with the size given in KiB, so no
            // truncate is needed on this path.
            sh("mkfs.fat -C -n TAVREK" + type + cluster + " " + shell_quote(image) + " " +
               std::to_string(s.size_kib) + " >/dev/null");
            drive = shell_quote(image);
            return;
        }
        // Halving the start turns sectors into KiB: for a volume of 32768 KiB the image gets (1024
        // + 32768) * 1024 = 34603008 bytes. The 64-bit operand keeps the product from wrapping for
        // images of 4 GiB and more.
        const uint64_t bytes = (PARTITION_START / 2 + uint64_t{s.size_kib}) * 1024;
        sh("truncate -s " + std::to_string(bytes) + " " + shell_quote(image));
        // Partition type in the hexadecimal form that sfdisk reads: 0c for FAT32 with LBA, 06 for
        // FAT16, 01 for FAT12.
        const char* id = s.fat_bits == 32 ? "0c" : s.fat_bits == 16 ? "06" : "01";
        if (s.partition == 1) {
            sh("printf 'start=" + std::to_string(PARTITION_START) + ", type=" + id +
               "\\n' | sfdisk -q " + shell_quote(image));
        } else {
            write_partition_entry(s);
        }
        // The size is passed explicitly so that the volume is as long as its partition. -h stores
        // the partition's start as the hidden sector count in the boot sector.
        sh("mkfs.fat -n TAVREK" + type + cluster + " --offset " + std::to_string(PARTITION_START) +
           " -h " + std::to_string(PARTITION_START) + " " + shell_quote(image) + " " +
           std::to_string(s.size_kib) + " >/dev/null");
        // mtools takes a byte offset after "@@": 2048 * 512 gives "@@1048576". The whole argument
        // is quoted here, so users of `drive` must not quote it again.
        drive = shell_quote(image + "@@" + std::to_string(PARTITION_START * 512));
    }

    // A master boot record with one entry, written without any partitioning tool.
    void write_partition_entry(const Scenario& s) {
        // Zeroed first, so the boot code is blank and the other three partition entries read as
        // empty.
        uint8_t mbr[512] = {};
        // The partition table of a master boot record starts at byte 446; the first 16-byte entry
        // has its type at offset 4, its start sector at 8 and its sector count at 12.
        uint8_t* entry = mbr + 446;
        entry[4] = s.fat_bits == 32 ? 0x0C : 0x06;
        const uint32_t start = PARTITION_START;
        // Two sectors of 512 bytes per KiB: 32768 KiB become 65536 sectors.
        const uint32_t sectors = s.size_kib * 2;
        // Copies the integers in host byte order, which is the little-endian order of the table
        // only on a little-endian host.
        std::memcpy(entry + 8, &start, 4);
        std::memcpy(entry + 12, &sectors, 4);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        // Opening for both input and output keeps the existing contents and length; output alone
        // would cut the image to nothing. The file must exist already, which the truncate in
        // make_volume sees to.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.write(reinterpret_cast<const char*>(mbr), sizeof(mbr));
        ASSERT_TRUE(file.good());
    }

    // A local file of `size` bytes whose modification time is `stamp` (UTC).
    std::string local_file(const std::string& name, size_t size, const std::string& stamp) {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i) {
            // The letters repeat every 26 bytes, so a file of 28 bytes ends in "ab".
            out.put(static_cast<char>('a' + i % 26));
        }
        // Closed before touch runs, since flushing buffered data afterwards would move the
        // modification time again.
        out.close();
        std::system(("touch -d " + shell_quote(stamp) + " " + shell_quote(path)).c_str());
        return path;
    }

    // -m makes mcopy carry over the local modification time, which is what the date and time
    // checks in compare_tree depend on. The variable assignment in front applies to this one
    // command.
    void copy(const std::string& local, const std::string& target, bool short_only) {
        sh(std::string(short_only ? "MTOOLS_NO_VFAT=1 " : "") + "mcopy -m -i " + drive + " " +
           shell_quote(local) + " " + shell_quote("::" + target));
    }

    // Builds the tree that compare_tree later counts. Directories come first because mcopy needs
    // its targets, and attributes and the deletion come after the copies they act on.
    void fill(const Scenario& s) {
        sh("mmd -i " + drive + " ::/SUB ::/SUB/DEEP ::/SUB/DEEP/DEEPER ::/EMPTY");
        // The stamps include the first day a FAT date can hold and a leap day. The sizes include
        // an empty file, exactly one sector, and 5000 bytes, which are nine sectors and 392 bytes
        // of a tenth.
        const std::string zero = local_file("zero.bin", 0, "1980-01-01 00:00:00");
        const std::string one = local_file("one.txt", 1, "1999-12-31 23:58:58");
        const std::string sector = local_file("sector.dat", 512, "2038-01-19 03:14:06");
        const std::string odd = local_file("odd.bin", 5000, "2024-02-29 12:34:56");
        const std::string gone = local_file("gone.txt", 10, "2010-06-15 08:00:00");
        copy(zero, "/ZERO.BIN", true);
        copy(one, "/README.TXT", true);
        copy(sector, "/MAKEFILE", true);
        copy(odd, "/SUB/DATA.BIN", true);
        copy(one, "/SUB/A.B", true);
        copy(gone, "/SUB/GONE.TXT", true);
        copy(sector, "/SUB/DEEP/DEEPER/LAST.DAT", true);
        // A long name here has 18 characters and takes two long-name entries plus the short one.
        // With ".", ".." and DEEPER that makes 123 entries or 3936 bytes, so on a volume with
        // one-sector clusters the directory runs over eight clusters.
        for (int i = 0; i < 40; ++i) {
            char name[32];
            if (s.vfat) {
                std::snprintf(name, sizeof(name), "/SUB/DEEP/file number %02d.txt", i);
            } else {
                std::snprintf(name, sizeof(name), "/SUB/DEEP/F%02d.TXT", i);
            }
            // Even numbers get the 5000-byte file and odd numbers the 1-byte file, so neighbouring
            // entries differ in size and date.
            copy(i % 2 ? one : odd, name, !s.vfat);
        }
        // Besides names too long for 8.3, these cover names where only the case matters: all
        // lower, mixed within a part, and upper body with lower extension.
        if (s.vfat) {
            sh("mmd -i " + drive + " " + shell_quote("::/Long Directory Name"));
            copy(odd, "/Long File Name.text", false);
            copy(one, "/lower.txt", false);
            copy(one, "/MiXed.Txt", false);
            copy(one, "/SUB/UPPER.txt", false);
            copy(sector, "/Long Directory Name/inner.bin", false);
        }
        sh("mattrib -i " + drive + " +r ::/README.TXT");
        sh("mattrib -i " + drive + " +h +s ::/MAKEFILE");
        sh("mattrib -i " + drive + " -a ::/SUB/A.B");
        sh("mattrib -i " + drive + " +h ::/EMPTY");
        // Deleted after the last copy, so that no later file takes the freed slot and the listing
        // of /SUB has to step over it.
        sh("mdel -i " + drive + " ::/SUB/GONE.TXT");
    }

    // mdir and mattrib of one directory, in directory order.
    std::vector<ToolItem> tool_listing(const std::string& path) {
        const std::string target = shell_quote("::/" + path);
        bool ok = false;
        // -a also lists hidden items; without it EMPTY and MAKEFILE would be absent from the
        // tool's side.
        const std::string listing = capture("mdir -a -i " + drive + " " + target, &ok);
        EXPECT_TRUE(ok) << listing;
        // Groups 1 and 2 are the padded body and extension, 3 the size or <DIR>, 4 to 8 the date
        // and time down to the minute, and 9 the long name, which may be empty. Headers and totals
        // do not match and are passed over.
        static const std::regex line(R"(^(.{8}) (.{3}) +(<DIR>|[0-9]+) +([0-9]{4})-([0-9]{2})-)"
                                     R"(([0-9]{2}) +([0-9]{1,2}):([0-9]{2}) *(.*)$)");
        std::vector<ToolItem> items;
        size_t start = 0;
        while (start < listing.size()) {
            size_t end = listing.find('\n', start);
            if (end == std::string::npos) {
                end = listing.size();
            }
            const std::string text = listing.substr(start, end - start);
            start = end + 1;
            std::smatch m;
            if (!std::regex_match(text, m, line)) {
                continue;
            }
            auto trim = [](std::string v) {
                while (!v.empty() && v.back() == ' ') {
                    v.pop_back();
                }
                return v;
            };
            ToolItem item{};
            const std::string base = trim(m[1]);
            const std::string ext = trim(m[2]);
            // The comparison expects the module's listing to hold no dot entries, so they must not
            // count on this side either.
            if (base == "." || base == "..") {
                continue;
            }
            item.short_name = ext.empty() ? base : base + "." + ext;
            item.directory = m[3] == "<DIR>";
            item.size = item.directory ? 0 : static_cast<uint32_t>(std::stoul(m[3]));
            item.year = std::stoi(m[4]);
            item.month = std::stoi(m[5]);
            item.day = std::stoi(m[6]);
            item.hour = std::stoi(m[7]);
            item.minute = std::stoi(m[8]);
            const std::string long_name = trim(m[9]);
            // Later serves as the key for joining these items with the output of mattrib.
            item.shown = long_name.empty() ? item.short_name : long_name;
            items.push_back(item);
        }
        // The star is inside the quotes, so mtools expands it within the image and the shell
        // leaves it alone.
        const std::string attributes = capture(
            "mattrib -i " + drive + " " + shell_quote("::/" + path + (path.empty() ? "*" : "/*")));
        std::map<std::string, std::string> letters;
        start = 0;
        while (start < attributes.size()) {
            size_t end = attributes.find('\n', start);
            if (end == std::string::npos) {
                end = attributes.size();
            }
            const std::string text = attributes.substr(start, end - start);
            start = end + 1;
            const size_t at = text.find("::/");
            if (at == std::string::npos) {
                continue;
            }
            // Everything in front of "::/" is the column of flags. Only its spaces are dropped, so
            // the letters keep the order in which mattrib prints them.
            const std::string flags = text.substr(0, at);
            std::string name = text.substr(text.rfind('/') + 1);
            std::string kept;
            for (char c : flags) {
                if (c != ' ') {
                    kept += c;
                }
            }
            letters[name] = kept;
        }
        for (ToolItem& item : items) {
            // A name that mattrib did not print gets an empty string here, which then has to equal
            // the letters from the module.
            item.attributes = letters[item.shown];
        }
        return items;
    }

    // Returns the entries in the order dir_read gives them, up to the entry with an empty name
    // that marks the end. It returns a value, so gtest's ASSERT macros cannot be used and errors
    // are recorded with EXPECT.
    std::vector<FileInfo> module_listing(const std::string& path) {
        std::vector<FileInfo> items;
        DirObject object{};
        const FsResult opened = dir_open(&object, path.c_str());
        EXPECT_EQ(opened, FR_OK) << path;
        if (opened != FR_OK) {
            return items;
        }
        for (;;) {
            FileInfo info{};
            const FsResult read = dir_read(&object, &info);
            EXPECT_EQ(read, FR_OK) << path;
            // The limit on the count ends a listing that never reaches its end mark; the size
            // check in compare_tree then fails.
            if (read != FR_OK || info.name[0] == 0 || items.size() > 1000) {
                break;
            }
            items.push_back(info);
        }
        return items;
    }

    // Compares one directory and descends into its subdirectories; counts what it saw.
    void compare_tree(const std::string& path, int* directories, int* files) {
        SCOPED_TRACE("directory /" + path);
        // The root is counted too, which is why the expected totals are one above the number of
        // directories that fill() creates.
        ++*directories;
        const std::vector<FileInfo> ours = module_listing(path);
        const std::vector<ToolItem> theirs = tool_listing(path);
        // Guards the indexing below. Both lists are in directory order, so items are paired by
        // position and not looked up by name.
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            const FileInfo& a = ours[i];
            const ToolItem& b = theirs[i];
            SCOPED_TRACE(b.shown);
            EXPECT_EQ(std::string(a.name), b.short_name);
            EXPECT_EQ((a.attributes & ATTR_DIRECTORY) != 0, b.directory);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(mattrib_letters(a.attributes), b.attributes);
            EXPECT_EQ(fat_date_year(a.date), static_cast<uint32_t>(b.year));
            EXPECT_EQ(fat_date_month(a.date), static_cast<uint32_t>(b.month));
            EXPECT_EQ(fat_date_day(a.date), static_cast<uint32_t>(b.day));
            EXPECT_EQ(fat_time_hour(a.time), static_cast<uint32_t>(b.hour));
            EXPECT_EQ(fat_time_minute(a.time), static_cast<uint32_t>(b.minute));

            const std::string child = path.empty() ? a.name : path + "/" + a.name;
            walk_both_cases(child, a);
            if (a.attributes & ATTR_DIRECTORY) {
                compare_tree(child, directories, files);
            } else {
                ++*files;
            }
        }
    }

    // The path walks to the same entry whatever the case of its letters.
    void walk_both_cases(const std::string& path, const FileInfo& item) {
        std::string lower = path;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + 32);
            }
        }
        // The third spelling puts the drive in front, so the prefix is covered for each entry of
        // the tree.
        for (const std::string& spelling : {path, lower, "0:/" + path}) {
            SCOPED_TRACE(spelling);
            const char* rest = spelling.c_str();
            Volume* mounted = nullptr;
            // Takes the address of `rest`, and the walk below then starts from wherever the call
            // leaves that pointer, not from the start of the spelling.
            ASSERT_EQ(fs_ensure_mounted(&rest, &mounted, 0), FR_OK);
            DirObject object{};
            object.volume = mounted;
            ShortName name{};
            uint8_t* entry = nullptr;
            ASSERT_EQ(dir_walk_path(&object, &name, rest, &entry), FR_OK);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry[DIR_ATTRIBUTES], item.attributes);
            uint32_t size;
            std::memcpy(&size, entry + DIR_SIZE, 4);
            EXPECT_EQ(size, item.size);
        }
    }

    // Free clusters as fsck.fat counts them (on a copy of the partition when there is one).
    uint32_t fsck_free_clusters(const Scenario& s) {
        std::string target = image;
        if (s.partition != 0) {
            // fsck.fat is given a file that begins with the boot sector, so the partition is cut
            // out first; skip counts blocks of bs, here 2048 sectors.
            target = dir + "/partition.img";
            sh("dd if=" + shell_quote(image) + " of=" + shell_quote(target) +
               " bs=512 skip=" + std::to_string(PARTITION_START) + " status=none");
        }
        const std::string report = capture("fsck.fat -n -v " + shell_quote(target));
        std::smatch m;
        static const std::regex totals(R"(([0-9]+) files, ([0-9]+)/([0-9]+) clusters)");
        EXPECT_TRUE(std::regex_search(report, m, totals)) << report;
        // The report gives used and total clusters: "51 files, 300/2000 clusters" would yield
        // 1700.
        return static_cast<uint32_t>(std::stoul(m[3]) - std::stoul(m[2]));
    }
};

TEST_P(InteropTest, ListingsAndFreeSpaceMatchTheTools) {
    const Scenario& s = GetParam();
    make_volume(s);
    fill(s);
    ASSERT_TRUE(ram_card_use_image(image));
    fs_mount(0, &volume);

    int directories = 0;
    int files = 0;
    compare_tree("", &directories, &files);
    // Root, SUB, DEEP, DEEPER and EMPTY make five, and the long-named directory is the sixth.
    EXPECT_EQ(directories, s.vfat ? 6 : 5);
    // Six single files survive the deletion and DEEP holds 40 more, which gives 46; the block for
    // long names adds five.
    EXPECT_EQ(files, s.vfat ? 51 : 46);

    uint32_t free_clusters = 0;
    Volume* mounted = nullptr;
    ASSERT_EQ(fs_getfree("", &free_clusters, &mounted), FR_OK);
    EXPECT_EQ(mounted->fat_type, s.fat_bits == 12   ? TYPE_FAT12
                                 : s.fat_bits == 16 ? TYPE_FAT16
                                                    : TYPE_FAT32);
    EXPECT_EQ(mounted->cluster_size, s.cluster_sectors);
    if (s.partition != 0) {
        uint8_t boot[512];
        ASSERT_TRUE(ram_card_peek(PARTITION_START, boot));
        // Bytes 14 and 15 of the boot sector hold the count of reserved sectors, low byte first,
        // and the first FAT follows them. With 32 reserved sectors the FAT would start at 2048 +
        // 32 = 2080.
        EXPECT_EQ(mounted->fat_start, PARTITION_START + (boot[14] | boot[15] << 8));
    }
    const uint32_t expected_free = fsck_free_clusters(s);
    EXPECT_EQ(free_clusters, expected_free);
    // Counted from the FAT too, not only taken from FSInfo.
    mounted->free_clusters = FREE_UNKNOWN;
    ASSERT_EQ(fs_getfree("", &free_clusters, &mounted), FR_OK);
    EXPECT_EQ(free_clusters, expected_free);

    EXPECT_EQ(ram_card_counters().write_calls, 0u); // reading never writes
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
}

// Size and cluster size have to suit the FAT width, since the type follows from the cluster count:
// 1024 KiB in one-sector clusters is at most 2048 clusters, below the FAT12 limit of 4085, while
// 300000 KiB in eight-sector clusters is about 75000, above the 65525 that FAT32 needs.
INSTANTIATE_TEST_SUITE_P(
    Mkfs, InteropTest,
    ::testing::Values(Scenario{"Fat12OneSector", 12, 1024, 1, 0, true},
                      Scenario{"Fat12FourSectors", 12, 2048, 4, 0, false},
                      Scenario{"Fat16TwoSectors", 16, 16384, 2, 0, true},
                      Scenario{"Fat16EightSectorsPartitioned", 16, 32768, 8, 2, true},
                      Scenario{"Fat32OneSector", 32, 40960, 1, 0, true},
                      Scenario{"Fat32EightShortNames", 32, 300000, 8, 0, false},
                      Scenario{"Fat32Partitioned", 32, 65536, 1, 1, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// A directory of mtools whose second cluster holds live files: a FAT read that fails once while
// the claim steps from the first cluster to the second must not clear the second.
class PassingErrorInteropTest : public InteropTest {};

TEST_F(PassingErrorInteropTest, ClaimAfterFailedStepKeepsTheDirectoryIntact) {
    sh("mkfs.fat -C -F 16 -s 1 " + shell_quote(image) + " 20000 >/dev/null");
    drive = shell_quote(image);
    sh("mmd -i " + drive + " ::/SUB");
    const std::string data = local_file("data.bin", 100, "2020-01-01 00:00:00");
    // With "." and ".." the directory holds 20 entries. A one-sector cluster has room for 16, so
    // F14 to F17 lie in the second cluster.
    for (int i = 0; i < 18; ++i) {
        copy(data, "/SUB/F" + std::to_string(i) + ".TXT", true);
    }
    ASSERT_TRUE(ram_card_use_image(image));
    fs_mount(0, &volume);
    const char* path = "SUB/NEW.TXT";
    Volume* mounted = nullptr;
    ASSERT_EQ(fs_ensure_mounted(&path, &mounted, 1), FR_OK);
    DirObject dir{};
    dir.volume = mounted;
    ShortName name{};
    uint8_t* entry = nullptr;
    // The failed lookup is wanted: it leaves `dir` at the end of the directory, which is the state
    // the claim starts from.
    ASSERT_EQ(dir_walk_path(&dir, &name, path, &entry), FR_NO_FILE);
    const uint32_t first = dir.start_cluster;
    ASSERT_NE(dir.current_cluster, first); // the walk ended in the second cluster
    // A FAT16 sector holds 256 links of two bytes, so this is the sector with the link from the
    // first cluster to the second.
    ram_card_fail_sector_read_once(mounted->fat_start + first / 256);
    ram_card_clear_counters();
    EXPECT_EQ(dir_claim_entry(&dir, &entry), FR_RW_ERROR);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    // The card is closed before fsck.fat and mdir examine the image file.
    ram_card_close();
    bool ok = false;
    const std::string report = capture("fsck.fat -n " + shell_quote(image), &ok);
    EXPECT_TRUE(ok) << report;
    const std::string listing = capture("MTOOLS_NO_VFAT=1 mdir -b -i " + drive + " ::/SUB");
    for (int i = 0; i < 18; ++i) {
        // The extension in the search text keeps "F1.TXT" from being found inside "F11.TXT".
        EXPECT_NE(listing.find("F" + std::to_string(i) + ".TXT"), std::string::npos) << i;
    }
}

} // namespace
