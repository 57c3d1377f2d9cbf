// Removing, making, re-attributing and renaming on volumes that mkfs.fat made and mtools filled
// with long names: afterwards fsck.fat finds nothing to fix and mtools shows exactly the tree the
// operations should have left.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "filesystem/ombrel.h"
#include "tests/support/host_tools.h"
#include "tests/support/ram_card.h"
#include "tests/support/tool_fixture.h"

namespace {

// Trailing spaces only. mdir pads the 8 and 3 character name columns, so a name without an
// extension leaves a blank second column that must become empty.
std::string trim(std::string v) {
    while (!v.empty() && v.back() == ' ') {
        v.pop_back();
    }
    return v;
}

struct Geometry {
    const char* name;
    int fat_bits;
    uint32_t size_kib;
    int cluster_sectors;
    int fat_count;
};

void PrintTo(const Geometry& g, std::ostream* out) {
    *out << g.name;
}

// What one path should look like to mtools afterwards: a directory or a file, its attribute
// letters (of A, S, H, R), and for files the bytes.
struct Expected {
    bool directory;
    // Kept in the order A, S, H, R because the comparison is by string: archive plus read-only is
    // "AR".
    std::string attributes;
    std::string content;
};

// `tree` is the model. The mtools helpers change the image and `tree` together, while a module
// call that changes the volume must be mirrored in `tree` by hand; tool_tree() then reads the real
// image for comparison.
class NamespaceInteropTest : public ToolFixture<::testing::TestWithParam<Geometry>> {
  protected:
    NamespaceInteropTest()
        : ToolFixture("tavrek-names", {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mattrib", "mdir"}) {
    }

    Volume volume{};
    std::map<std::string, Expected> tree; // path below the root as mtools shows it

    // mmd creates no missing parents, so a parent must be made first. `attributes` is recorded as
    // the expectation, not set on the image.
    void make_dir(const std::string& path, const std::string& attributes = "") {
        sh("mmd -i " + drive + " " + shell_quote("::/" + path));
        tree[path] = {true, attributes, ""};
    }

    void copy_in(const std::string& path, size_t size, bool short_only = false) {
        const std::string local = dir + "/local.bin";
        std::string content;
        for (size_t i = 0; i < size; ++i) {
            // Steps of 7 run through all 26 letters before repeating, and the path length shifts
            // the start: lower.txt has 9 characters, so its bytes begin J, Q, X, E.
            content += static_cast<char>('A' + (i * 7 + path.size()) % 26);
        }
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before mcopy reads it.
        std::ofstream(local, std::ios::binary) << content;
        sh(std::string(short_only ? "MTOOLS_NO_VFAT=1 " : "") + "mcopy -i " + drive + " " +
           shell_quote(local) + " " + shell_quote("::/" + path));
        tree[path] = {false, "A", content};
    }

    // The short name of every item of a directory, keyed by the name mtools shows.
    std::map<std::string, std::string> short_names(const std::string& path) {
        std::map<std::string, std::string> names;
        const std::string listing =
            capture("mdir -a -i " + drive + " " + shell_quote("::/" + path));
        // Groups 1 and 2 are the fixed-width short name, group 4 the long name, empty when there
        // is none. Header and total lines do not match and are skipped. A row with README~1, TXT
        // and Readme File.txt maps "Readme File.txt" to "README~1.TXT".
        static const std::regex line(R"(^(.{8}) (.{3}) +(<DIR>|[0-9]+) +[0-9]{4}-[0-9]{2}-)"
                                     R"([0-9]{2} +[0-9]{1,2}:[0-9]{2} *(.*)$)");
        for (const std::string& text : lines_of(listing)) {
            std::smatch m;
            if (!std::regex_match(text, m, line)) {
                continue;
            }
            const std::string base = trim(m[1]);
            const std::string ext = trim(m[2]);
            const std::string short_name = ext.empty() ? base : base + "." + ext;
            const std::string long_name = trim(m[4]);
            names[long_name.empty() ? short_name : long_name] = short_name;
        }
        return names;
    }

    // Renames in the expected tree: `from` and everything below it.
    void move_expected(const std::string& from, const std::string& to) {
        // Moved entries wait in a second map so that the loop cannot meet a new key and move it
        // again. The added "/" keeps "keep" from matching a sibling such as "keeper".
        std::map<std::string, Expected> moved;
        for (auto it = tree.begin(); it != tree.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                // Moving "keep/inner dir" to "INNER" turns "keep/inner dir/deep file.bin" into
                // "INNER/deep file.bin"; for `from` itself the tail is empty.
                moved[to + it->first.substr(from.size())] = it->second;
                it = tree.erase(it);
            } else {
                ++it;
            }
        }
        // insert() leaves an existing key alone, so the target must not be in `tree` already.
        tree.insert(moved.begin(), moved.end());
    }

    static std::string letters(const std::string& flags) {
        std::string out;
        for (char c : std::string("ASHR")) {
            if (flags.find(c) != std::string::npos) {
                out += c;
            }
        }
        return out;
    }

    // The whole tree as mtools reads it, with attributes and file contents.
    std::map<std::string, Expected> tool_tree() {
        std::map<std::string, Expected> seen;
        bool ok = false;
        const std::string bare = capture("mdir -/ -a -b -i " + drive + " ::/", &ok);
        EXPECT_TRUE(ok) << bare;
        for (std::string text : lines_of(bare)) {
            if (text.rfind("::/", 0) != 0) {
                continue;
            }
            text = text.substr(3);
            if (text.empty()) {
                continue; // the root itself
            }
            const bool directory = !text.empty() && text.back() == '/';
            if (directory) {
                text.pop_back();
            }
            seen[text] = {directory, "", ""};
        }
        const std::string attributes = capture("mattrib -/ -i " + drive + " ::/");
        for (const std::string& text : lines_of(attributes)) {
            const size_t at = text.find("::/");
            if (at == std::string::npos) {
                continue;
            }
            const std::string path = text.substr(at + 3);
            auto it = seen.find(path);
            if (it != seen.end()) {
                // The scan stops before the path: SHORT.TXT would otherwise contribute S, H and R
                // from its own name.
                it->second.attributes = letters(text.substr(0, at));
            }
        }
        for (auto& [path, item] : seen) {
            if (!item.directory) {
                item.content = capture("mtype -i " + drive + " " + shell_quote("::/" + path));
            }
        }
        return seen;
    }

    // Free clusters as fsck.fat counts them; *clean tells whether it found nothing to fix.
    uint32_t fsck(bool* clean, std::string* report) {
        *report = capture("fsck.fat -n -v " + shell_quote(image), clean);
        std::smatch m;
        static const std::regex totals(R"(([0-9]+) files, ([0-9]+)/([0-9]+) clusters)");
        EXPECT_TRUE(std::regex_search(*report, m, totals)) << *report;
        // The report gives used/total, so "300/2000 clusters" means 1700 free. With -n the image
        // stays unchanged.
        return static_cast<uint32_t>(std::stoul(m[3]) - std::stoul(m[2]));
    }

    void fill() {
        make_dir("Long Directory Name");
        make_dir("Empty Long Dir");
        make_dir("keep");
        make_dir("keep/inner dir");
        // Sizes run from 0, a file without any cluster, to 29 * 97 = 2813 bytes. Each 35-character
        // name takes three long-name entries and a short one, so the 30 files need 3840 bytes of
        // directory, more than one cluster in every geometry used here.
        for (int i = 0; i < 30; ++i) {
            char name[80];
            std::snprintf(name, sizeof(name),
                          "Long Directory Name/file number %02d with a long tail.txt", i);
            copy_in(name, static_cast<size_t>(i) * 97);
        }
        copy_in("Readme File.txt", 1500);
        copy_in("lower.txt", 20);
        copy_in("SHORT.TXT", 512, true);
        copy_in("keep/KEEP.TXT", 3);
        copy_in("keep/inner dir/deep file.bin", 5000);
        sh("mattrib -i " + drive + " +r ::/lower.txt");
        tree["lower.txt"].attributes = "AR";
    }
};

// The image changes hands twice: the tools build and check it, the module works on it between
// ram_card_use_image() and ram_card_close(), then the tools read it again. Damage found before the
// workload stops the test, so it cannot be blamed on the module.
TEST_P(NamespaceInteropTest, WorkloadLeavesAVolumeTheToolsAgreeWith) {
    const Geometry& g = GetParam();
    sh("mkfs.fat -C -F " + std::to_string(g.fat_bits) + " -s " + std::to_string(g.cluster_sectors) +
       " -f " + std::to_string(g.fat_count) + " " + shell_quote(image) + " " +
       std::to_string(g.size_kib) + " >/dev/null");
    fill();
    bool clean = false;
    std::string report;
    fsck(&clean, &report);
    ASSERT_TRUE(clean) << "before the workload:\n" << report;

    // Taken before the module opens the image; the calls below address long-named items by these
    // short names.
    const auto in_long = short_names("Long Directory Name");
    const auto in_root = short_names("");
    const auto in_keep = short_names("keep");
    auto short_of = [](const std::map<std::string, std::string>& names, const std::string& n) {
        const auto it = names.find(n);
        EXPECT_NE(it, names.end()) << n;
        return it == names.end() ? std::string("?") : it->second;
    };

    ASSERT_TRUE(ram_card_use_image(image));
    fs_mount(0, &volume);
    const std::string long_dir = short_of(in_root, "Long Directory Name");
    for (int i = 0; i < 30; ++i) {
        char name[80];
        std::snprintf(name, sizeof(name), "file number %02d with a long tail.txt", i);
        const std::string from = long_dir + "/" + short_of(in_long, name);
        const std::string shown = std::string("Long Directory Name/") + name;
        char target[40];
        // The 15 even numbers are deleted, 8 (1, 5, ... 29) are renamed in place and 7 (3, 7, ...
        // 27) move to keep, so freed entries lie between live ones.
        if (i % 2 == 0) {
            ASSERT_EQ(fs_unlink(from.c_str()), FR_OK) << from;
            tree.erase(shown);
        } else if (i % 4 == 1) {
            std::snprintf(target, sizeof(target), "REN%02d.TXT", i);
            ASSERT_EQ(fs_rename(from.c_str(), (long_dir + "/" + target).c_str()), FR_OK);
            move_expected(shown, std::string("Long Directory Name/") + target);
        } else {
            std::snprintf(target, sizeof(target), "MOVED%02d.txt", i);
            ASSERT_EQ(fs_rename(from.c_str(), (std::string("KEEP/") + target).c_str()), FR_OK);
            move_expected(shown, std::string("keep/") + target);
        }
    }
    EXPECT_EQ(fs_unlink(short_of(in_root, "Empty Long Dir").c_str()), FR_OK);
    tree.erase("Empty Long Dir");
    // KEEP still holds files and lower.txt is read-only, so both removals must be refused and
    // `tree` stays as it is.
    EXPECT_EQ(fs_unlink("KEEP"), FR_DENIED);
    EXPECT_EQ(fs_unlink("LOWER.TXT"), FR_DENIED);
    // Value 0 under the mask ATTR_READ_ONLY clears that bit alone, after which the same unlink
    // succeeds.
    ASSERT_EQ(fs_chmod("lower.txt", 0, ATTR_READ_ONLY), FR_OK);
    EXPECT_EQ(fs_unlink("LOWER.TXT"), FR_OK);
    tree.erase("lower.txt");

    ASSERT_EQ(fs_rename(short_of(in_root, "Readme File.txt").c_str(), "KEEP/README.TXT"), FR_OK);
    move_expected("Readme File.txt", "keep/README.TXT");
    // Directories change parent: ".." must follow, to the root and below it.
    ASSERT_EQ(fs_rename(("keep/" + short_of(in_keep, "inner dir")).c_str(), "INNER"), FR_OK);
    move_expected("keep/inner dir", "INNER");
    ASSERT_EQ(fs_rename(long_dir.c_str(), "keep/LONGDIR"), FR_OK);
    move_expected("Long Directory Name", "keep/LONGDIR");
    // LONGDIR now lies inside KEEP, so this would put a directory below itself and cut it off from
    // the root. The call after it aims at a name already taken.
    EXPECT_EQ(fs_rename("KEEP", "KEEP/LONGDIR/X"), FR_DENIED);
    EXPECT_EQ(fs_rename("KEEP/README.TXT", "INNER"), FR_EXIST);

    ASSERT_EQ(fs_mkdir("NEWDIR"), FR_OK);
    ASSERT_EQ(fs_mkdir("NEWDIR/A"), FR_OK);
    // The lower-case path finds the existing NEWDIR/A; b alone is new and is shown in lower case,
    // hence the mixed key in `tree`.
    ASSERT_EQ(fs_mkdir("newdir/a/b"), FR_OK);
    tree["NEWDIR"] = {true, "", ""};
    tree["NEWDIR/A"] = {true, "", ""};
    tree["NEWDIR/A/b"] = {true, "", ""};
    // Enough to make NEWDIR grow by a few clusters.
    for (int i = 0; i < 40; ++i) {
        // With ".", ".." and A these make 43 entries of 32 bytes, 1376 in all: three clusters when
        // a cluster is 512 bytes.
        const std::string path = "NEWDIR/D" + std::to_string(i);
        ASSERT_EQ(fs_mkdir(path.c_str()), FR_OK) << path;
        tree[path] = {true, "", ""};
    }
    EXPECT_EQ(fs_unlink("NEWDIR/A"), FR_DENIED);
    ASSERT_EQ(fs_unlink("NEWDIR/D7"), FR_OK);
    tree.erase("NEWDIR/D7");
    ASSERT_EQ(fs_rename("NEWDIR/A/B", "INNER/B"), FR_OK);
    move_expected("NEWDIR/A/b", "INNER/B"); // the new name is upper case
    ASSERT_EQ(fs_unlink("NEWDIR/A"), FR_OK);
    tree.erase("NEWDIR/A");

    // The second argument holds the new bits, the third selects which bits change: mask 0xFF also
    // clears archive here, while NEWDIR below just gains hidden.
    ASSERT_EQ(fs_chmod("SHORT.TXT", ATTR_HIDDEN | ATTR_SYSTEM, 0xFF), FR_OK);
    tree["SHORT.TXT"].attributes = "SH";
    ASSERT_EQ(fs_chmod("NEWDIR", ATTR_HIDDEN, ATTR_HIDDEN), FR_OK);
    tree["NEWDIR"].attributes = "H";
    ASSERT_EQ(fs_chmod("KEEP/KEEP.TXT", ATTR_READ_ONLY, ATTR_READ_ONLY | ATTR_ARCHIVE), FR_OK);
    tree["keep/KEEP.TXT"].attributes = "R";

    uint32_t module_free = 0;
    Volume* mounted = nullptr;
    // Asked while still mounted, to be compared with the count fsck.fat derives on its own from
    // the FAT.
    ASSERT_EQ(fs_getfree("", &module_free, &mounted), FR_OK);
    EXPECT_EQ(ram_card_counters().out_of_range, 0u);
    fs_mount(0, nullptr);
    ram_card_close();

    const uint32_t fsck_free = fsck(&clean, &report);
    EXPECT_TRUE(clean) << report;
    EXPECT_EQ(module_free, fsck_free);

    const auto seen = tool_tree();
    std::string missing;
    std::string unexpected;
    for (const auto& item : tree) {
        if (seen.count(item.first) == 0) {
            missing += " '" + item.first + "'";
        }
    }
    for (const auto& item : seen) {
        if (tree.count(item.first) == 0) {
            unexpected += " '" + item.first + "'";
        }
    }
    EXPECT_EQ(missing, "");
    EXPECT_EQ(unexpected, "");
    for (const auto& [path, want] : tree) {
        SCOPED_TRACE(path);
        const auto found = seen.find(path);
        if (found == seen.end()) {
            continue;
        }
        const Expected& got = found->second;
        EXPECT_EQ(got.directory, want.directory);
        EXPECT_EQ(got.attributes, want.attributes);
        // EXPECT_TRUE rather than EXPECT_EQ keeps thousands of content bytes out of the failure
        // message.
        EXPECT_TRUE(got.content == want.content) << got.content.size() << " bytes";
    }
}

// Cluster counts must fit the FAT type: FAT12 stays below 4085 and FAT32 needs at least 65525.
// Fat32TwoFats divides 81920 KiB into 1 KiB clusters, a little under 81920 once the FATs are taken
// off.
INSTANTIATE_TEST_SUITE_P(Mkfs, NamespaceInteropTest,
                         ::testing::Values(Geometry{"Fat12OneFat", 12, 1024, 1, 1},
                                           Geometry{"Fat12TwoFats", 12, 2048, 4, 2},
                                           Geometry{"Fat16OneFat", 16, 16384, 2, 1},
                                           Geometry{"Fat16TwoFats", 16, 20480, 1, 2},
                                           Geometry{"Fat32OneFat", 32, 40960, 1, 1},
                                           Geometry{"Fat32TwoFats", 32, 81920, 2, 2}),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                             return info.param.name;
                         });

} // namespace
