// The card loses power after every sector write of a workload in turn. After each cut the image
// must hold a volume that mounts and lists, whose damage is only what the module's write order
// allows (lost clusters, a stale free count, a torn straddling FAT12 end, and for a rename cut
// between its two entry writes two entries naming one chain), and every file closed before the
// cut must read back intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/ombrel.h"
#include "tests/support/cut_workload.h"
#include "tests/support/fat_check.h"
#include "tests/support/host_tools.h"
#include "tests/support/ram_card.h"

namespace {

FsResult run_step(const CutStep& step) {
    const std::string path = step.path.substr(1);
    switch (step.op) {
    case CutOp::Write: {
        FileObject file{};
        FsResult result = file_open(&file, path.c_str(), step.mode);
        if (result != FR_OK) {
            return result;
        }
        if (step.at != 0) {
            result = file_seek(&file, step.at);
            if (result == FR_OK && file.fptr != step.at) {
                result = FR_DENIED;
            }
        }
        const std::vector<uint8_t> bytes = cut_step_bytes(step, true);
        uint32_t written = 0;
        if (result == FR_OK && !bytes.empty()) {
            result = file_write(&file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
            if (result == FR_OK && written != bytes.size()) {
                result = FR_DENIED;
            }
        }
        const FsResult closed = file_close(&file);
        return result != FR_OK ? result : closed;
    }
    case CutOp::Mkdir:
        return fs_mkdir(path.c_str());
    case CutOp::Rename:
        return fs_rename(path.c_str(), step.to.substr(1).c_str());
    case CutOp::Chmod:
        return fs_chmod(path.c_str(), ATTR_READ_ONLY, ATTR_READ_ONLY);
    case CutOp::Unlink:
        return fs_unlink(path.c_str());
    }
    return FR_INVALID_OBJECT;
}

// The head of an image: boot record and FATs, where the straddling entries are.
std::vector<uint8_t> image_head(const std::string& path, const CutWorkload& workload) {
    std::vector<uint8_t> bytes(workload.straddling.empty() ? 0 : 64 * 1024);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

class PowerCutTest : public ::testing::TestWithParam<CutWorkload> {
  protected:
    std::string dir;
    std::string base;
    std::string image;

    void SetUp() override {
        if (const char* missing = missing_tool({"mkfs.fat", "fsck.fat", "mcopy", "mdel"})) {
            GTEST_SKIP() << missing << " is not installed";
        }
        dir = make_temp_dir("tavrek-powercut");
        ASSERT_FALSE(dir.empty());
        base = dir + "/base.img";
        image = dir + "/card.img";
        int status = 0;
        const std::string out = capture_status(cut_base_commands(GetParam(), base, dir), &status);
        ASSERT_EQ(status, 0) << out;
        const std::string misplaced = cut_base_problem(GetParam(), fat_check_file(base));
        ASSERT_EQ(misplaced, "");
    }

    void TearDown() override {
        Volume* none = nullptr;
        fs_mount(0, none);
        ram_card_close();
        remove_temp_dir(dir);
    }

    // Runs the workload on a fresh copy of the base image, the card dying after `cut` sector
    // writes (0: never). Returns the step in which the first refused write fell, or -1. `model`
    // holds the state after the last step that completed.
    int run(uint64_t cut, CutModel* model, Volume* volume) {
        int status = 0;
        capture_status("cp --sparse=always " + base + " " + image, &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(ram_card_use_image(image));
        if (cut != 0) {
            ram_card_cut_power_after(cut);
        }
        fs_mount(0, volume);
        const std::vector<CutStep>& steps = GetParam().steps;
        for (size_t i = 0; i < steps.size(); ++i) {
            const FsResult result = run_step(steps[i]);
            if (result != FR_OK) {
                EXPECT_NE(cut, 0u) << steps[i].what << " failed without a cut: rc=" << result;
                return static_cast<int>(i);
            }
            cut_model_apply(*model, steps[i], true);
        }
        return -1;
    }
};

TEST_P(PowerCutTest, EveryCutLeavesOnlyWhatTheWriteOrderAllows) {
    const CutWorkload& workload = GetParam();
    CutModel complete = cut_model_start(workload);
    Volume volume{};
    ASSERT_EQ(run(0, &complete, &volume), -1);
    // Which sector each write of the workload lands on, in order, to name the one a cut refuses.
    std::vector<uint32_t> written;
    for (const CardEvent& event : ram_card_log()) {
        for (uint32_t k = 0; event.op == CardOp::Write && k < event.count; ++k) {
            written.push_back(event.sector + k);
        }
    }
    ram_card_close();
    const uint64_t total = written.size();
    ASSERT_GT(total, 20u);
    std::vector<std::vector<uint8_t>> halves{
        cut_straddle_halves(image_head(base, workload), workload)};

    for (uint64_t n = 1; n <= total; ++n) {
        CutModel model = cut_model_start(workload);
        Volume cut_volume{};
        const int interrupted = run(n, &model, &cut_volume);
        if (interrupted < 0 && n < total) {
            // Only the FSInfo record may fail unreported: it is rewritten at the next sync.
            ASSERT_EQ(written[n], 1u) << "cut after write " << n << " went unnoticed";
        }
        const CutStep* step =
            interrupted < 0 ? nullptr : &workload.steps[static_cast<size_t>(interrupted)];
        std::ostringstream where;
        where << "cut after write " << n << " of " << total << ": sector "
              << (n < written.size() ? std::to_string(written[n]) : std::string("none"))
              << " refused, in step '" << (step ? step->what : "none: after the last write") << "'";
        fs_mount(0, static_cast<Volume*>(nullptr));
        ram_card_close();
        SCOPED_TRACE(where.str());
        halves.push_back(cut_straddle_halves(image_head(image, workload), workload));

        const FatCheckReport report = fat_check_file(image);
        ASSERT_TRUE(report.readable);
        int status = 0;
        const std::string fsck = capture_status("fsck.fat -n " + image, &status);
        EXPECT_LE(status, 1) << fsck;
        for (const std::string& damage : cut_damage(report, fsck, step)) {
            ADD_FAILURE() << damage << "\n" << fsck;
        }

        // The volume mounts and lists, and what was closed before the cut reads back.
        ASSERT_TRUE(ram_card_use_image(image));
        Volume check{};
        fs_mount(0, &check);
        DirObject listing{};
        ASSERT_EQ(dir_open(&listing, ""), FR_OK);
        FileInfo info{};
        ASSERT_EQ(dir_read(&listing, &info), FR_OK);
        for (const auto& [path, content] : model.files) {
            if (cut_step_touches(step, path)) {
                continue;
            }
            FileObject file{};
            ASSERT_EQ(file_open(&file, path.c_str(), MODE_READ), FR_OK) << path;
            std::vector<uint8_t> back(content.size() + 1);
            uint32_t got = 0;
            ASSERT_EQ(file_read(&file, back.data(), static_cast<uint32_t>(back.size()), &got),
                      FR_OK)
                << path;
            back.resize(got);
            EXPECT_TRUE(cut_content_matches(model, path, back)) << path << ": " << got << " bytes";
        }
        for (const std::string& directory : model.directories) {
            if (!cut_step_touches(step, directory)) {
                DirObject d{};
                EXPECT_EQ(dir_open(&d, directory.c_str()), FR_OK) << directory;
            }
        }
        fs_mount(0, static_cast<Volume*>(nullptr));
        ram_card_close();
    }
    RecordProperty("cuts", static_cast<int>(total));
    RecordProperty("torn_straddling_entries", static_cast<int>(cut_torn_count(halves)));
    std::printf("%s: %llu cuts, %zu between the halves of a straddling entry\n",
                workload.name.c_str(), static_cast<unsigned long long>(total),
                cut_torn_count(halves));
}

// Each FAT type grows a file from the last cluster of one FAT sector into the next sector; the
// FAT12 boundary workloads cross every straddling entry of a small and of a large FAT12 volume.
INSTANTIATE_TEST_SUITE_P(
    Types, PowerCutTest,
    ::testing::Values(cut_workload_general("Fat12", 12, 2048),
                      cut_workload_general("Fat16", 16, 8192),
                      cut_workload_general("Fat32", 32, 40960),
                      cut_workload_fat12_boundaries("Fat12Straddles2000", 1024),
                      cut_workload_fat12_boundaries("Fat12Straddles4000", 2048)),
    [](const ::testing::TestParamInfo<CutWorkload>& info) { return info.param.name; });

} // namespace
