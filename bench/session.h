// A monitor session inside tavrek-sim for the benchmarks: the lines are sent one at a time, each
// after the prompt that asks for it, and the time from sending one line to the prompt after
// another is taken.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/child_process.h"

struct SimSession {
    std::string sim;     // tavrek-sim
    std::string monitor; // tavrek
    std::string image;
    std::string size;               // size of a new image
    std::string stats;              // the --stats file
    uint32_t pace = 0;              // bit/s; 0: unpaced
    uint32_t latency_ms = 0;        // the adapter's turnaround
    std::vector<std::string> extra; // further tavrek-sim options
};

// Runs `lines`; returns the seconds from sending line `timed_from` to the prompt after line
// `timed_to` (both counted from 0), or a negative value when the session failed. The whole
// output goes to *output.
inline double run_sim_session(const SimSession& s, const std::vector<std::string>& lines,
                              size_t timed_from, size_t timed_to, std::string* output) {
    std::vector<std::string> args = {s.sim,    "--image", s.image,   "--size", s.size,
                                     "--type", "sdhc",    "--stats", s.stats};
    if (s.pace != 0) {
        args.insert(args.end(), {"--pace", std::to_string(s.pace)});
    }
    if (s.latency_ms != 0) {
        args.insert(args.end(), {"--latency", std::to_string(s.latency_ms)});
    }
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    args.insert(args.end(), {"--", s.monitor,
                             "-pb1:" + std::to_string(s.pace != 0 ? s.pace : DEFAULT_BIT_RATE)});
    ChildStreams streams;
    streams.pipe_input = true;
    streams.pipe_output = true;
    Child child = child_start(args, streams);
    if (child.pid < 0) {
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point start{};
    double seconds = -1;
    size_t prompts = 0;
    size_t sent = 0;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(child.out, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        size_t seen = output->size();
        output->append(chunk, size_t(n));
        for (ssize_t i = 0; i < n; ++i) {
            // The prompt, or fm's question, which reads its answer the same way.
            bool question =
                chunk[i] == '=' &&
                std::string_view(*output).substr(0, seen + size_t(i) + 1).ends_with("(Y/n)=");
            if (chunk[i] != '>' && !question) {
                continue;
            }
            ++prompts;
            // The prompt after line k is prompt k + 2 (the first one asks for line 0).
            if (sent == timed_to + 1 && prompts == timed_to + 2) {
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
            if (prompts == sent + 1 && sent < lines.size()) {
                if (sent == timed_from) {
                    start = Clock::now();
                }
                std::string line = lines[sent] + "\n";
                if (write(child.in, line.data(), line.size()) !=
                    static_cast<ssize_t>(line.size())) {
                    break;
                }
                ++sent;
            } else if (prompts == lines.size() + 1) {
                close(child.in); // the end of input ends the monitor
                child.in = -1;
            }
        }
    }
    if (child_wait(&child) != 0) {
        return -1;
    }
    return lines.empty() ? 0 : seconds;
}

using SimStats = std::map<std::string, int64_t>;

inline SimStats read_sim_stats(const std::string& path) {
    return read_stats(path, {"bytes_from_host", "bytes_to_host", "exchange", "readback",
                             "handshake", "sectors_read", "sectors_written"});
}

// The line's own time for the bytes of a phase (10 bit times a byte): the bridge answers a
// request only once it is complete, so each exchange adds its one reply byte to the bytes sent,
// each read-back its closing framing byte; the rest of a read-back's reply overlaps the request.
inline double line_seconds(uint32_t pace, SimStats before, SimStats after) {
    int64_t bytes = after["bytes_from_host"] - before["bytes_from_host"] +
                    (after["exchange"] - before["exchange"]) +
                    (after["readback"] - before["readback"]);
    return static_cast<double>(bytes) * 10.0 / pace;
}

// The directory a benchmark keeps its images and statistics in: `keep` (made when missing), or a
// fresh /tmp/<prefix>-XXXXXX. Empty when it could not be made.
inline std::string bench_directory(const std::string& keep, const char* prefix) {
    if (!keep.empty()) {
        std::filesystem::create_directories(keep);
        return keep;
    }
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return "";
    }
    return pattern;
}
