// The file commands as whole transcripts through tavrek-sim, on each FAT type: what they print,
// where their loops stop, and what lands on the volume as mtools and fsck.fat see it.
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

class FileCommands : public VolumeTest, public ::testing::WithParamInterface<FatCase> {
  protected:
    void SetUp() override {
        VolumeTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        const FatCase& c = GetParam();
        make_volume(c.fat_bits, c.kib, c.cluster_sectors);
    }

    void expect_clean() {
        std::string report;
        EXPECT_TRUE(fsck(&report)) << report;
    }
};

TEST_P(FileCommands, ResultsBeforeFiAndStaleObjectsAfterASecondFi) {
    put("F1.BIN", pattern(40, 1));
    const std::string not_enabled = "rc=10 FR_NOT_ENABLED\n>";
    const std::string invalid = "rc=12 FR_INVALID_OBJECT\n>";
    Transcript t = run("fl\nfs\nfo 1 F1.BIN\nfk D\nfu F1.BIN\nfa 1 1 F1.BIN\nfn F1.BIN F2.BIN\n"
                       "fx F1.BIN F3.BIN\nfm 0 4096\nY\n"
                       "fc\nfd 16\nfe 0\nfr 16\nfw 16 1\n"
                       "fi\nfo 1 F1.BIN\nfd 4\nfi\nfd 4\nfe 0\nfc\nfo 1 F1.BIN\nfd 4\n");
    ASSERT_EQ(t.status, 0);
    std::vector<uint8_t> bytes = pattern(40, 1);
    EXPECT_EQ(t.output,
              BANNER + ">" + not_enabled + not_enabled + not_enabled + not_enabled + not_enabled +
                  not_enabled + not_enabled + "\nOpening \"F1.BIN\"" + not_enabled +
                  "\nThe card will be formatted. Are you sure? (Y/n)=" + not_enabled + invalid +
                  invalid + invalid + invalid + invalid + "rc=0 FR_OK\n>" + "rc=0 FR_OK\n>" +
                  dump_text(bytes.data(), 4, 0) + ">rc=0 FR_OK\n>" + invalid + invalid + invalid +
                  "rc=0 FR_OK\n>" + dump_text(bytes.data(), 4, 0) + ">\n");
    // Nothing was written, nothing created.
    EXPECT_TRUE(root_entry(image_bytes(), "F2      BIN").empty());
    EXPECT_TRUE(root_entry(image_bytes(), "F3      BIN").empty());
    EXPECT_EQ(root_entry(image_bytes(), "F1      BIN").size(), 32u);
    EXPECT_EQ(get("F1.BIN"), bytes);
}

TEST_P(FileCommands, SeekStopsAtTheEndDumpsGoInLinesOf16) {
    std::vector<uint8_t> bytes = pattern(40, 2);
    put("FORTY.BIN", bytes);
    Transcript t = run("fi\nfo 1 FORTY.BIN\nfe 100\nfd 16\nfe 0\nfd 40\nfd 16\nfe 20\nfd 100\n"
                       "fe 3\nfd 0\nfd 5\nfd 1\nfd -1\nfd\nfe\nfc\n");
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>rc=0 FR_OK\n>rc=0 FR_OK\n\nfptr = 40(0x28)>" +
                            ">rc=0 FR_OK\n\nfptr = 0(0x0)>" + dump_text(bytes.data(), 40, 0) +
                            ">>rc=0 FR_OK\n\nfptr = 20(0x14)>" +
                            dump_text(bytes.data() + 20, 20, 20) +
                            ">rc=0 FR_OK\n\nfptr = 3(0x3)>>" + dump_text(bytes.data() + 3, 5, 3) +
                            ">" + dump_text(bytes.data() + 8, 1, 8) + ">" +
                            dump_text(bytes.data() + 9, 31, 9) + ">>>rc=0 FR_OK\n>\n");
}

TEST_P(FileCommands, WriteAndCopyLandWholeOnTheVolume) {
    std::vector<uint8_t> source = pattern(10000, 3);
    put("SRC.BIN", source);
    Transcript t = run("fi\nfo 0x0A A.BIN\nfw 10000 0x41\nfw 0 5\nfc\nbd 3584\n"
                       "fx SRC.BIN COPY.BIN\nfd 16\nfo 1 COPY.BIN\nfr 9000\nfd 2000\nfr 1\n"
                       "fo 0x12 A.BIN\nfe 10000\nfw 3 0x42\nfc\n");
    ASSERT_EQ(t.status, 0);
    std::vector<uint8_t> fives(512, 5);
    EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>rc=0 FR_OK\n>>>rc=0 FR_OK\n>" +
                            dump_text(fives.data(), 512, 3584) +
                            ">\nOpening \"SRC.BIN\"\nCreating \"COPY.BIN\"\nCopying...\n"
                            "10000 bytes copied.>rc=12 FR_INVALID_OBJECT\n>rc=0 FR_OK\n>>" +
                            dump_text(source.data() + 9000, 1000, 9000) +
                            ">>rc=0 FR_OK\n>rc=0 FR_OK\n\nfptr = 10000(0x2710)>>rc=0 FR_OK\n>\n");
    std::vector<uint8_t> written(10003, 0x41);
    written[10000] = written[10001] = written[10002] = 0x42;
    EXPECT_EQ(get("A.BIN"), written);
    EXPECT_EQ(get("COPY.BIN"), source);
    expect_clean();
}

TEST_P(FileCommands, CopyFailuresCloseTheSourceAndTruncateNothing) {
    std::vector<uint8_t> source = pattern(10000, 4);
    put("SRC.BIN", source);
    put("RO.BIN", pattern(100, 5));
    sh("mattrib -i " + drive() + " +r ::RO.BIN");
    Transcript t =
        run("fi\nfx NOPE.BIN X.BIN\nfx SRC.BIN NODIR/X.BIN\nfd 1\nfx SRC.BIN RO.BIN\nfd 1\n"
            "fx SRC.BIN src.bin\nfx SRC.BIN   0:/Src.Bin\nfd 1\nfx SRC.BIN\n"
            "fx SRC.BIN SRC.BIN\n");
    ASSERT_EQ(t.status, 0);
    const std::string opening = "\nOpening \"SRC.BIN\"";
    EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>\nOpening \"NOPE.BIN\"rc=2 FR_NO_FILE\n>" +
                            opening + "\nCreating \"NODIR/X.BIN\"rc=3 FR_NO_PATH\n>" +
                            "rc=12 FR_INVALID_OBJECT\n>" + opening +
                            "\nCreating \"RO.BIN\"rc=6 FR_DENIED\n>rc=12 FR_INVALID_OBJECT\n>" +
                            opening + "\nCreating \"src.bin\"rc=6 FR_DENIED\n>" + opening +
                            "\nCreating \"0:/Src.Bin\"rc=6 FR_DENIED\n>rc=12 FR_INVALID_OBJECT\n>" +
                            ">" + opening + "\nCreating \"SRC.BIN\"rc=6 FR_DENIED\n>\n");
    EXPECT_EQ(get("SRC.BIN"), source);
    EXPECT_EQ(get("RO.BIN"), pattern(100, 5));
    EXPECT_TRUE(root_entry(image_bytes(), "X       BIN").empty());
    expect_clean();
}

TEST_P(FileCommands, FullVolumeEndsWritesAndCopiesSilently) {
    // mtools fills the volume but for three clusters.
    std::string free_text = run("fi\nfl\n").output;
    size_t at = free_text.rfind("Dir(s),");
    ASSERT_NE(at, std::string::npos) << free_text;
    const uint64_t free_bytes = std::stoull(free_text.substr(at + 7));
    const uint32_t cluster = layout.cluster_size * 512;
    const std::vector<uint8_t> source = pattern(5 * cluster, 6);
    put("FILLER", std::vector<uint8_t>(size_t(free_bytes - 8 * cluster), 0));
    put("SRC.BIN", source);
    Transcript t = run("fi\nfo 0x0A BIG.BIN\nfw " + std::to_string(5 * cluster) +
                       " 0x5A\nfc\nfx SRC.BIN COPY.BIN\nfl\n");
    ASSERT_EQ(t.status, 0);
    // What fits of fw, then nothing of the copy: no cluster is left.
    EXPECT_TRUE(t.output.starts_with(BANNER + ">rc=0 FR_OK\n>rc=0 FR_OK\n>>rc=0 FR_OK\n>"
                                              "\nOpening \"SRC.BIN\"\nCreating \"COPY.BIN\"\n"
                                              "Copying...\n0 bytes copied.>"))
        << t.output;
    EXPECT_TRUE(t.output.ends_with("Dir(s),          0 bytes free\n>\n")) << t.output;
    EXPECT_EQ(get("BIG.BIN"), std::vector<uint8_t>(3 * cluster, 0x5A));
    EXPECT_TRUE(get("COPY.BIN").empty());
    // With BIG.BIN gone, the copy takes what is free and reports just that.
    sh("mdel -i " + drive() + " ::BIG.BIN");
    t = run("fi\nfx SRC.BIN COPY.BIN\n");
    EXPECT_TRUE(
        t.output.ends_with("Copying...\n" + std::to_string(3 * cluster) + " bytes copied.>\n"))
        << t.output;
    EXPECT_EQ(get("COPY.BIN"), std::vector<uint8_t>(source.begin(), source.begin() + 3 * cluster));
    expect_clean();
}

TEST_P(FileCommands, NamesSplitAtTheFirstBlank) {
    put("A.TXT", pattern(10, 7));
    Transcript t =
        run("fi\nfn A.TXT\nfn    A.TXT   B.TXT\nfk SUB\nfn B.TXT SUB/C.TXT\nfn SUB/C.TXT \n"
            "fa 0x01 0x01 SUB/C.TXT\nfu SUB/C.TXT\nfa 0 1 SUB/C.TXT\nfa 1\nfu SUB\n"
            "fu SUB/C.TXT\nfu SUB\nfk\nfu NOPE\n");
    ASSERT_EQ(t.status, 0);
    EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>>rc=0 FR_OK\n>rc=0 FR_OK\n>rc=0 FR_OK\n>"
                                 "rc=4 FR_INVALID_NAME\n>rc=0 FR_OK\n>rc=6 FR_DENIED\n>"
                                 "rc=0 FR_OK\n>>rc=6 FR_DENIED\n>rc=0 FR_OK\n>rc=0 FR_OK\n>"
                                 "rc=7 FR_EXIST\n>rc=2 FR_NO_FILE\n>\n");
    EXPECT_TRUE(root_entry(image_bytes(), "SUB        ").empty());
    expect_clean();
}

// The open file's entry is neither removed nor moved under it: otherwise its close writes the
// chain into a freed entry, here the one fk hands out next, and the new directory would point
// at the file's data. Other files go as usual, and the open file itself once it is closed.
TEST_P(FileCommands, OpenFileIsNeitherRemovedNorMoved) {
    put("OTHER.TXT", pattern(10, 8));
    Transcript t =
        run("fi\nfo 0x0A OPEN.BIN\nfw 600 0x41\nfu OPEN.BIN\nfu open.bin\n"
            "fn OPEN.BIN MOVED.BIN\nfu OTHER.TXT\nfk NEWDIR\nfc\nfn OPEN.BIN KEPT.BIN\n");
    ASSERT_EQ(t.status, 0);
    const std::string denied = "rc=6 FR_DENIED\n>";
    const std::string ok = "rc=0 FR_OK\n>";
    EXPECT_EQ(t.output,
              BANNER + ">" + ok + ok + ">" + denied + denied + denied + ok + ok + ok + ok + "\n");
    EXPECT_EQ(get("KEPT.BIN"), std::vector<uint8_t>(600, 0x41));
    EXPECT_EQ(list("/").find("OTHER"), std::string::npos);
    EXPECT_NE(list("/").find("NEWDIR"), std::string::npos);
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Volumes, FileCommands, ::testing::ValuesIn(fat_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The card goes away while fx closes the copy (after 20 to 23 writes, on one-sector clusters):
// every byte was read and written, but the destination's chain and size never reach the card.
// The close's error follows the count, so the user is not told that the copy worked.
class CopyClose : public VolumeTest {};

TEST_F(CopyClose, FailedCloseIsReportedAfterTheCount) {
    const std::vector<uint8_t> source = pattern(10000, 13);
    for (int cut = 20; cut <= 23; ++cut) {
        make_volume(16, 8192, 1);
        put("SRC.BIN", source);
        Transcript t = run("fi\nfx SRC.BIN COPY.BIN\n",
                           {"--fault", "vanish-after-writes:" + std::to_string(cut)});
        EXPECT_EQ(t.status, 0) << cut;
        EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>\nOpening \"SRC.BIN\"\nCreating \"COPY.BIN\"\n"
                                     "Copying...\n10000 bytes copied.\nrc=8 FR_RW_ERROR\n>\n")
            << cut;
        EXPECT_EQ(get("SRC.BIN"), source) << cut;
        EXPECT_TRUE(get("COPY.BIN").empty()) << cut;
    }
}

// fm on a card whose size (CSD, CMD9) or erase block (SD status, ACMD13) cannot be read: the
// format is abandoned before anything is written, and the volume on the card stays usable.
class FormatRefused : public VolumeTest {};

TEST_F(FormatRefused, CardThatCannotBeMeasuredIsNotFormatted) {
    for (const char* refused : {"reject-cmd:9", "reject-cmd:13"}) {
        // A card that fm 1 512 formats when it can be measured.
        make_volume(32, 65536, 1);
        put("KEEP.BIN", pattern(3000, 14));
        const std::vector<uint8_t> before = image_bytes();
        Transcript t = run("fi\nfm 1 512\nY\nfo 1 KEEP.BIN\nfd 16\n", {"--fault", refused});
        EXPECT_EQ(t.status, 0) << refused;
        const std::vector<uint8_t> keep = pattern(3000, 14);
        EXPECT_EQ(t.output, BANNER +
                                ">rc=0 FR_OK\n>\nThe card will be formatted. Are you sure? "
                                "(Y/n)=rc=13 FR_MKFS_ABORTED\n>rc=0 FR_OK\n>" +
                                dump_text(keep.data(), 16, 0) + ">\n")
            << refused;
        EXPECT_TRUE(image_bytes() == before) << refused;
    }
}

} // namespace
