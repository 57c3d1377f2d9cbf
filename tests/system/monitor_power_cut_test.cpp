// The card loses power after every sector write of a monitor session in turn (tavrek-sim's
// vanish-after-writes). After each cut the monitor has answered every command, and the image
// holds a volume that mounts and lists, whose damage is only what the module's write order
// allows, and on which every file closed before the cut reads back intact.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cut_workload.h"
#include "tests/support/fat_check.h"
#include "tests/system/volume_fixture.h"

namespace {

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
    // A CMD25 may continue over several calls of the host: its blocks are counted at its stop
    // token, not taken from ACMD23.
    std::vector<uint32_t> sectors;
    static const std::regex event("(A?CMD\\d+) arg 0x([0-9A-F]{8})|stop token after (\\d+) blocks");
    uint32_t multi_start = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), event);
         it != std::sregex_iterator(); ++it) {
        if ((*it)[3].matched) {
            const uint32_t blocks = uint32_t(std::stoul((*it)[3]));
            for (uint32_t k = 0; k < blocks; ++k) {
                sectors.push_back(multi_start + k);
            }
            continue;
        }
        std::string name = (*it)[1];
        uint32_t arg = uint32_t(std::stoul((*it)[2], nullptr, 16));
        if (name == "CMD24") {
            sectors.push_back(arg);
        } else if (name == "CMD25") {
            multi_start = arg;
        }
    }
    return sectors;
}

struct CutVolume {
    CutWorkload workload;
    bool always; // the others run when TAVREK_POWER_CUT_ALL_TYPES is set
};

void PrintTo(const CutVolume& v, std::ostream* out) {
    *out << v.workload.name;
}

std::string session_input(const CutWorkload& workload, size_t steps) {
    std::string input = "fi\n";
    for (size_t i = 0; i < steps; ++i) {
        input += cut_monitor_lines(workload.steps[i]);
    }
    return input;
}

class MonitorPowerCut : public VolumeTest, public ::testing::WithParamInterface<CutVolume> {
  protected:
    std::string stats;

    Transcript session_run(size_t steps, const std::vector<std::string>& extra) {
        std::vector<std::string> options{"--stats", stats};
        options.insert(options.end(), extra.begin(), extra.end());
        return run(session_input(GetParam().workload, steps), options);
    }
};

TEST_P(MonitorPowerCut, EveryCutLeavesOnlyWhatTheWriteOrderAllows) {
    const CutVolume& volume = GetParam();
    if (!volume.always && std::getenv("TAVREK_POWER_CUT_ALL_TYPES") == nullptr) {
        GTEST_SKIP() << "set TAVREK_POWER_CUT_ALL_TYPES to cut on every FAT type";
    }
    const CutWorkload& workload = volume.workload;
    const std::string base = directory + "/base.img";
    stats = directory + "/stats.json";
    sh(cut_base_commands(workload, base, directory));
    ASSERT_EQ(cut_base_problem(workload, fat_check_file(base)), "");
    sh("cp --sparse=always " + shell_quote(base) + " " + shell_quote(image));
    read_geometry();
    const std::vector<CutStep>& steps = workload.steps;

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
    ASSERT_EQ(sh_status("(printf %s " + shell_quote(session_input(workload, steps.size())) + " | " +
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

    // A cut between two writes of file data leaves the metadata of the cut before it: only the
    // cuts beside a write of metadata are made, unless every one is asked for.
    const bool every_write = std::getenv("TAVREK_POWER_CUT_EVERY_WRITE") != nullptr;
    auto data = [&](uint64_t k) { return k < total && written[k] >= layout.data_start; };
    std::vector<std::vector<uint8_t>> halves{
        cut_straddle_halves(file_bytes(base, 64 * 1024), workload)};
    uint64_t cuts = 0;
    for (uint64_t n = 1; n <= total; ++n) {
        if (!every_write && n < total && data(n - 1) && data(n)) {
            halves.push_back(halves.back()); // no FAT sector written since the cut before
            continue;
        }
        ++cuts;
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
        halves.push_back(cut_straddle_halves(image_head(64 * 1024), workload));

        CutModel model = cut_model_start(workload);
        for (size_t i = 0; i < cut_step; ++i) {
            cut_model_apply(model, steps[i], false);
        }
        const CutStep* interrupted = cut_step < steps.size() ? &steps[cut_step] : nullptr;

        const FatCheckReport report = fat_check_file(image);
        ASSERT_TRUE(report.readable);
        std::string fsck_output;
        fsck(&fsck_output);
        for (const std::string& damage : cut_damage(report, fsck_output, interrupted)) {
            ADD_FAILURE() << damage << "\n" << fsck_output;
        }

        // The volume lists, and what was closed before the cut reads back.
        std::string listing;
        EXPECT_EQ(sh_status("mdir -/ -i " + drive() + " ::", &listing), 0) << listing;
        for (const auto& [path, content] : model.files) {
            if (!cut_step_touches(interrupted, path)) {
                const std::vector<uint8_t> back = get(path.substr(1));
                EXPECT_TRUE(cut_content_matches(model, path, back))
                    << path << ": " << back.size() << " bytes back";
            }
        }
        for (const std::string& path : model.directories) {
            if (!cut_step_touches(interrupted, path)) {
                std::string out;
                EXPECT_EQ(sh_status("mdir -i " + drive() + " " + shell_quote("::" + path), &out), 0)
                    << path << "\n"
                    << out;
            }
        }
    }
    const size_t torn = cut_torn_count(halves);
    RecordProperty("cuts", int(cuts));
    RecordProperty("torn_straddling_entries", int(torn));
    std::printf("%s: %llu writes, %llu cuts, %zu between the halves of a straddling entry\n",
                workload.name.c_str(), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(cuts), torn);
}

// FAT12 in every run: the smallest volume, and the type whose FAT entries straddle sectors, on
// about 4000 clusters with the general workload and on about 2000 and 4000 clusters across every
// straddling entry.
INSTANTIATE_TEST_SUITE_P(
    Types, MonitorPowerCut,
    ::testing::Values(CutVolume{cut_workload_general("FAT12", 12, 2048), true},
                      CutVolume{cut_workload_general("FAT16", 16, 8192), false},
                      CutVolume{cut_workload_general("FAT32", 32, 40960), false},
                      CutVolume{cut_workload_fat12_boundaries("FAT12Straddles2000", 1024), true},
                      CutVolume{cut_workload_fat12_boundaries("FAT12Straddles4000", 2048), true}),
    [](const auto& info) { return info.param.workload.name; });

} // namespace
