// Replays every seed and crash reproducer kept in tests/fuzz/corpus through the fuzz harness, so
// the ordinary (sanitised) test build checks them too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/fuzz_harness.h"

TEST(FuzzCorpus, EverySeedRunsClean) {
    const std::filesystem::path corpus = TAVREK_FUZZ_CORPUS;
    int seeds = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(file.path().string());
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        fuzz_one_image(bytes.data(), bytes.size());
        ++seeds;
    }
    EXPECT_GE(seeds, 3);
}
