// The card loses power after every sector write of a monitor session in turn (tavrek-sim's
// vanish-after-writes). After each cut the monitor has answered every command, and the image
// holds a volume that mounts and lists, whose damage is only what the module's write order
// allows, and on which every file closed before the cut reads back intact.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fat_check.h"
#include "tests/support/fsck_lines.h"
#include "tests/system/volume_fixture.h"

namespace {

// What the session has made so far: file contents and directories, by upper-case path.
struct Model {
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> directories;
};

void fill(Model& m, const std::string& path, uint32_t at, uint32_t count, uint8_t value) {
    std::vector<uint8_t>& content = m.files[path];
    if (content.size() < at + count) {
        content.resize(at + count, 0);
    }
    std::fill(content.begin() + at, content.begin() + at + count, value);
}

struct Step {
    const char* what;
    std::string input;                // monitor lines
    std::vector<std::string> touches; // paths whose state is uncertain while the step runs
    void (*apply)(Model&);
    bool rename = false;
};

const std::vector<Step>& session() {
    static const std::vector<Step> steps = {
        {"create A.TXT",
         "fo 0x06 A.TXT\nfw 3000 0x41\nfc\n",
         {"/A.TXT"},
         [](Model& m) { fill(m, "/A.TXT", 0, 3000, 0x41); }},
        {"create B.BIN",
         "fo 0x0A B.BIN\nfw 5000 0x42\nfc\n",
         {"/B.BIN"},
         [](Model& m) { fill(m, "/B.BIN", 0, 5000, 0x42); }},
        {"append to B.BIN",
         "fo 0x03 B.BIN\nfe 5000\nfw 2100 0x43\nfc\n",
         {"/B.BIN"},
         [](Model& m) { fill(m, "/B.BIN", 5000, 2100, 0x43); }},
        {"overwrite the middle of A.TXT",
         "fo 0x03 A.TXT\nfe 1000\nfw 700 0x44\nfc\n",
         {"/A.TXT"},
         [](Model& m) { fill(m, "/A.TXT", 1000, 700, 0x44); }},
        {"create C.DAT",
         "fo 0x06 C.DAT\nfc\n",
         {"/C.DAT"},
         [](Model& m) { m.files["/C.DAT"] = {}; }},
        // The stretched bytes are whatever the clusters held: only the size and the tail
        // written after the seek are compared.
        {"stretch C.DAT by a seek",
         "fo 0x03 C.DAT\nfe 9000\nfw 10 0x45\nfc\n",
         {"/C.DAT"},
         [](Model& m) { fill(m, "/C.DAT", 9000, 10, 0x45); }},
        {"truncate B.BIN",
         "fo 0x0A B.BIN\nfw 100 0x46\nfc\n",
         {"/B.BIN"},
         [](Model& m) {
             m.files["/B.BIN"].clear();
             fill(m, "/B.BIN", 0, 100, 0x46);
         }},
        {"mkdir D1", "fk D1\n", {"/D1"}, [](Model& m) { m.directories.insert("/D1"); }},
        {"mkdir D2", "fk D2\n", {"/D2"}, [](Model& m) { m.directories.insert("/D2"); }},
        {"mkdir D1/SUB",
         "fk D1/SUB\n",
         {"/D1/SUB"},
         [](Model& m) { m.directories.insert("/D1/SUB"); }},
        {"create D1/SUB/E.TXT",
         "fo 0x06 D1/SUB/E.TXT\nfw 1500 0x47\nfc\n",
         {"/D1/SUB/E.TXT"},
         [](Model& m) { fill(m, "/D1/SUB/E.TXT", 0, 1500, 0x47); }},
        {"rename A.TXT to D1/A.TXT",
         "fn A.TXT D1/A.TXT\n",
         {"/A.TXT", "/D1/A.TXT"},
         [](Model& m) {
             m.files["/D1/A.TXT"] = m.files["/A.TXT"];
             m.files.erase("/A.TXT");
         },
         true},
        {"rename D1/SUB to D2/SUB",
         "fn D1/SUB D2/SUB\n",
         {"/D1/SUB", "/D2/SUB", "/D1/SUB/E.TXT", "/D2/SUB/E.TXT"},
         [](Model& m) {
             m.directories.erase("/D1/SUB");
             m.directories.insert("/D2/SUB");
             m.files["/D2/SUB/E.TXT"] = m.files["/D1/SUB/E.TXT"];
             m.files.erase("/D1/SUB/E.TXT");
         },
         true},
        {"chmod D1/A.TXT", "fa 1 1 D1/A.TXT\n", {"/D1/A.TXT"}, [](Model&) {}},
        {"unlink C.DAT", "fu C.DAT\n", {"/C.DAT"}, [](Model& m) { m.files.erase("/C.DAT"); }},
    };
    return steps;
}

std::string session_input(size_t steps) {
    std::string input = "fi\n";
    for (size_t i = 0; i < steps; ++i) {
        input += session()[i].input;
    }
    return input;
}

// The number after `"key": ` in a --stats file.
uint64_t stat_value(const std::string& path, const std::string& key) {
    std::vector<uint8_t> bytes = file_bytes(path);
    std::string text(bytes.begin(), bytes.end());
    size_t at = text.find("\"" + key + "\": ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size() + 4));
}

// The sectors written, in order, from tavrek-sim's trace of card commands: CMD24 writes its
// sector, CMD25 as many from its sector as the ACMD23 before it announced.
std::vector<uint32_t> written_sectors(const std::string& trace) {
    std::vector<uint32_t> sectors;
    static const std::regex command("(A?CMD\\d+) arg 0x([0-9A-F]{8})");
    uint32_t announced = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), command);
         it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[1];
        uint32_t arg = uint32_t(std::stoul((*it)[2], nullptr, 16));
        if (name == "ACMD23") {
            announced = arg;
        } else if (name == "CMD24") {
            sectors.push_back(arg);
        } else if (name == "CMD25") {
            for (uint32_t k = 0; k < announced; ++k) {
                sectors.push_back(arg + k);
            }
        }
    }
    return sectors;
}

struct CutVolume {
    const char* name;
    int fat_bits;
    uint32_t kib;
    bool always; // the others run when TAVREK_POWER_CUT_ALL_TYPES is set
};

void PrintTo(const CutVolume& v, std::ostream* out) {
    *out << v.name;
}

class MonitorPowerCut : public VolumeTest, public ::testing::WithParamInterface<CutVolume> {
  protected:
    std::string stats;

    Transcript session_run(size_t steps, const std::vector<std::string>& extra) {
        std::vector<std::string> options{"--stats", stats};
        options.insert(options.end(), extra.begin(), extra.end());
        return run(session_input(steps), options);
    }
};

TEST_P(MonitorPowerCut, EveryCutLeavesOnlyWhatTheWriteOrderAllows) {
    const CutVolume& volume = GetParam();
    if (!volume.always && std::getenv("TAVREK_POWER_CUT_ALL_TYPES") == nullptr) {
        GTEST_SKIP() << "set TAVREK_POWER_CUT_ALL_TYPES to cut on every FAT type";
    }
    // One sector per cluster: the most FAT traffic per byte written.
    make_volume(volume.fat_bits, volume.kib, 1);
    const std::string base = directory + "/base.img";
    stats = directory + "/stats.json";
    sh("cp --sparse=always " + shell_quote(image) + " " + shell_quote(base));
    const std::vector<Step>& steps = session();

    // The sectors written by the end of each step, on a healthy card.
    std::vector<uint64_t> counts;
    for (size_t k = 1; k <= steps.size(); ++k) {
        sh("cp --sparse=always " + shell_quote(base) + " " + shell_quote(image));
        Transcript t = session_run(k, {});
        ASSERT_EQ(t.status, 0);
        ASSERT_FALSE(std::regex_search(t.output, std::regex("rc=[1-9]"))) << t.output;
        counts.push_back(stat_value(stats, "sectors_written"));
    }
    // The whole session once more, traced, to name the sector each write lands on.
    sh("cp --sparse=always " + shell_quote(base) + " " + shell_quote(image));
    const std::string trace_path = directory + "/trace.txt";
    std::string trace;
#ifdef TAVREK_SIM_BIN
    ASSERT_EQ(sh_status("(printf %s " + shell_quote(session_input(steps.size())) + " | " +
                            TAVREK_SIM_BIN + std::string(" --image ") + shell_quote(image) +
                            " --type sdhc --trace -- " + monitor_program() + " 2>" +
                            shell_quote(trace_path) + " >/dev/null)",
                        &trace),
              0);
#endif
    std::vector<uint8_t> trace_bytes = file_bytes(trace_path);
    const std::vector<uint32_t> written =
        written_sectors(std::string(trace_bytes.begin(), trace_bytes.end()));
    const uint64_t total = counts.back();
    ASSERT_EQ(written.size(), total);
    ASSERT_GT(total, 40u);
    RecordProperty("writes", int(total));

    for (uint64_t n = 1; n <= total; ++n) {
        // The step in which write n + 1, the first one refused, falls.
        size_t cut_step = 0;
        while (cut_step < steps.size() && counts[cut_step] <= n) {
            ++cut_step;
        }
        std::ostringstream where;
        where << "cut after write " << n << " of " << total << ": "
              << (n < total ? "write " + std::to_string(n + 1) + " to sector " +
                                  std::to_string(written[n]) + " refused, in step '" +
                                  steps[cut_step].what + "'"
                            : std::string("after the last write"));
        SCOPED_TRACE(where.str());

        sh("cp --sparse=always " + shell_quote(base) + " " + shell_quote(image));
        Transcript t =
            session_run(steps.size(), {"--fault", "vanish-after-writes:" + std::to_string(n)});
        // Every command still answered, and the monitor ended at the end of its input.
        ASSERT_EQ(t.status, 0) << t.output;
        ASSERT_TRUE(t.output.ends_with(">\n")) << t.output;
        // Only the FSInfo record may fail unreported: it is rewritten at the next sync.
        if (n < total && !(layout.fat_bits == 32 && written[n] == layout.volume_start + 1)) {
            EXPECT_NE(t.output.find("rc=8 FR_RW_ERROR"), std::string::npos) << t.output;
        }

        Model model;
        for (size_t i = 0; i < cut_step; ++i) {
            steps[i].apply(model);
        }
        const Step* interrupted = cut_step < steps.size() ? &steps[cut_step] : nullptr;

        const FatCheckReport report = fat_check_file(image);
        ASSERT_TRUE(report.readable);
        for (const std::string& problem : report.problems) {
            ADD_FAILURE() << problem;
        }
        for (const auto& shared : report.shared) {
            EXPECT_TRUE(interrupted != nullptr && interrupted->rename && shared.same_chain)
                << shared.first << " and " << shared.second << " share clusters";
        }
        std::string fsck_output;
        fsck(&fsck_output);
        std::istringstream lines(fsck_output);
        std::string line;
        const bool rename_cut =
            interrupted != nullptr && interrupted->rename && !report.shared.empty();
        while (std::getline(lines, line)) {
            EXPECT_TRUE(allowed_fsck_line(line, rename_cut)) << line << "\n" << fsck_output;
        }

        // The volume lists, and what was closed before the cut reads back.
        std::string listing;
        EXPECT_EQ(sh_status("mdir -/ -i " + drive() + " ::", &listing), 0) << listing;
        auto uncertain = [&](const std::string& path) {
            return interrupted != nullptr &&
                   std::find(interrupted->touches.begin(), interrupted->touches.end(), path) !=
                       interrupted->touches.end();
        };
        for (const auto& [path, content] : model.files) {
            if (uncertain(path)) {
                continue;
            }
            std::vector<uint8_t> back = get(path.substr(1));
            if (path == "/C.DAT" && content.size() > 10) {
                ASSERT_EQ(back.size(), content.size()) << path;
                EXPECT_TRUE(std::equal(content.end() - 10, content.end(), back.end() - 10)) << path;
            } else {
                EXPECT_TRUE(back == content) << path << ": " << back.size() << " bytes back";
            }
        }
        for (const std::string& path : model.directories) {
            if (!uncertain(path)) {
                std::string out;
                EXPECT_EQ(sh_status("mdir -i " + drive() + " " + shell_quote("::" + path), &out), 0)
                    << path << "\n"
                    << out;
            }
        }
    }
}

// FAT12 in every run: the smallest volume, and the type whose FAT entries straddle sectors.
INSTANTIATE_TEST_SUITE_P(Types, MonitorPowerCut,
                         ::testing::Values(CutVolume{"FAT12", 12, 2048, true},
                                           CutVolume{"FAT16", 16, 8192, false},
                                           CutVolume{"FAT32", 32, 40960, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
