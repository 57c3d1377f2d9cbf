// The monitor's long transfers (fr, fw, fx of 1 MiB) through tavrek-sim on a paced line, on a
// FAT16 and a FAT32 volume that the monitor formats itself. For each transfer it prints the time
// taken beside the time the line needs for the bytes that crossed it, and the card sectors moved
// beside the fewest the transfer can move.
//
// Each measured command runs in a monitor session of its own; a second session that stops just
// before the command gives the statistics to subtract, so that start-up, card initialisation and
// the mount are left out. The time is taken from sending the command line to the next prompt.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_common.h"
#include "bench/session.h"
#include "tests/support/fat_image.h"

namespace {

struct Settings {
    std::string sim;
    std::string monitor;
    uint32_t pace = DEFAULT_BIT_RATE;
    uint32_t bytes = 1048576;
    uint32_t fill = 0x3C; // the source file's bytes: text never holds 0xFF
    std::string keep;     // directory to keep images and statistics in
};

struct Volume {
    const char* name;
    const char* size;   // card size for tavrek-sim
    const char* format; // fm arguments
};

const Volume volumes[] = {
    {"FAT16", "128M", "0 4096"},
    {"FAT32", "320M", "1 4096"},
};

void print_help() {
    std::printf(
        "Usage: file_throughput [--sim PATH] [--monitor PATH] [--pace BPS] [--bytes N] "
        "[--fill BYTE] [--keep DIR]\n"
        "\n"
        "Formats an emulated SDHC card as FAT16 and then as FAT32 through the monitor, and\n"
        "times fr, fw and fx of N bytes (default 1048576) on a line paced at BPS bit/s (default\n"
        "%lu, 8N1). Prints each transfer's time beside the line's own time for the bytes it\n"
        "carried (targets: at most 1.10 times), and the card sectors moved beside the minimum:\n"
        "the data sectors, each FAT sector touched written once per FAT copy and the directory\n"
        "sectors changed (target: at most 1.05 times). It is a benchmark, not a test.\n"
        "\n"
        "  --fill BYTE  the source file's bytes (default 0x3C, decimal here: 60). Its value\n"
        "               should not matter: a multi-block read ends with CMD12 whatever the data\n",
        static_cast<unsigned long>(DEFAULT_BIT_RATE));
}

using Stats = SimStats;

double run_session(const Settings& settings, const std::string& image, const char* size,
                   uint32_t pace, const std::vector<std::string>& lines, size_t timed_from,
                   size_t timed_to, const std::string& stats, std::string* output) {
    SimSession session;
    session.sim = settings.sim;
    session.monitor = settings.monitor;
    session.image = image;
    session.size = size;
    session.stats = stats;
    session.pace = pace;
    return run_sim_session(session, lines, timed_from, timed_to, output);
}

// What the benchmark needs of a volume: the image's bytes and the layout of its volume.
struct Layout {
    std::vector<uint8_t> image;
    FatLayout fat;
};

// Reads the image; true when it holds a FAT16 or FAT32 volume.
bool read_layout(const std::string& path, Layout* l) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return false;
    }
    l->image.resize(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(l->image.data()), std::streamsize(l->image.size()));
    l->fat = fat_layout(l->image);
    return l->fat.fat_bits == 16 || l->fat.fat_bits == 32;
}

// The FAT sectors (relative to the FAT) that hold the entries of the chain from `first`.
std::set<uint32_t> chain_fat_sectors(const Layout& l, uint32_t first) {
    std::set<uint32_t> sectors;
    const uint32_t entry_bytes = l.fat.fat_bits == 16 ? 2 : 4;
    for (uint32_t c : fat_chain(l.image, l.fat, first)) {
        sectors.insert(c * entry_bytes / 512);
    }
    return sectors;
}

// The first cluster of the root entry `name` (8.3 form), 0 when it is missing.
uint32_t root_file_cluster(const Layout& l, const char* name) {
    const std::vector<uint8_t> entry = fat_root_entry(l.image, l.fat, name);
    return entry.empty() ? 0 : fat_entry_cluster(l.fat, entry.data());
}

struct Phase {
    const char* name;
    std::vector<std::string> lines; // the whole session
    size_t timed_from;              // lines whose time is taken
    size_t timed_to;
    uint32_t base_lines;  // the session without the measured lines, for the statistics
    const char* written;  // the file whose chain is written, or null
    uint32_t data_reads;  // data sectors the transfer must read
    uint32_t data_writes; // and write
};

} // namespace

int main(int argc, char** argv) {
    Settings settings;
#ifdef TAVREK_SIM_BIN
    settings.sim = TAVREK_SIM_BIN;
#endif
#ifdef TAVREK_BIN
    settings.monitor = TAVREK_BIN;
#endif
    int status = 0;
    if (!bench_parse_options("file_throughput", argc, argv,
                             {bench_text("--sim", &settings.sim),
                              bench_text("--monitor", &settings.monitor),
                              bench_text("--keep", &settings.keep),
                              bench_count("--pace", &settings.pace, 1, 100000000),
                              bench_count("--fill", &settings.fill, 0, 255),
                              bench_count("--bytes", &settings.bytes, 512, 64u << 20)},
                             print_help, &status)) {
        return status;
    }
    if (settings.sim.empty() || settings.monitor.empty()) {
        std::fprintf(stderr, "file_throughput: give --sim PATH and --monitor PATH\n");
        return 2;
    }
    const std::string directory = bench_directory(settings.keep, "file-throughput");
    if (directory.empty()) {
        return 1;
    }
    const std::string n = std::to_string(settings.bytes);
    const uint32_t data_sectors = (settings.bytes + 511) / 512;
    std::printf("file_throughput: %u bytes at %u bit/s, 8N1\n", settings.bytes, settings.pace);
    int failures = 0;
    for (const Volume& v : volumes) {
        std::string image = directory + "/" + v.name + ".img";
        std::filesystem::remove(image);
        std::string output;
        // Unpaced: format and write the source file.
        std::vector<std::string> setup = {"fi",
                                          std::string("fm ") + v.format,
                                          "Y",
                                          "fo 0x0A SRC.BIN",
                                          "fw " + n + " " + std::to_string(settings.fill),
                                          "fc"};
        if (run_session(settings, image, v.size, 0, setup, 0, 0, directory + "/setup.json",
                        &output) < 0 ||
            output.find("rc=0 FR_OK\n>rc=0 FR_OK\n>>rc=0 FR_OK") == std::string::npos) {
            std::fprintf(stderr, "file_throughput: %s setup failed:\n%s\n", v.name, output.c_str());
            return 1;
        }
        const Phase phases[] = {
            {"fr", {"fi", "fo 1 SRC.BIN", "fr " + n}, 2, 2, 2, nullptr, data_sectors, 0},
            {"fw",
             {"fi", "fo 0x0A W.BIN", "fw " + n + " 0x5A", "fc"},
             2,
             3,
             2,
             "W       BIN",
             0,
             data_sectors},
            {"fx",
             {"fi", "fo 1 SRC.BIN", "fc", "fx SRC.BIN DST.BIN"},
             3,
             3,
             3,
             "DST     BIN",
             data_sectors,
             data_sectors},
        };
        Layout layout;
        if (!read_layout(image, &layout)) {
            std::fprintf(stderr, "file_throughput: %s: no FAT16/32 volume\n", v.name);
            return 1;
        }
        std::printf("%s: %u-byte clusters, %u FAT%s\n", v.name, layout.fat.cluster_size * 512,
                    layout.fat.fat_count, layout.fat.fat_count == 1 ? "" : "s");
        for (const Phase& p : phases) {
            std::vector<std::string> base(p.lines.begin(), p.lines.begin() + p.base_lines);
            std::string base_stats = directory + "/" + v.name + "-" + p.name + "-base.json";
            std::string stats = directory + "/" + v.name + "-" + p.name + ".json";
            output.clear();
            if (run_session(settings, image, v.size, settings.pace, base, 0, 0, base_stats,
                            &output) < 0) {
                std::fprintf(stderr, "file_throughput: %s %s base run failed\n", v.name, p.name);
                return 1;
            }
            output.clear();
            double seconds = run_session(settings, image, v.size, settings.pace, p.lines,
                                         p.timed_from, p.timed_to, stats, &output);
            if (seconds < 0) {
                std::fprintf(stderr, "file_throughput: %s %s run failed:\n%s\n", v.name, p.name,
                             output.c_str());
                return 1;
            }
            Stats before = read_sim_stats(base_stats);
            Stats after = read_sim_stats(stats);
            double line = line_seconds(settings.pace, before, after);
            int64_t reads = after["sectors_read"] - before["sectors_read"];
            int64_t writes = after["sectors_written"] - before["sectors_written"];
            // The fewest sectors: the data, each FAT sector of the written chain once per FAT
            // copy, and the one directory sector of the written file's entry.
            uint32_t minimum = p.data_reads + p.data_writes;
            if (p.written != nullptr && read_layout(image, &layout)) {
                uint32_t first = root_file_cluster(layout, p.written);
                minimum += uint32_t(chain_fat_sectors(layout, first).size()) * layout.fat.fat_count;
                minimum += 1;
            }
            double time_ratio = seconds / line;
            double sector_ratio = double(reads + writes) / minimum;
            bool ok = time_ratio <= 1.10 && sector_ratio <= 1.05;
            failures += ok ? 0 : 1;
            std::printf("  %s: %.3f s, line %.3f s, ratio %.3f (target 1.10); sectors %lld read "
                        "+ %lld written = %lld, minimum %u, ratio %.3f (target 1.05)%s\n",
                        p.name, seconds, line, time_ratio, static_cast<long long>(reads),
                        static_cast<long long>(writes), static_cast<long long>(reads + writes),
                        minimum, sector_ratio, ok ? "" : "  [above target]");
            std::fflush(stdout);
        }
    }
    if (settings.keep.empty()) {
        std::filesystem::remove_all(directory);
    }
    return failures == 0 ? 0 : 3;
}
