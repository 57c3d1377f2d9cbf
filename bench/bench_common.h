// Small pieces the benchmark programs share: their number arguments and the counters that
// tavrek-sim's --stats file reports.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>

// A decimal number from `low` to `high`, the whole of `text`, into *value; false otherwise.
inline bool parse_count(const char* text, uint32_t* value, uint32_t low, uint32_t high) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// The numbers stored under `keys` in the --stats JSON object at `path`; a key it lacks is absent.
inline std::map<std::string, int64_t> read_stats(const std::string& path,
                                                 std::initializer_list<const char*> keys) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    std::map<std::string, int64_t> values;
    for (const char* key : keys) {
        const std::string quoted = std::string("\"") + key + "\":";
        const size_t at = json.find(quoted);
        if (at != std::string::npos) {
            values[key] = std::strtoll(json.c_str() + at + quoted.size(), nullptr, 10);
        }
    }
    return values;
}
