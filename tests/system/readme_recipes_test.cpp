// The shell recipes of docs/emulator.md's section on card images with the host's FAT tools run as
// they are written there, with the built programs in place of build/run/..., in a directory of
// their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_tools.h"
#include "tests/system/monitor_program.h"

namespace {

// The ```sh blocks of the section; plain ``` blocks are examples that never run.
std::vector<std::string> recipe_blocks() {
    std::ifstream in(std::string(TAVREK_SOURCE_DIR) + "/docs/emulator.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    std::vector<std::string> blocks;
    size_t start = page.find("\n## Card images with the host's FAT tools\n");
    if (start == std::string::npos) {
        return blocks;
    }
    const size_t end = page.find("\n## ", start + 1);
    for (size_t at = page.find("```sh\n", start); at < end; at = page.find("```sh\n", at)) {
        const size_t close = page.find("```\n", at + 6);
        if (close == std::string::npos) {
            break;
        }
        blocks.push_back(page.substr(at + 6, close - at - 6));
        at = close + 4;
    }
    return blocks;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

} // namespace

TEST(ReadmeRecipes, HostToolsReadTheMonitorsVolumes) {
#ifndef TAVREK_SIM_BIN
    GTEST_SKIP() << "tavrek-sim is not built";
#else
    if (const char* missing =
            missing_tool({"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mtype", "truncate"})) {
        GTEST_SKIP() << missing << " is not installed";
    }
    const std::vector<std::string> blocks = recipe_blocks();
    ASSERT_EQ(blocks.size(), 2u) << "the sh recipes of docs/emulator.md were not found";
    // As a user runs them: mtools with its own checks on.
    unsetenv("MTOOLS_SKIP_CHECK");
    char pattern[] = "/tmp/tavrek-recipes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string directory = pattern;
    std::vector<std::string> outputs;
    for (std::string block : blocks) {
        replace_all(block, "build/run/emulator/tavrek-sim", TAVREK_SIM_BIN);
        replace_all(block, "build/run/monitor/tavrek", monitor_program());
        std::ofstream(directory + "/recipe.sh") << "set -eu -o pipefail\ncd '" << directory << "'\n"
                                                << block;
        int status = -1;
        outputs.push_back(capture_status("bash '" + directory + "/recipe.sh' 2>&1", &status));
        EXPECT_EQ(status, 0) << block << "\n" << outputs.back();
    }
    // A volume at sector 0: the monitor's file and the host's are both there, and clean.
    EXPECT_NE(outputs[0].find(">fd 6\n00000000  68 65 6C 6C 6F 0A hello.\n"), std::string::npos)
        << outputs[0];
    EXPECT_NE(outputs[0].find("NEW      BIN      1000"), std::string::npos) << outputs[0];
    EXPECT_NE(outputs[0].find("card.img: 2 files"), std::string::npos) << outputs[0];
    // Behind a partition table, at byte 32256.
    EXPECT_NE(outputs[1].find("SUB          <DIR>"), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[1].find(std::string(100, 'A')), std::string::npos) << outputs[1];
    EXPECT_NE(outputs[1].find("volume.img: 2 files"), std::string::npos) << outputs[1];
    // What the page explains: without the offset mtools finds no volume.
    int status = -1;
    std::string plain = capture_status("mdir -i '" + directory + "/card.img' :: 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(plain.find("non DOS media"), std::string::npos) << plain;
    std::filesystem::remove_all(directory);
#endif
}
