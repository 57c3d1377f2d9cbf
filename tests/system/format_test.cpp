// fm through tavrek-sim: the question and its answers, and volumes of each type on each card
// family that fsck.fat passes and mtools and the monitor share.
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

const std::string QUESTION = "\nThe card will be formatted. Are you sure? (Y/n)=";

struct FormatCase {
    const char* name;
    const char* type; // tavrek-sim card family
    uint32_t kib;     // card size
    unsigned rule;
    unsigned unit; // bytes per cluster
    int fat_bits;  // expected type
};

const FormatCase format_cases[] = {
    {"sdv1_fat12_rule1_4k", "sdv1", 4096, 1, 4096, 12},
    {"mmc_fat12_rule0_1k", "mmc", 2048, 0, 1024, 12},
    {"mmc_fat16_rule0_1k", "mmc", 8192, 0, 1024, 16},
    {"sdsc_fat16_rule0_2k", "sdsc", 32768, 0, 2048, 16},
    {"sdhc_fat16_rule1_32k", "sdhc", 524288, 1, 32768, 16},
    {"sdhc_fat32_rule1_512", "sdhc", 65536, 1, 512, 32},
    {"sdhc_fat32_rule0_4k", "sdhc", 307200, 0, 4096, 32},
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class EachFormat : public VolumeTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EachFormat, VolumePassesFsckAndIsSharedWithMtools) {
    const FormatCase& c = GetParam();
    blank_card(c.kib);
    std::string format =
        "fi\nfm " + std::to_string(c.rule) + " " + std::to_string(c.unit) + "\nY\n";
    Transcript t = run(format + "fl\n", {}, c.type);
    ASSERT_EQ(t.status, 0);
    ASSERT_TRUE(t.output.starts_with(BANNER + ">rc=0 FR_OK\n>" + QUESTION +
                                     "rc=0 FR_OK\n>   0 File(s),         0 bytes total\n"
                                     "   0 Dir(s), "))
        << t.output;
    Geometry g = read_geometry();
    EXPECT_EQ(g.fat_bits, c.fat_bits);
    EXPECT_EQ(g.volume_start, c.rule == 0 ? 63u : 0u);
    EXPECT_EQ(g.cluster_size * 512, c.unit);
    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;

    // mtools writes into the new volume; the monitor lists and counts what it wrote.
    make_directory("DIR");
    put("DIR/DATA.BIN", pattern(10000, 5));
    put("TOP.TXT", pattern(700, 6));
    EXPECT_TRUE(fsck(&report)) << report;
    t = run("fi\nfl\nfl DIR\nfs\n", {}, c.type);
    EXPECT_NE(t.output.find("   1 File(s),       700 bytes total\n   1 Dir(s), "),
              std::string::npos)
        << t.output;
    EXPECT_NE(t.output.find("     10000  DATA.BIN\n   1 File(s),     10000 bytes total\n"),
              std::string::npos)
        << t.output;
    EXPECT_NE(t.output.find("\n\n2 files, 10700 bytes.\n1 folders.\n"), std::string::npos)
        << t.output;

    // The monitor reads back what mtools wrote and writes what mtools reads back.
    std::vector<uint8_t> data = pattern(10000, 5);
    t = run("fi\nfo 1 DIR/DATA.BIN\nfd 10000\nfx DIR/DATA.BIN COPY.BIN\nfo 0x0A DIR/W.BIN\n"
            "fw 5000 0x33\nfc\n",
            {}, c.type);
    EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>rc=0 FR_OK\n>" + dump_text(data.data(), 10000, 0) +
                            ">\nOpening \"DIR/DATA.BIN\"\nCreating \"COPY.BIN\"\nCopying...\n"
                            "10000 bytes copied.>rc=0 FR_OK\n>>rc=0 FR_OK\n>\n");
    EXPECT_EQ(get("COPY.BIN"), data);
    EXPECT_EQ(get("DIR/W.BIN"), std::vector<uint8_t>(5000, 0x33));
    EXPECT_TRUE(fsck(&report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Cards, EachFormat, ::testing::ValuesIn(format_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class FormatQuestion : public VolumeTest {};

// Only an upper-case Y formats; every refused answer or argument leaves the card as it was.
TEST_F(FormatQuestion, AnswersAndArgumentsThatDoNotFormat) {
    struct Case {
        const char* input;
        std::string expected; // after the banner
    };
    const std::string q = QUESTION;
    const Case cases[] = {
        {"fm 0 4096\nY\n", ">"
                           "\nThe card will be formatted. Are you sure? (Y/n)=rc=10 "
                           "FR_NOT_ENABLED\n>\n"},
        {"fi\nfm 0 4096\ny\n", ">rc=0 FR_OK\n>"
                               "\nThe card will be formatted. Are you sure? "
                               "(Y/n)=>\n"},
        {"fi\nfm 0 4096\n\nfm 0 4096\nyes\nfm 0 4096\n N\n",
         ">rc=0 FR_OK\n>\nThe card will be formatted. Are you sure? (Y/n)=>\nThe card will be "
         "formatted. Are you sure? (Y/n)=>\nThe card will be formatted. Are you sure? (Y/n)=>\n"},
        // No answer at all: the end of input ends the monitor, without a format and without
        // a further prompt.
        {"fi\nfm 0 4096\n", ">rc=0 FR_OK\n>\nThe card will be formatted. Are you sure? "
                            "(Y/n)=\n"},
        // A missing or malformed number: no question.
        {"fi\nfm 0\nfm x 4096\nfm 0 4k\n", ">rc=0 FR_OK\n>>>>\n"},
        // The low bits of these would be a rule and a size that format this card (256 is rule 0,
        // 257 rule 1, 73728 is 8192, 67584 is 2048: see the last run below); those of the last
        // two would be refused by the format itself.
        {"fi\nfm 256 8192\nY\nfm 257 2048\nY\nfm 0 73728\nY\nfm 1 67584\nY\nfm 0 -1\nY\n"
         "fm -1 4096\nY\n",
         ">rc=0 FR_OK\n>" + q + "rc=13 FR_MKFS_ABORTED\n>" + q + "rc=13 FR_MKFS_ABORTED\n>" + q +
             "rc=13 FR_MKFS_ABORTED\n>" + q + "rc=13 FR_MKFS_ABORTED\n>" + q +
             "rc=13 FR_MKFS_ABORTED\n>" + q + "rc=13 FR_MKFS_ABORTED\n>\n"},
        // What the module refuses: rule 2, sizes that are no power of two from 512 to 32768.
        {"fi\nfm 2 4096\nY\nfm 0 1000\nY\nfm 1 256\nY\nfm 0 0\nY\n",
         ">rc=0 FR_OK\n>\nThe card will be formatted. Are you sure? (Y/n)=rc=13 "
         "FR_MKFS_ABORTED\n>\nThe card will be formatted. Are you sure? (Y/n)=rc=13 "
         "FR_MKFS_ABORTED\n>\nThe card will be formatted. Are you sure? (Y/n)=rc=13 "
         "FR_MKFS_ABORTED\n>\nThe card will be formatted. Are you sure? (Y/n)=rc=13 "
         "FR_MKFS_ABORTED\n>\n"},
    };
    make_volume(16, 16384, 4);
    put("KEEP.BIN", pattern(3000, 7));
    const std::vector<uint8_t> before = image_bytes();
    for (const Case& c : cases) {
        Transcript t = run(c.input);
        EXPECT_EQ(t.output, BANNER + c.expected) << c.input;
        EXPECT_EQ(t.status, 0);
        EXPECT_TRUE(image_bytes() == before) << c.input;
    }
    // The rules and sizes that the rows above must not reach by their low bits do format it.
    for (const char* format : {"fm 0 8192", "fm 1 2048"}) {
        Transcript t = run(std::string("fi\n") + format + "\nY\n");
        EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>" + q + "rc=0 FR_OK\n>\n") << format;
    }
}

TEST_F(FormatQuestion, UpperCaseYFormatsOverAnOldVolume) {
    make_volume(16, 16384, 4);
    put("OLD.BIN", pattern(3000, 7));
    Transcript t = run("fi\nfl\nfm 1 2048\nYes\nfl\nfm 0 8192\nY\nfs\n");
    ASSERT_EQ(t.status, 0);
    EXPECT_NE(t.output.find("OLD.BIN\n   1 File(s),      3000 bytes total\n"), std::string::npos);
    size_t formatted =
        t.output.find(QUESTION + "rc=0 FR_OK\n>   0 File(s),         0 bytes total\n");
    ASSERT_NE(formatted, std::string::npos) << t.output;
    EXPECT_NE(
        t.output.find(QUESTION + "rc=0 FR_OK\n>FAT type = 1\nBytes/Cluster = 8192\n", formatted),
        std::string::npos)
        << t.output;
    read_geometry();
    EXPECT_TRUE(t.output.ends_with("\n\n0 files, 0 bytes.\n0 folders.\n" +
                                   std::to_string(layout.clusters * 8) + " KB total disk space.\n" +
                                   std::to_string(layout.clusters * 8) + " KB available.\n>\n"))
        << t.output;
    EXPECT_EQ(layout.volume_start, 63u);
    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;
}

// The cards on which the type estimated from the card's size left too few clusters after the
// erase-block alignment, and fm refused although a volume of the next smaller type fits.
const FormatCase fitting_cases[] = {
    {"sdhc_128m_rule1_2k_fat16", "sdhc", 131072, 1, 2048, 16},
    {"sdhc_16m_rule1_4k_fat12", "sdhc", 16384, 1, 4096, 12},
    {"sdhc_4m_rule1_1k_fat12", "sdhc", 4096, 1, 1024, 12},
    {"sdhc_256m_rule1_4k_fat16", "sdhc", 262144, 1, 4096, 16},
    {"sdhc_1g_rule1_16k_fat16", "sdhc", 1048576, 1, 16384, 16},
    {"mmc_2m_rule1_512_fat12", "mmc", 2048, 1, 512, 12},
};

class FittingType : public VolumeTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FittingType, FormatsTheTypeTheClusterCountFits) {
    const FormatCase& c = GetParam();
    blank_card(c.kib);
    std::string format =
        "fi\nfm " + std::to_string(c.rule) + " " + std::to_string(c.unit) + "\nY\n";
    Transcript t = run(format + "fo 0x0A A.BIN\nfw 5000 0x41\nfc\n", {}, c.type);
    ASSERT_EQ(t.output,
              BANNER + ">rc=0 FR_OK\n>" + QUESTION + "rc=0 FR_OK\n>rc=0 FR_OK\n>>rc=0 FR_OK\n>\n");
    Geometry g = read_geometry();
    EXPECT_EQ(g.fat_bits, c.fat_bits);
    EXPECT_EQ(g.cluster_size * 512, c.unit);
    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;
    EXPECT_EQ(get("A.BIN"), std::vector<uint8_t>(5000, 0x41));
}

INSTANTIATE_TEST_SUITE_P(Cards, FittingType, ::testing::ValuesIn(fitting_cases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.name);
                         });

// A card that no type fits is refused before anything is written; standard output is what it
// always was, standard error says why in one line.
TEST_F(FormatQuestion, RefusalWritesNothingAndSaysWhy) {
    struct Refusal {
        const char* type;
        uint32_t kib;
        const char* command;
        const char* reason;
    };
    const Refusal refusals[] = {
        // 4085 clusters: FAT16 to every reader, too few for a FAT16 layout to be safe.
        {"mmc", 65392, "fm 1 16384",
         "tavrek: fm: 4085 clusters of 16384 bytes fit no FAT type "
         "(FAT12 up to 4084, FAT16 4087 to 65524, FAT32 from 65527): "
         "try another cluster size\n"},
        {"sdhc", 512, "fm 1 512", "tavrek: fm: the card has 1024 sectors, a volume needs 2000\n"},
        {"sdhc", 4096, "fm 1 1000",
         "tavrek: fm: the rule is 0 (a partition table) or 1 (none), the size 512, 1024, 2048, "
         "4096, 8192, 16384 or 32768 bytes per cluster\n"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.type) + " " + r.command);
        blank_card(r.kib);
#ifdef TAVREK_SIM_BIN
        Transcript t = run_transcript_with_stderr(
            TAVREK_SIM_BIN, {"--image", image, "--type", r.type, "--", monitor_program()},
            std::string("fi\n") + r.command + "\nY\n");
#else
        Transcript t;
#endif
        EXPECT_EQ(t.output, BANNER + ">rc=0 FR_OK\n>" + QUESTION + "rc=13 FR_MKFS_ABORTED\n>\n");
        EXPECT_EQ(t.error, r.reason);
        EXPECT_EQ(image_bytes(), std::vector<uint8_t>(size_t{r.kib} * 1024, 0));
    }
}

} // namespace
