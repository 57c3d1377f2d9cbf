// FAT entries through the monitor on volumes made by mkfs.fat: a FAT12 entry whose two bytes lie
// in two FAT sectors is never left half written (a second fi, a power cut, the end of input), so
// it never links a file into another's clusters; a FAT32 entry with only its reserved top bits
// set counts as free.
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/cut_workload.h"
#include "tests/support/fat_check.h"
#include "tests/system/volume_fixture.h"

namespace {

// A ends at cluster 682, whose entry straddles FAT sectors 1 and 2; Z lies at 4011, the value
// the even rule tears 682's link to 683 into (0xF00 | 0xAB) when only sector 1 reaches the card.
const std::string PREPARE = "fi\nfo 0x0A A.BIN\nfw 348672 0x41\nfc\n"
                            "fo 0x0A F.BIN\nfw 1703936 0x46\nfc\n"
                            "fo 0x0A Z.BIN\nfw 3000 0x5A\nfc\nfu F.BIN\n";
const std::string APPEND = "fo 0x03 A.BIN\nfe 348672\nfw 2000 0x42\n";
const std::vector<uint8_t> Z(3000, 0x5A);

class FatEntryTest : public VolumeTest {
  protected:
    // Nothing beyond what an interrupted append may leave (lost clusters, a torn end), and Z.BIN
    // intact.
    void expect_only_append_damage() {
        std::string fsck_output;
        fsck(&fsck_output);
        for (const std::string& damage :
             cut_damage(fat_check_file(image, layout.volume_start), fsck_output, nullptr)) {
            ADD_FAILURE() << damage << "\n" << fsck_output;
        }
        EXPECT_TRUE(get("Z.BIN") == Z);
    }

    void write_le32(uint64_t offset, uint32_t value) {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        const char bytes[4] = {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
        f.write(bytes, 4);
    }
};

TEST_F(FatEntryTest, AppendAbandonedByASecondFiLeavesOtherFilesAlone) {
    make_volume(12, 2048, 1);
    Transcript t =
        run(PREPARE + APPEND +
            "fi\nfu A.BIN\nfo 0x0A NEW.BIN\nfw 0xFFFFFFFE 0x4E\nfc\nfo 1 Z.BIN\nfd 16\nfc\n");
    ASSERT_EQ(t.status, 0) << t.output;
    EXPECT_FALSE(std::regex_search(t.output, std::regex("rc=[1-9]"))) << t.output;
    EXPECT_NE(t.output.find(dump_text(Z.data(), 16, 0)), std::string::npos) << t.output;
    expect_only_append_damage();
}

TEST_F(FatEntryTest, CutWhileAppendingAtAStraddlingEndLeavesOtherFilesAlone) {
    make_volume(12, 2048, 1);
    ASSERT_EQ(run(PREPARE).status, 0);
    const std::string base = directory + "/base.img";
    const std::string stats = directory + "/stats.json";
    sh("cp --sparse=always " + shell_quote(image) + " " + shell_quote(base));
    const std::string session = "fi\n" + APPEND + "fc\n";
    ASSERT_EQ(run(session, {"--stats", stats}).status, 0);
    const std::vector<uint8_t> text = file_bytes(stats);
    std::smatch m;
    const std::string json(text.begin(), text.end());
    ASSERT_TRUE(std::regex_search(json, m, std::regex("\"sectors_written\": (\\d+)")));
    const int total = std::stoi(m[1]);
    ASSERT_GT(total, 4);
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("cut after write " + std::to_string(n) + " of " + std::to_string(total));
        sh("cp --sparse=always " + shell_quote(base) + " " + shell_quote(image));
        Transcript t = run(session, {"--fault", "vanish-after-writes:" + std::to_string(n)});
        ASSERT_EQ(t.status, 0) << t.output;
        expect_only_append_damage();
        // A later append to A.BIN on the healthy card never writes into Z.BIN.
        t = run(session + "fo 0x03 A.BIN\nfe 350000\nfw 3000 0x43\nfc\n");
        ASSERT_EQ(t.status, 0) << t.output;
        EXPECT_FALSE(std::regex_search(t.output, std::regex("rc=[1-9]"))) << t.output;
        expect_only_append_damage();
    }
}

// The monitor's own FAT12 format with a file left open at the end of input: the entries of the
// clusters it took are whole, only lost clusters remain.
TEST_F(FatEntryTest, FileLeftOpenAtEndOfInputLeavesNoHalfEntry) {
    blank_card(2000);
    Transcript t = run("fi\nfm 1 512\nY\nfo 0x0A X.BIN\nfw 200000 0x41\n", {}, "sdsc");
    ASSERT_EQ(t.status, 0) << t.output;
    read_geometry();
    ASSERT_EQ(layout.fat_bits, 12);
    std::string fsck_output;
    fsck(&fsck_output);
    const FatCheckReport report = fat_check_file(image, layout.volume_start);
    for (const std::string& damage : cut_damage(report, fsck_output, nullptr)) {
        ADD_FAILURE() << damage << "\n" << fsck_output;
    }
    EXPECT_EQ(fsck_output.find("out of range"), std::string::npos) << fsck_output;
    EXPECT_TRUE(report.reserved_ends.empty());
}

// The top four bits of a FAT32 entry are reserved: the free count agrees with the allocator and
// with fsck.fat.
TEST_F(FatEntryTest, Fat32EntryWithOnlyReservedBitsCountsAsFree) {
    make_volume(32, 65536, 1);
    const uint64_t fsinfo = uint64_t{layout.volume_start + 1} * 512; // mkfs.fat's FSInfo sector
    write_le32(fsinfo + 488, 0xFFFFFFFF);
    for (uint32_t copy = 0; copy < layout.fat_count; ++copy) {
        write_le32(uint64_t{layout.fat_start + copy * layout.fat_sectors} * 512 + 100 * 4,
                   0x10000000);
    }
    std::string fsck_output;
    fsck(&fsck_output);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(fsck_output, m, std::regex(R"(: \d+ files, (\d+)/(\d+) clusters)")))
        << fsck_output;
    const uint64_t free_clusters = std::stoull(m[2]) - std::stoull(m[1]);

    Transcript t = run("fi\nfl\n");
    ASSERT_TRUE(std::regex_search(t.output, m, std::regex(R"((\d+) bytes free)"))) << t.output;
    EXPECT_EQ(std::stoull(m[1]), free_clusters * 512) << t.output;

    t = run("fi\nfo 0x0A A.BIN\nfw 60000 0x41\nfc\n");
    ASSERT_EQ(t.status, 0) << t.output;
    EXPECT_TRUE(fsck(&fsck_output)) << fsck_output;
    EXPECT_EQ(fsck_output.find("Free cluster summary wrong"), std::string::npos) << fsck_output;
}

} // namespace
