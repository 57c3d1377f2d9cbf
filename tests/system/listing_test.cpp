// fl and fs on volumes that mkfs.fat made and mtools filled, on each FAT type.
#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

// The figures of one "fl" listing: the counts and totals it prints.
struct Listing {
    unsigned files = 0;
    unsigned long long bytes = 0;
    unsigned folders = 0;
    unsigned long long free_bytes = 0;
    bool found = false;
};

Listing parse_listing(const std::string& text) {
    static const std::regex totals(
        R"(\n? *(\d+) File\(s\), *(\d+) bytes total\n *(\d+) Dir\(s\), *(\d+) bytes free\n)");
    std::smatch m;
    Listing l;
    if (std::regex_search(text, m, totals)) {
        l.files = unsigned(std::stoul(m[1]));
        l.bytes = std::stoull(m[2]);
        l.folders = unsigned(std::stoul(m[3]));
        l.free_bytes = std::stoull(m[4]);
        l.found = true;
    }
    return l;
}

// mdir's free byte count, its thousands separators removed.
unsigned long long mdir_free_bytes(const std::string& listing) {
    static const std::regex free_line(R"(([\d ]+) bytes free)");
    std::smatch m;
    if (!std::regex_search(listing, m, free_line)) {
        return ~0ull;
    }
    std::string digits;
    for (char c : m[1].str()) {
        if (c != ' ') {
            digits += c;
        }
    }
    return std::stoull(digits);
}

class EachFatType : public VolumeTest, public ::testing::WithParamInterface<FatCase> {
  protected:
    // A tree of three levels: files of several sizes, an empty folder, a nested one.
    void fill() {
        make_directory("SUB");
        make_directory("EMPTY");
        make_directory("SUB/DEEP");
        sh("touch -d '2007-09-09 14:30:59' " + shell_quote(directory + "/stamp"));
        put("F1.BIN", pattern(1234, 1));
        put("SUB/A.TXT", pattern(10, 2));
        put("SUB/DEEP/B.DAT", pattern(70000, 3));
        put("SUB/DEEP/C", {});
        std::string local = directory + "/stamped.txt";
        sh("head -c 40 /dev/zero > " + shell_quote(local) + " && touch -d '2007-09-09 14:30:59' " +
           shell_quote(local));
        sh("mcopy -m -i " + drive() + " " + shell_quote(local) + " ::STAMPED.TXT");
        sh("mattrib -i " + drive() + " +r +h +s ::STAMPED.TXT");
    }
};

TEST_P(EachFatType, ListingShowsItemsTotalsAndTheFreeSpaceMtoolsSees) {
    const FatCase& c = GetParam();
    make_volume(c.fat_bits, c.kib, c.cluster_sectors);
    fill();
    Transcript t = run("fi\nfl\nfl /SUB/DEEP\nfl EMPTY\nfl F1.BIN\nfl NOPE\n");
    ASSERT_EQ(t.status, 0) << t.output;
    const std::string item = R"([D-][R-][H-][S-][A-] \d{4}/\d\d/\d\d \d\d:\d\d +)";
    std::regex root_listing(">rc=0 FR_OK\n>" + std::string("D---- [^\n]+ 0  SUB\n") +
                            "D---- [^\n]+ 0  EMPTY\n" + item + "1234  F1.BIN\n" +
                            "-RHSA 2007/09/09 14:30        40  STAMPED.TXT\n" +
                            "   2 File\\(s\\),      1274 bytes total\n   2 Dir\\(s\\), +\\d+ "
                            "bytes free\n>");
    EXPECT_TRUE(std::regex_search(t.output, root_listing)) << t.output;
    // A subdirectory lists neither "." nor "..".
    std::regex deep_listing(">" + item + "70000  B\\.DAT\n" + item + "0  C\n" +
                            "   2 File\\(s\\),     70000 bytes total\n   0 Dir\\(s\\), ");
    EXPECT_TRUE(std::regex_search(t.output, deep_listing)) << t.output;
    EXPECT_NE(t.output.find(">   0 File(s),         0 bytes total\n   0 Dir(s), "),
              std::string::npos);
    // A file is no directory, and a missing name is missing: the result line alone.
    EXPECT_TRUE(t.output.ends_with(" bytes free\n>rc=2 FR_NO_FILE\n>rc=2 FR_NO_FILE\n>\n"))
        << t.output;
    Listing root = parse_listing(t.output);
    ASSERT_TRUE(root.found);
    EXPECT_EQ(root.free_bytes, mdir_free_bytes(list("/")));
}

TEST_P(EachFatType, TreeCountEqualsTheSumOfTheListings) {
    const FatCase& c = GetParam();
    make_volume(c.fat_bits, c.kib, c.cluster_sectors);
    fill();
    const char* folders[] = {"", "SUB", "SUB/DEEP", "EMPTY"};
    std::string input = "fi\n";
    for (const char* f : folders) {
        input += std::string("fl ") + f + "\n";
    }
    input += "fs\nfs /\nfs 0:/\nfs SUB\n";
    Transcript t = run(input);
    ASSERT_EQ(t.status, 0) << t.output;
    // Each listing ends at its free bytes line; the first one opens the output.
    Listing sum;
    size_t at = 0;
    for (size_t k = 0; k < std::size(folders); ++k) {
        size_t end = t.output.find(" bytes free\n", at);
        ASSERT_NE(end, std::string::npos) << t.output;
        Listing l = parse_listing(t.output.substr(at, end + 12 - at));
        ASSERT_TRUE(l.found) << t.output.substr(at, end + 12 - at);
        sum.files += l.files;
        sum.bytes += l.bytes;
        sum.folders += l.folders;
        sum.free_bytes = l.free_bytes;
        at = end + 12;
    }
    EXPECT_EQ(sum.files, 5u);
    EXPECT_EQ(sum.bytes, 71284u);
    EXPECT_EQ(sum.folders, 3u);

    Geometry g = layout;
    char report[512];
    std::snprintf(report, sizeof report,
                  "FAT type = %d\nBytes/Cluster = %u\nNumber of FATs = %u\nRoot DIR entries = %u\n"
                  "Sectors/FAT = %u\nNumber of clusters = %u\nFAT start (lba) = %u\n"
                  "DIR start (lba,clustor) = %u\nData start (lba) = %u\n\n",
                  g.fat_bits == 12   ? 1
                  : g.fat_bits == 16 ? 2
                                     : 3,
                  g.cluster_size * 512, g.fat_count, g.root_entries, g.fat_sectors, g.clusters,
                  g.fat_start, g.fat_bits == 32 ? g.root_cluster : g.root_start, g.data_start);
    char totals[256];
    std::snprintf(totals, sizeof totals,
                  "%u files, %llu bytes.\n%u folders.\n%u KB total disk space.\n"
                  "%llu KB available.\n",
                  sum.files, sum.bytes, sum.folders, g.clusters * g.cluster_size / 2,
                  sum.free_bytes / 1024);
    // fs, fs / and fs 0:/ all count the whole tree.
    std::string whole = std::string(">") + report + totals;
    std::string below_sub = std::string(">") + report + "3 files, 70010 bytes.\n1 folders.\n" +
                            std::to_string(g.clusters * g.cluster_size / 2) +
                            " KB total disk space.\n" + std::to_string(sum.free_bytes / 1024) +
                            " KB available.\n";
    EXPECT_TRUE(t.output.substr(at).starts_with(whole + whole + whole + below_sub + ">\n"))
        << t.output.substr(at);
}

INSTANTIATE_TEST_SUITE_P(Volumes, EachFatType, ::testing::ValuesIn(fat_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class ListingCommands : public VolumeTest {};

TEST_F(ListingCommands, MissingPathShowsTheVolumeReportThenTheResult) {
    make_volume(16, 8192, 2);
    Transcript t = run("fi\nfs NOPE\nfs F1/X\nfl 1:\nfs 1:\n");
    ASSERT_EQ(t.status, 0);
    size_t first = t.output.find("Data start (lba) = ");
    ASSERT_NE(first, std::string::npos) << t.output;
    EXPECT_EQ(t.output.substr(t.output.find("\n\n", first) + 2, 17), "rc=2 FR_NO_FILE\n>");
    EXPECT_TRUE(t.output.ends_with("\n\nrc=3 FR_NO_PATH\n>rc=5 FR_INVALID_DRIVE\n>rc=5 "
                                   "FR_INVALID_DRIVE\n>\n"))
        << t.output;
}

TEST_F(ListingCommands, OneSectorClustersGiveHalfTheClusterCountInKilobytes) {
    make_volume(12, 2048, 1);
    Transcript t = run("fi\nfs\n");
    std::string clusters = std::to_string(layout.clusters);
    EXPECT_NE(t.output.find("\nNumber of clusters = " + clusters + "\n"), std::string::npos)
        << t.output;
    EXPECT_NE(t.output.find("\n" + std::to_string(layout.clusters / 2) + " KB total disk space.\n"),
              std::string::npos)
        << t.output;
}

// The tree walk builds its paths in the 120-byte line: a path that fits is walked, one that
// would not fit ends the walk with FR_INVALID_NAME before anything is written past the line.
TEST_F(ListingCommands, TreeWalkStaysInsideTheLine) {
    make_volume(16, 8192, 2);
    // 13 levels of 8-letter names: "/AAAAAAAA" thirteen times is 117 characters.
    std::string path;
    for (int level = 0; level < 14; ++level) {
        path += "/" + std::string(8, char('A' + level));
        make_directory(path);
    }
    put(path + "/END.TXT", pattern(5, 4));
    // "fs" leaves 118 bytes of the line behind the path: 117 characters and the NUL fit, and so
    // the 13th level is walked; the 14th would need 127 bytes.
    std::string level13 = path.substr(0, 13 * 9);
    Transcript t = run("fi\nfs\n");
    ASSERT_EQ(t.status, 0);
    EXPECT_TRUE(t.output.ends_with("\n\nrc=4 FR_INVALID_NAME\n>\n")) << t.output;
    // With one level fewer the whole tree fits and is counted.
    make_volume(16, 8192, 2);
    for (int level = 0; level < 13; ++level) {
        make_directory(level13.substr(0, size_t(level + 1) * 9));
    }
    put(level13 + "/END.TXT", pattern(5, 4));
    t = run("fi\nfs\n");
    EXPECT_NE(t.output.find("\n\n1 files, 5 bytes.\n13 folders.\n"), std::string::npos) << t.output;
}

// The room check at its edge. "fs" leaves 118 bytes behind the path's start, and the walk
// needs the path, "/" unless the path already ends in one, the name and the NUL. Blanks before
// the path (the module skips them) set its length: with 104 of them, "/LONGNAME.EXT" and the
// NUL fill the 118 bytes exactly and the folder is walked; one blank more and it does not fit.
TEST_F(ListingCommands, TreeWalkRoomEndsExactlyAtTheLine) {
    make_volume(16, 8192, 2);
    make_directory("/LONGNAME.EXT");
    put("/LONGNAME.EXT/IN.TXT", pattern(5, 4));
    // The same edge for a path that ends in "/", which adds no separator of its own.
    const struct {
        std::string path;
        bool fits;
    } cases[] = {
        {std::string(104, ' '), true},
        {std::string(105, ' '), false},
        {std::string(104, ' ') + "/", true},
        {std::string(105, ' ') + "/", false},
    };
    for (const auto& c : cases) {
        Transcript t = run("fi\nfs" + c.path + "\n");
        ASSERT_EQ(t.status, 0);
        const std::string tail =
            c.fits ? "\n\n1 files, 5 bytes.\n1 folders.\n" : "\n\nrc=4 FR_INVALID_NAME\n>\n";
        EXPECT_NE(t.output.find(tail), std::string::npos) << c.path.size() << ": " << t.output;
    }
}

} // namespace

namespace {

// Byte totals and free bytes beyond 32 bits print whole.
TEST_F(ListingCommands, TotalsAbove4GiBPrintWhole) {
    // A 6 GiB FAT32 volume (sparse), and two root entries of 3 GiB each written straight into
    // the root directory: the sizes are what the listing adds up.
    make_volume(32, 6u << 20, 8);
    put("A.BIN", pattern(10, 1));
    put("B.BIN", pattern(10, 2));
    {
        // Boot record, FATs and the root cluster lie in the first 16 MiB.
        std::vector<uint8_t> bytes = image_head(16u << 20);
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        for (const char* name : {"A       BIN", "B       BIN"}) {
            std::vector<uint8_t> entry = root_entry(bytes, name);
            ASSERT_EQ(entry.size(), 32u) << name;
            // Find the entry's place again and give it a size of 3 GiB.
            auto at = std::search(bytes.begin() + std::streamoff(layout.root_start) * 512,
                                  bytes.end(), entry.begin(), entry.end());
            ASSERT_NE(at, bytes.end());
            const uint8_t size[4] = {0x00, 0x00, 0x00, 0xC0};
            file.seekp(std::streamoff(at - bytes.begin()) + 28);
            file.write(reinterpret_cast<const char*>(size), 4);
        }
    }
    Transcript t = run("fi\nfl\nfs\n");
    ASSERT_EQ(t.status, 0);
    EXPECT_NE(t.output.find("\n   2 File(s),6442450944 bytes total\n   0 Dir(s), "),
              std::string::npos)
        << t.output;
    EXPECT_NE(t.output.find("\n\n2 files, 6442450944 bytes.\n0 folders.\n"), std::string::npos)
        << t.output;
    // The free space of a 6 GiB volume is above 4 GiB as well.
    size_t free_at = t.output.find(" Dir(s), ");
    ASSERT_NE(free_at, std::string::npos);
    EXPECT_GT(std::stoull(t.output.substr(free_at + 9)), 0xFFFFFFFFull) << t.output;
}

} // namespace
