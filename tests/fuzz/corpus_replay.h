// Replays every file of a seed corpus directory (seeds and kept crash reproducers) through a
// fuzz harness, for the ordinary sanitised test build.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Runs `harness` on each file in `corpus`; returns how many ran.
inline int replay_corpus(const std::filesystem::path& corpus,
                         void (*harness)(const uint8_t*, size_t)) {
    int files = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus)) {
        if (!file.is_regular_file()) {
            continue;
        }
        SCOPED_TRACE(file.path().string());
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        harness(bytes.data(), bytes.size());
        ++files;
    }
    return files;
}
