// Files written through the module on volumes that mkfs.fat made and mtools filled, read back by
// mtools and checked by fsck.fat; and files that mtools wrote, read back through the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "filesystem/ombrel.h"
#include "tests/filesystem/fake_clock.h"
#include "tests/support/host_tools.h"
#include "tests/support/ram_card.h"
#include "tests/support/tool_fixture.h"

namespace {

std::vector<uint8_t> bytes_of(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 7u;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

struct FileScenario {
    const char* name;
    int fat_bits;
    uint32_t size_kib;
    int cluster_sectors;
    int fats;
};

void PrintTo(const FileScenario& s, std::ostream* out) {
    *out << s.name;
}

// What a file should hold when the tools read it back.
struct Expected {
    std::vector<uint8_t> bytes;
    LocalTime stamp; // of the last sync; 2-second resolution
    std::string attributes = "A";
};

class FileInteropTest : public ToolFixture<::testing::TestWithParam<FileScenario>> {
  protected:
    FileInteropTest()
        : ToolFixture("tavrek-files", {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mattrib", "mdir"}) {
    }

    Volume volume{};
    uint32_t cluster_bytes = 0;

    void SetUp() override {
        ToolFixture::SetUp();
        if (!ready()) {
            return;
        }
        const FileScenario& s = GetParam();
        cluster_bytes = static_cast<uint32_t>(s.cluster_sectors) * 512;
        sh("mkfs.fat -C -n TAVREK -F " + std::to_string(s.fat_bits) + " -s " +
           std::to_string(s.cluster_sectors) + " -f " + std::to_string(s.fats) + " " +
           shell_quote(image) + " " + std::to_string(s.size_kib) + " >/dev/null");
    }

    std::string local(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static std::vector<uint8_t> read_local(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void tool_copy_in(const std::vector<uint8_t>& bytes, const std::string& target) {
        sh("mcopy -i " + drive + " " + shell_quote(local("in.bin", bytes)) + " " +
           shell_quote("::" + target));
    }

    // The file as mtools reads it, and its modification time (seconds since 1970, UTC).
    std::vector<uint8_t> tool_copy_out(const std::string& source, long* mtime = nullptr) {
        const std::string out = dir + "/out.bin";
        std::remove(out.c_str());
        bool ok = false;
        const std::string report = capture("mcopy -n -m -i " + drive + " " +
                                               shell_quote("::" + source) + " " + shell_quote(out),
                                           &ok);
        EXPECT_TRUE(ok) << source << "\n" << report;
        if (mtime != nullptr) {
            *mtime = std::stol(capture("stat -c %Y " + shell_quote(out)));
        }
        return read_local(out);
    }

    std::string tool_attributes(const std::string& path) {
        const std::string line = capture("mattrib -i " + drive + " " + shell_quote("::" + path));
        const size_t at = line.find("::/");
        std::string letters;
        for (size_t i = 0; i < at && i < line.size(); ++i) {
            if (line[i] != ' ') {
                letters += line[i];
            }
        }
        return letters;
    }

    void fsck_clean() {
        bool ok = false;
        const std::string report = capture("fsck.fat -n " + shell_quote(image), &ok);
        EXPECT_TRUE(ok) << report;
    }

    // What mtools puts on the fresh volume: long and short names, a directory with many entries.
    void tool_fill() {
        sh("mmd -i " + drive + " ::/SUB ::/SUB/DEEP ::/" + shell_quote("Long Directory"));
        tool_copy_in(bytes_of(5000, 1), "/SUB/DATA.BIN");
        tool_copy_in(bytes_of(3 * cluster_bytes + 7, 2), "/Long File Name.text");
        tool_copy_in(bytes_of(100, 3), "/Long Directory/inner file.bin");
        for (int i = 0; i < 20; ++i) {
            tool_copy_in(bytes_of(10 + i, 10 + i), "/SUB/DEEP/tool file " + std::to_string(i));
        }
        sh("mattrib -i " + drive + " +h ::/SUB/DATA.BIN");
    }

    void open_card() {
        ASSERT_TRUE(ram_card_use_image(image));
        ram_card_set_initialised(true);
        fs_mount(0, &volume);
    }

    // Writes `bytes` into `path` in pieces of `piece` through the module and closes it.
    void module_write(const std::string& path, uint8_t mode, const std::vector<uint8_t>& bytes,
                      uint32_t piece, uint32_t seek_to = 0) {
        SCOPED_TRACE(path);
        FileObject file{};
        ASSERT_EQ(file_open(&file, path.c_str(), mode), FR_OK);
        if (seek_to != 0) {
            ASSERT_EQ(file_seek(&file, seek_to), FR_OK);
            ASSERT_EQ(file.fptr, seek_to);
        }
        for (uint32_t at = 0; at < bytes.size(); at += piece) {
            const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(bytes.size()) - at);
            uint32_t written = 0;
            ASSERT_EQ(file_write(&file, bytes.data() + at, n, &written), FR_OK);
            ASSERT_EQ(written, n);
        }
        ASSERT_EQ(file_close(&file), FR_OK);
    }

    std::vector<uint8_t> module_read(const std::string& path, uint32_t piece) {
        SCOPED_TRACE(path);
        FileObject file{};
        std::vector<uint8_t> bytes;
        EXPECT_EQ(file_open(&file, path.c_str(), MODE_READ), FR_OK);
        if (file.volume == nullptr) {
            return bytes;
        }
        bytes.resize(file.file_size);
        for (uint32_t at = 0; at < bytes.size(); at += piece) {
            const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(bytes.size()) - at);
            uint32_t got = 0;
            EXPECT_EQ(file_read(&file, bytes.data() + at, n, &got), FR_OK);
            EXPECT_EQ(got, n);
        }
        EXPECT_EQ(file_close(&file), FR_OK);
        return bytes;
    }

    static long epoch(const LocalTime& t) {
        std::tm tm{};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second / 2 * 2;
        return static_cast<long>(timegm(&tm));
    }
};

// The module creates, overwrites, appends to, stretches and fills files (also in directories
// that must grow); mtools then reads back names, sizes, attributes, times and bytes, and
// fsck.fat finds nothing to fix, the FAT32 free count included.
TEST_P(FileInteropTest, FilesWrittenByTheModuleReadBackThroughTheTools) {
    tool_fill();
    open_card();
    std::map<std::string, Expected> expected;
    uint8_t second = 0;
    auto stamp = [&]() {
        const LocalTime t{2024, 2, 29, 12, 34, second};
        second = static_cast<uint8_t>((second + 3) % 60);
        fake_clock_set(t);
        return t;
    };
    const uint8_t create = MODE_WRITE | MODE_CREATE_ALWAYS;
    struct NewFile {
        const char* path;
        uint32_t size;
        uint32_t piece;
    };
    const uint32_t c = cluster_bytes;
    const NewFile files[] = {
        {"/EMPTY.TXT", 0, 1},         {"/ONE.BIN", 1, 1},
        {"/SECTOR.BIN", 512, 512},    {"/CLUSTER.BIN", c, 100},
        {"/ODD.BIN", c + 1, 7000},    {"/SUB/BIG.BIN", 70000, 3000},
        {"/SUB/WHOLE.BIN", 4 * c, c}, {"/LONGDI~1/MOD.DAT", 2 * c - 1, 513},
    };
    for (const NewFile& f : files) {
        const std::vector<uint8_t> bytes = bytes_of(f.size, f.size + 99);
        const LocalTime t = stamp();
        module_write(f.path, create, bytes, f.piece);
        expected[f.path] = {bytes, t};
    }
    // Enough new entries that the mtools directory grows by clusters.
    for (int i = 0; i < 40; ++i) {
        const std::string path = "/SUB/DEEP/M" + std::to_string(i) + ".TXT";
        const std::vector<uint8_t> bytes = bytes_of(static_cast<uint32_t>(i * 37), i);
        const LocalTime t = stamp();
        module_write(path, create, bytes, 50);
        expected[path] = {bytes, t};
    }
    {
        // Overwriting the long-named file by its short name keeps its long name usable.
        const std::vector<uint8_t> bytes = bytes_of(c + 300, 77);
        const LocalTime t = stamp();
        module_write("/LONGFI~1.TEX", create, bytes, 1000);
        expected["/Long File Name.text"] = {bytes, t};
    }
    {
        // Appending to a file of mtools, from its end in the middle of a sector.
        std::vector<uint8_t> bytes = bytes_of(5000, 1);
        const std::vector<uint8_t> more = bytes_of(3000, 5);
        const LocalTime t = stamp();
        module_write("/SUB/DATA.BIN", MODE_WRITE | MODE_OPEN_ALWAYS, more, 999, 5000);
        bytes.insert(bytes.end(), more.begin(), more.end());
        expected["/SUB/DATA.BIN"] = {bytes, t, "AH"}; // a sync adds the archive bit only
    }
    {
        // Stretched by a seek, then written at the end.
        const LocalTime t = stamp();
        module_write("/STRETCH.BIN", create, {'e', 'n', 'd'}, 3, 3 * c + 100);
        expected["/STRETCH.BIN"] = {{}, t};
    }
    {
        // Overwriting the middle of a file keeps its size.
        std::vector<uint8_t> bytes = expected["/SUB/BIG.BIN"].bytes;
        const std::vector<uint8_t> patch = bytes_of(1500, 6);
        const LocalTime t = stamp();
        module_write("/SUB/BIG.BIN", MODE_WRITE, patch, 1500, 20000);
        std::copy(patch.begin(), patch.end(), bytes.begin() + 20000);
        expected["/SUB/BIG.BIN"] = {bytes, t};
    }
    ram_card_close();

    fsck_clean();
    for (const auto& [path, want] : expected) {
        SCOPED_TRACE(path);
        long mtime = 0;
        const std::vector<uint8_t> back = tool_copy_out(path, &mtime);
        if (path == "/STRETCH.BIN") {
            ASSERT_EQ(back.size(), 3 * c + 103);
            EXPECT_EQ(std::string(back.end() - 3, back.end()), "end");
        } else {
            EXPECT_EQ(back, want.bytes);
        }
        EXPECT_EQ(mtime, epoch(want.stamp));
        EXPECT_EQ(tool_attributes(path), want.attributes);
    }
    // Names as the tools list them: the module's own 8.3 names, and the long names kept.
    const std::string root = capture("mdir -b -i " + drive + " ::/");
    for (const char* name : {"EMPTY.TXT", "ONE.BIN", "SECTOR.BIN", "CLUSTER.BIN", "ODD.BIN",
                             "STRETCH.BIN", "Long File Name.text", "Long Directory"}) {
        EXPECT_NE(root.find(std::string("::/") + name), std::string::npos) << name << "\n" << root;
    }
    const std::string deep = capture("mdir -b -i " + drive + " ::/SUB/DEEP");
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(deep.find("tool file " + std::to_string(i)), std::string::npos) << i;
    }
}

// Files of every size around the sector and cluster boundaries, written by mtools (long names
// too), read back exactly through the module in pieces that do and do not align.
TEST_P(FileInteropTest, FilesWrittenByTheToolsReadBackThroughTheModule) {
    const uint32_t c = cluster_bytes;
    const uint32_t sizes[] = {0, 1, 511, 512, 513, c - 1, c, c + 1, 3 * c + 7, 100000};
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    sh("mmd -i " + drive + " ::/DIR");
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::vector<uint8_t> bytes = bytes_of(sizes[i], static_cast<uint32_t>(i + 40));
        const std::string short_path = "/DIR/F" + std::to_string(i) + ".BIN";
        tool_copy_in(bytes, short_path);
        files.emplace_back(short_path, bytes);
    }
    tool_copy_in(bytes_of(2 * c + 3, 90), "/a long name of a file.data");
    open_card();
    files.emplace_back("/ALONGN~1.DAT", bytes_of(2 * c + 3, 90));
    for (const auto& [path, bytes] : files) {
        for (uint32_t piece : {100u, 512u, 4096u, 1000000u}) {
            SCOPED_TRACE(path + " in pieces of " + std::to_string(piece));
            EXPECT_EQ(module_read(path, piece), bytes);
        }
    }
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Mkfs, FileInteropTest,
                         ::testing::Values(FileScenario{"Fat12TwoFats", 12, 1024, 1, 2},
                                           FileScenario{"Fat12OneFat", 12, 2048, 4, 1},
                                           FileScenario{"Fat16TwoFats", 16, 16384, 2, 2},
                                           FileScenario{"Fat16OneFat", 16, 32768, 8, 1},
                                           FileScenario{"Fat32TwoFats", 32, 40960, 1, 2},
                                           FileScenario{"Fat32OneFat", 32, 300000, 8, 1}),
                         [](const ::testing::TestParamInfo<FileScenario>& info) {
                             return info.param.name;
                         });

} // namespace
