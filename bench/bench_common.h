// Small pieces the benchmark programs share: their command lines and the counters that
// tavrek-sim's --stats file reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/bit_rate.h"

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

// One option of a benchmark's command line, "--name VALUE": the value is kept as text, or read as
// a decimal count (or a comma-separated list of them) from `low` to `high`.
struct BenchOption {
    const char* name;
    std::string* text = nullptr;
    uint32_t* count = nullptr;
    std::vector<uint32_t>* list = nullptr;
    uint32_t low = 0;
    uint32_t high = 0;
};

inline BenchOption bench_text(const char* name, std::string* text) {
    return {name, text};
}

inline BenchOption bench_count(const char* name, uint32_t* count, uint32_t low, uint32_t high) {
    return {name, nullptr, count, nullptr, low, high};
}

inline BenchOption bench_list(const char* name, std::vector<uint32_t>* list, uint32_t low,
                              uint32_t high) {
    return {name, nullptr, nullptr, list, low, high};
}

// Reads the command line against `options` (-h and --help print `help`). Returns false when the
// program is to end at once with *status: 0 after the help, 2 after a message on standard error
// for an unknown option, a missing value or one out of its range.
inline bool bench_parse_options(const char* program, int argc, char** argv,
                                std::initializer_list<BenchOption> options, void (*help)(),
                                int* status) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            help();
            *status = 0;
            return false;
        }
        const BenchOption* option = nullptr;
        for (const BenchOption& o : options) {
            option = a == o.name ? &o : option;
        }
        *status = 2;
        if (option == nullptr) {
            std::fprintf(stderr, "%s: unknown argument %s (see --help)\n", program, argv[i]);
            return false;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", program, argv[i]);
            return false;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (option->text != nullptr) {
            *option->text = value;
        } else if (option->count != nullptr) {
            ok = parse_count(value, option->count, option->low, option->high);
        } else {
            option->list->clear();
            std::stringstream items(value);
            std::string item;
            uint32_t v = 0;
            while (ok && std::getline(items, item, ',')) {
                ok = parse_count(item.c_str(), &v, option->low, option->high);
                option->list->push_back(v);
            }
            ok = ok && !option->list->empty();
        }
        if (!ok) {
            std::fprintf(stderr, "%s: bad %s %s (%lu to %lu)\n", program, option->name, value,
                         static_cast<unsigned long>(option->low),
                         static_cast<unsigned long>(option->high));
            return false;
        }
    }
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
