// A line that garbles the card's replies (tavrek-sim's corrupt-replies) under a session that reads
// and writes: every command still answers with its result, the monitor ends normally, and no
// sector outside what the session writes on a sound line changes.
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

const std::vector<uint8_t> SOURCE = pattern(10000, 31);
const std::vector<uint8_t> KEEP = pattern(3000, 32);

const std::string SESSION = "fi\nfl\nfo 1 SRC.BIN\nfr 10000\nfc\nfx SRC.BIN COPY.BIN\n"
                            "fo 0x0A NEW.BIN\nfw 6000 0x33\nfc\nfk DIR\nfn NEW.BIN DIR/NEW.BIN\n"
                            "fl DIR\nfo 0x03 COPY.BIN\nfe 5000\nfw 100 0x34\nfc\nfs\nfu COPY.BIN\n"
                            "di\ndd 0\nbr 8100 4\nbf 0x35\nbw 8100 4\n";

// Every line the session may print: results, listings and totals, the volume report of fs, the
// copy's texts, seek pointers, disk results and dumps. Prompts are taken off the line starts.
const std::regex ANSWER_LINE(
    "|rc=\\d+( FR_[A-Z_]+)?|[-DRHSA]{5} \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d +\\d+  [^ ]*|"
    " *\\d+ File\\(s\\), *\\d+ bytes total| *\\d+ Dir\\(s\\)(, *\\d+ bytes free)?|"
    "FAT type = \\d+|Bytes/Cluster = \\d+|Number of FATs = \\d+|Root DIR entries = \\d+|"
    "Sectors/FAT = \\d+|Number of clusters = \\d+|FAT start \\(lba\\) = \\d+|"
    "DIR start \\(lba,clustor\\) = \\d+|Data start \\(lba\\) = \\d+|"
    "\\d+ files, \\d+ bytes\\.|\\d+ folders\\.|\\d+ KB total disk space\\.|\\d+ KB available\\.|"
    "Opening \"SRC.BIN\"(rc=\\d+ FR_[A-Z_]+)?|Creating \"COPY.BIN\"(rc=\\d+ FR_[A-Z_]+)?|"
    "Copying\\.\\.\\.|\\d+ bytes copied\\.|fptr = \\d+\\(0x[0-9A-F]+\\)|Sector:0");
const std::regex DUMP_LINE("[0-9A-F]{8} ( [0-9A-F]{2}){16} .{16}");

class CorruptReplies : public VolumeTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CorruptReplies, OnlyResultsNoCrashNoWriteOutsideTheSession) {
    make_volume(12, 4096, 4);
    put("SRC.BIN", SOURCE);
    put("KEEP.BIN", KEEP);
    const std::string base = directory + "/base.img";
    sh("cp --sparse=always " + shell_quote(image) + " " + shell_quote(base));
    std::vector<uint8_t> before = image_bytes();
    Transcript healthy = run(SESSION);
    ASSERT_EQ(healthy.status, 0);
    std::set<uint32_t> target;
    for (uint32_t s : changed_sectors(before, image_bytes())) {
        target.insert(s);
    }
    ASSERT_GT(target.size(), 20u);

    const std::string stats = directory + "/stats.json";
    uint64_t corrupted = 0;
    bool failures_shown = false;
    for (const char* seed : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        sh("cp --sparse=always " + shell_quote(base) + " " + shell_quote(image));
        std::string fault = "corrupt-replies:" + std::to_string(GetParam()) + ":" + seed;
        Transcript t = run(SESSION, {"--fault", fault, "--stats", stats});
        std::vector<uint8_t> report = file_bytes(stats);
        std::string text(report.begin(), report.end());
        size_t at = text.find("\"replies_corrupted\": ");
        ASSERT_NE(at, std::string::npos) << text;
        corrupted += std::stoull(text.substr(at + 21));
        failures_shown |= std::regex_search(t.output, std::regex("rc=[1-9]"));
        ASSERT_FALSE(t.timed_out);
        EXPECT_EQ(t.status, 0) << t.output;
        ASSERT_TRUE(t.output.starts_with(BANNER));
        std::istringstream lines(t.output.substr(BANNER.size()));
        std::string line;
        while (std::getline(lines, line)) {
            // Answers without a newline share a line with the prompts after them.
            size_t start = line.find_first_not_of('>');
            std::string rest = start == std::string::npos ? "" : line.substr(start);
            if (std::regex_match(rest, DUMP_LINE)) {
                continue;
            }
            std::istringstream parts(rest);
            std::string answer;
            while (std::getline(parts, answer, '>')) {
                EXPECT_TRUE(std::regex_match(answer, ANSWER_LINE)) << "'" << answer << "' in\n"
                                                                   << t.output;
            }
        }
        for (uint32_t s : changed_sectors(before, image_bytes())) {
            EXPECT_EQ(target.count(s), 1u) << "sector " << s << " changed outside the session";
        }
        // The files beside the session are not compared: with the card's CRC off, a garbled
        // read of a directory or FAT sector the session shares with them is written back as it
        // arrived (within the session's sectors, as checked above).
    }
    EXPECT_GT(corrupted, 0u);
    if (GetParam() >= 10000) {
        EXPECT_TRUE(failures_shown) << "no garbled reply was noticed";
    }
}

INSTANTIATE_TEST_SUITE_P(PerMillion, CorruptReplies, ::testing::Values(100u, 10000u),
                         [](const auto& info) { return std::to_string(info.param) + "ppm"; });

} // namespace
