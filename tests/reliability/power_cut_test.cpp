// The card loses power after every sector write of a workload in turn. After each cut the image
// must hold a volume that mounts and lists, whose damage is only what the module's write order
// allows (lost clusters, a stale free count, and for a rename cut between its two entry writes two
// entries naming one chain), and every file closed before the cut must read back intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/ombrel.h"
#include "tests/support/fat_check.h"
#include "tests/support/fsck_lines.h"
#include "tests/support/ram_card.h"

namespace {

bool tool_present(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string capture(const std::string& command, int* status) {
    std::string output;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, got);
    }
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    }
    return bytes;
}

// What the workload has made so far: file contents and directories, by upper-case path.
struct Model {
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> directories;
};

struct Step {
    const char* what;
    std::vector<std::string> touches; // paths whose state is uncertain while the step runs
    std::function<FsResult(Model&)> run;
    bool rename = false;
};

FsResult put(const char* path, uint8_t mode, const std::vector<uint8_t>& bytes) {
    FileObject file{};
    FsResult result = file_open(&file, path, mode);
    if (result != FR_OK) {
        return result;
    }
    uint32_t written = 0;
    result = file_write(&file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    if (result == FR_OK && written != bytes.size()) {
        result = FR_DENIED;
    }
    const FsResult closed = file_close(&file);
    return result != FR_OK ? result : closed;
}

// Writes `bytes` at `at` of an existing file (which may stretch it first by a seek).
FsResult put_at(const char* path, uint32_t at, const std::vector<uint8_t>& bytes) {
    FileObject file{};
    FsResult result = file_open(&file, path, MODE_READ | MODE_WRITE);
    if (result != FR_OK) {
        return result;
    }
    result = file_seek(&file, at);
    if (result == FR_OK && file.fptr != at) {
        result = FR_DENIED;
    }
    uint32_t written = 0;
    if (result == FR_OK) {
        result = file_write(&file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    }
    const FsResult closed = file_close(&file);
    return result != FR_OK ? result : closed;
}

void model_put_at(Model& m, const std::string& path, uint32_t at,
                  const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t>& content = m.files[path];
    if (content.size() < at + bytes.size()) {
        content.resize(at + bytes.size(), 0);
    }
    std::copy(bytes.begin(), bytes.end(), content.begin() + at);
}

std::vector<Step> workload() {
    std::vector<Step> steps;
    steps.push_back({"create A.TXT", {"/A.TXT"}, [](Model& m) {
                         m.files["/A.TXT"] = pattern(3000, 1);
                         return put("A.TXT", MODE_WRITE | MODE_CREATE_NEW, m.files["/A.TXT"]);
                     }});
    steps.push_back({"create B.BIN", {"/B.BIN"}, [](Model& m) {
                         m.files["/B.BIN"] = pattern(5000, 2);
                         return put("B.BIN", MODE_WRITE | MODE_CREATE_ALWAYS, m.files["/B.BIN"]);
                     }});
    steps.push_back({"append to B.BIN", {"/B.BIN"}, [](Model& m) {
                         const std::vector<uint8_t> more = pattern(2100, 3);
                         model_put_at(m, "/B.BIN", 5000, more);
                         return put_at("B.BIN", 5000, more);
                     }});
    steps.push_back({"overwrite the middle of A.TXT", {"/A.TXT"}, [](Model& m) {
                         const std::vector<uint8_t> middle = pattern(700, 4);
                         model_put_at(m, "/A.TXT", 1000, middle);
                         return put_at("A.TXT", 1000, middle);
                     }});
    steps.push_back({"create C.DAT", {"/C.DAT"}, [](Model& m) {
                         m.files["/C.DAT"] = {};
                         return put("C.DAT", MODE_WRITE | MODE_CREATE_NEW, {});
                     }});
    steps.push_back({"stretch C.DAT by a seek", {"/C.DAT"}, [](Model& m) {
                         // The stretched bytes are whatever the clusters held: only the tail
                         // written after the seek is compared.
                         FileObject file{};
                         FsResult result = file_open(&file, "C.DAT", MODE_READ | MODE_WRITE);
                         if (result != FR_OK) {
                             return result;
                         }
                         result = file_seek(&file, 9000);
                         const std::vector<uint8_t> tail = pattern(10, 5);
                         uint32_t written = 0;
                         if (result == FR_OK) {
                             result = file_write(&file, tail.data(), 10, &written);
                         }
                         const FsResult closed = file_close(&file);
                         model_put_at(m, "/C.DAT", 9000, tail);
                         return result != FR_OK ? result : closed;
                     }});
    steps.push_back({"truncate B.BIN", {"/B.BIN"}, [](Model& m) {
                         m.files["/B.BIN"] = pattern(100, 6);
                         return put("B.BIN", MODE_WRITE | MODE_CREATE_ALWAYS, m.files["/B.BIN"]);
                     }});
    steps.push_back({"mkdir D1", {"/D1"}, [](Model& m) {
                         m.directories.insert("/D1");
                         return fs_mkdir("D1");
                     }});
    steps.push_back({"mkdir D2", {"/D2"}, [](Model& m) {
                         m.directories.insert("/D2");
                         return fs_mkdir("D2");
                     }});
    steps.push_back({"mkdir D1/SUB", {"/D1/SUB"}, [](Model& m) {
                         m.directories.insert("/D1/SUB");
                         return fs_mkdir("D1/SUB");
                     }});
    steps.push_back({"create D1/SUB/E.TXT", {"/D1/SUB/E.TXT"}, [](Model& m) {
                         m.files["/D1/SUB/E.TXT"] = pattern(1500, 7);
                         return put("D1/SUB/E.TXT", MODE_WRITE | MODE_CREATE_NEW,
                                    m.files["/D1/SUB/E.TXT"]);
                     }});
    Step move_file{"rename A.TXT to D1/A.TXT", {"/A.TXT", "/D1/A.TXT"}, [](Model& m) {
                       m.files["/D1/A.TXT"] = m.files["/A.TXT"];
                       m.files.erase("/A.TXT");
                       return fs_rename("A.TXT", "D1/A.TXT");
                   }};
    move_file.rename = true;
    steps.push_back(move_file);
    Step move_dir{"rename D1/SUB to D2/SUB",
                  {"/D1/SUB", "/D2/SUB", "/D1/SUB/E.TXT", "/D2/SUB/E.TXT"},
                  [](Model& m) {
                      m.directories.erase("/D1/SUB");
                      m.directories.insert("/D2/SUB");
                      m.files["/D2/SUB/E.TXT"] = m.files["/D1/SUB/E.TXT"];
                      m.files.erase("/D1/SUB/E.TXT");
                      return fs_rename("D1/SUB", "D2/SUB");
                  }};
    move_dir.rename = true;
    steps.push_back(move_dir);
    steps.push_back({"chmod D1/A.TXT", {"/D1/A.TXT"}, [](Model&) {
                         return fs_chmod("D1/A.TXT", ATTR_READ_ONLY, ATTR_READ_ONLY);
                     }});
    steps.push_back({"unlink C.DAT", {"/C.DAT"}, [](Model& m) {
                         m.files.erase("/C.DAT");
                         return fs_unlink("C.DAT");
                     }});
    return steps;
}

struct Scenario {
    const char* name;
    int fat_bits;
    uint32_t size_kib;
};

void PrintTo(const Scenario& s, std::ostream* out) {
    *out << s.name;
}

class PowerCutTest : public ::testing::TestWithParam<Scenario> {
  protected:
    std::string dir;
    std::string base;
    std::string image;

    void SetUp() override {
        for (const char* tool : {"mkfs.fat", "fsck.fat"}) {
            if (!tool_present(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        char templ[] = "/tmp/tavrek-powercut-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        base = dir + "/base.img";
        image = dir + "/card.img";
        const Scenario& s = GetParam();
        int status = 0;
        const std::string out = capture("mkfs.fat -C -F " + std::to_string(s.fat_bits) + " -s 1 " +
                                            base + " " + std::to_string(s.size_kib),
                                        &status);
        ASSERT_EQ(status, 0) << out;
    }

    void TearDown() override {
        Volume* none = nullptr;
        fs_mount(0, none);
        ram_card_close();
        if (!dir.empty()) {
            std::system(("rm -rf " + dir).c_str());
        }
    }

    // Runs the workload on a fresh copy of the base image, the card dying after `cut` sector
    // writes (0: never). Returns the step in which the first refused write fell, or -1. `model`
    // holds the state after the last step that completed; `counts` (when given) the sectors
    // written by the end of each step.
    int run(uint64_t cut, Model* model, std::vector<uint64_t>* counts, Volume* volume) {
        int status = 0;
        capture("cp --sparse=always " + base + " " + image, &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(ram_card_use_image(image));
        if (cut != 0) {
            ram_card_cut_power_after(cut);
        }
        fs_mount(0, volume);
        std::vector<Step> steps = workload();
        for (size_t i = 0; i < steps.size(); ++i) {
            Model next = *model;
            const FsResult result = steps[i].run(next);
            if (counts != nullptr) {
                counts->push_back(ram_card_counters().sectors_written);
            }
            if (result != FR_OK) {
                EXPECT_NE(cut, 0u) << steps[i].what << " failed without a cut: rc=" << result;
                return static_cast<int>(i);
            }
            *model = next;
        }
        return -1;
    }
};

TEST_P(PowerCutTest, EveryCutLeavesOnlyWhatTheWriteOrderAllows) {
    Model complete;
    std::vector<uint64_t> counts;
    Volume volume{};
    ASSERT_EQ(run(0, &complete, &counts, &volume), -1);
    // Which sector each write of the workload lands on, in order, to name the one a cut refuses.
    std::vector<uint32_t> written;
    for (const CardEvent& event : ram_card_log()) {
        for (uint32_t k = 0; event.op == CardOp::Write && k < event.count; ++k) {
            written.push_back(event.sector + k);
        }
    }
    ram_card_close();
    const uint64_t total = counts.back();
    ASSERT_GT(total, 20u);
    const std::vector<Step> steps = workload();

    for (uint64_t n = 1; n <= total; ++n) {
        Model model;
        Volume cut_volume{};
        int interrupted = run(n, &model, nullptr, &cut_volume);
        const Step finished{"none: the cut follows the last write", {}, nullptr};
        if (interrupted < 0 && n < total) {
            // Only the FSInfo record may fail unreported: it is rewritten at the next sync.
            ASSERT_EQ(written[n], 1u) << "cut after write " << n << " went unnoticed";
        }
        const Step& step = interrupted < 0 ? finished : steps[static_cast<size_t>(interrupted)];
        // The sector that was refused: the first write past the n sectors accepted.
        std::ostringstream where;
        where << "cut after write " << n << " of " << total << ": sector "
              << (n < written.size() ? std::to_string(written[n]) : std::string("none"))
              << " refused, in step '" << step.what << "'";
        fs_mount(0, static_cast<Volume*>(nullptr));
        ram_card_close();
        SCOPED_TRACE(where.str());

        const FatCheckReport report = fat_check_file(image);
        ASSERT_TRUE(report.readable);
        for (const std::string& problem : report.problems) {
            ADD_FAILURE() << problem;
        }
        for (const auto& shared : report.shared) {
            EXPECT_TRUE(step.rename && shared.same_chain)
                << shared.first << " and " << shared.second << " share clusters";
        }

        int status = 0;
        const std::string fsck = capture("fsck.fat -n " + image, &status);
        EXPECT_LE(status, 1) << fsck;
        std::istringstream lines(fsck);
        std::string line;
        while (std::getline(lines, line)) {
            EXPECT_TRUE(allowed_fsck_line(line, step.rename && !report.shared.empty()))
                << line << "\n"
                << fsck;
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
            bool uncertain = false;
            for (const std::string& touched : step.touches) {
                uncertain |= touched == path;
            }
            if (uncertain) {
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
            if (path == "/C.DAT") {
                // Only the tail written after the stretching seek has a known content.
                ASSERT_EQ(back.size(), content.size()) << path;
                EXPECT_TRUE(std::equal(content.end() - 10, content.end(), back.end() - 10));
            } else {
                EXPECT_EQ(back, content) << path;
            }
        }
        for (const std::string& directory : model.directories) {
            if (std::find(step.touches.begin(), step.touches.end(), directory) !=
                step.touches.end()) {
                continue;
            }
            DirObject d{};
            EXPECT_EQ(dir_open(&d, directory.c_str()), FR_OK) << directory;
        }
        fs_mount(0, static_cast<Volume*>(nullptr));
        ram_card_close();
    }
}

INSTANTIATE_TEST_SUITE_P(Types, PowerCutTest,
                         ::testing::Values(Scenario{"Fat12", 12, 2048}, Scenario{"Fat16", 16, 8192},
                                           Scenario{"Fat32", 32, 40960}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return info.param.name;
                         });

} // namespace
