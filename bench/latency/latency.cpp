// The monitor's commands behind a USB-serial adapter, whose reply turnaround tavrek-sim models
// with --latency: for each latency, di, fw, fr and fx of a file, fm of the whole card, and fl
// and fs of a directory of 300 files, on a line paced at --pace bit/s. Each prints its wall
// time beside the line's own time for the bytes that crossed it, its round trips (exchanges,
// read-backs and handshakes, from tavrek-sim's --stats) and the card sectors it moved beside
// the fewest the command can move.
//
// Each measured command runs in a session of its own on a copy of one prepared image; a second
// session that stops just before the command gives the statistics to subtract.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
    uint32_t fill = 0x55; // no 0xFF in the data: what ended multi-block reads early
    std::vector<uint32_t> latencies{0, 1, 4, 16};
    std::string only; // commands to run, comma-separated; empty: all
    std::string keep;
};

void print_help() {
    std::printf(
        "Usage: latency [--sim PATH] [--monitor PATH] [--pace BPS] [--bytes N] [--fill BYTE]\n"
        "               [--latency MS,MS,...] [--only CMD,CMD,...] [--keep DIR]\n"
        "\n"
        "Prepares a 64 MiB SDHC image (fm 1 4096, a file of N bytes of BYTE, default 1048576\n"
        "of 85 = 0x55, a directory D of 300 files, 20 items in the root), then for each\n"
        "latency (default 0,1,4,16 ms) runs di, fw N, fr N, fx, fl D, fl of the root (flr),\n"
        "fs D and fm 1 4096 (the commands named\n"
        "by --only) on a line paced at BPS bit/s (default %lu, 8N1). For each it prints the\n"
        "wall time beside the line time, the round trips, and the sectors moved beside the\n"
        "minimum (the data, the FAT sectors of the written chain on each FAT copy, the entry's\n"
        "directory sector). It is a benchmark, not a test.\n",
        static_cast<unsigned long>(DEFAULT_BIT_RATE));
}

struct Phase {
    const char* name;
    std::vector<std::string> lines; // the whole session
    size_t timed_from;              // the measured lines; those before are the base session
    size_t timed_to;
    uint32_t minimum; // sectors, 0 when no minimum is stated
};

bool wanted(const Settings& s, const char* name) {
    if (s.only.empty()) {
        return true;
    }
    std::stringstream list(s.only);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item == name) {
            return true;
        }
    }
    return false;
}

// A result line other than rc=0 anywhere in the output.
bool failed(const std::string& output) {
    for (size_t at = output.find("rc="); at != std::string::npos; at = output.find("rc=", at + 3)) {
        if (at + 3 < output.size() && output[at + 3] != '0') {
            return true;
        }
    }
    return false;
}

// FAT sectors holding the entries of a contiguous chain for `bytes`, times the FAT copies.
uint32_t fat_sectors_written(const std::string& path, uint32_t bytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> image(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
    const FatLayout layout = fat_layout(image);
    const uint32_t cluster_bytes = layout.cluster_size * 512;
    if (layout.fat_bits == 0 || cluster_bytes == 0) {
        return 0;
    }
    const uint32_t entry_bytes = layout.fat_bits == 32 ? 4 : 2;
    const uint32_t clusters = (bytes + cluster_bytes - 1) / cluster_bytes;
    return (clusters * entry_bytes + 511) / 512 * layout.fat_count;
}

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
    if (!bench_parse_options(
            "latency", argc, argv,
            {bench_text("--sim", &settings.sim), bench_text("--monitor", &settings.monitor),
             bench_text("--keep", &settings.keep), bench_text("--only", &settings.only),
             bench_count("--pace", &settings.pace, 1, 100000000),
             bench_count("--fill", &settings.fill, 0, 255),
             bench_count("--bytes", &settings.bytes, 512, 16u << 20),
             bench_list("--latency", &settings.latencies, 0, 60000)},
            print_help, &status)) {
        return status;
    }
    if (settings.sim.empty() || settings.monitor.empty()) {
        std::fprintf(stderr, "latency: give --sim PATH and --monitor PATH\n");
        return 2;
    }
    const std::string directory = bench_directory(settings.keep, "latency");
    if (directory.empty()) {
        return 1;
    }
    const std::string prepared = directory + "/prepared.img";
    std::filesystem::remove(prepared);
    const std::string n = std::to_string(settings.bytes);
    SimSession session;
    session.sim = settings.sim;
    session.monitor = settings.monitor;
    session.size = "64M";
    session.image = prepared;
    session.stats = directory + "/setup.json";
    std::vector<std::string> setup = {
        "fi", "fm 1 4096", "Y", "fo 0x0A SRC.BIN", "fw " + n + " " + std::to_string(settings.fill),
        "fc", "fk D"};
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "fo 0x0A D/F%03d.BIN", i);
        setup.push_back(name);
        setup.push_back("fc");
    }
    for (int i = 0; i < 18; ++i) { // with SRC.BIN and D, 20 items in the root
        char name[32];
        std::snprintf(name, sizeof name, "fo 0x0A R%02d.BIN", i);
        setup.push_back(name);
        setup.push_back("fc");
    }
    std::string output;
    if (run_sim_session(session, setup, 0, 0, &output) < 0 || failed(output)) {
        std::fprintf(stderr, "latency: preparing the image failed:\n%s\n", output.c_str());
        return 1;
    }
    const uint32_t data = (settings.bytes + 511) / 512;
    const uint32_t fat = fat_sectors_written(prepared, settings.bytes);
    const Phase phases[] = {
        {"di", {"di"}, 0, 0, 0},
        {"fw", {"fi", "fo 0x0A W.BIN", "fw " + n + " 0x55", "fc"}, 2, 3, data + fat + 1},
        {"fr", {"fi", "fo 1 SRC.BIN", "fr " + n}, 2, 2, data},
        {"fx", {"fi", "fo 1 SRC.BIN", "fc", "fx SRC.BIN DST.BIN"}, 3, 3, 2 * data + fat + 1},
        {"fl", {"fi", "fo 1 SRC.BIN", "fc", "fl D"}, 3, 3, 0},
        {"flr", {"fi", "fo 1 SRC.BIN", "fc", "fl"}, 3, 3, 0},
        {"fs", {"fi", "fo 1 SRC.BIN", "fc", "fs D"}, 3, 3, 0},
        {"fm", {"fi", "fm 1 4096", "Y"}, 1, 2, 0},
    };
    std::printf("latency: %u bytes of 0x%02X at %u bit/s, 8N1, 64 MiB SDHC, fm 1 4096\n",
                settings.bytes, settings.fill, settings.pace);
    // Trips count messages that ask for a reply; replies that overlap still count one each.
    // Waits estimate the turnarounds the host sat through: the time beyond the line's own, in
    // units of the latency.
    // waits0 counts the same against the wall time at latency 0 in this run, when it was measured.
    std::printf("%-4s %-3s %9s %9s %6s %7s %7s %7s %7s %7s %8s %8s %6s\n", "ms", "cmd", "wall s",
                "line s", "ratio", "trips", "exch", "rb", "waits~", "waits0", "sectors", "minimum",
                "ratio");
    int failures = 0;
    std::vector<double> wall_at_0(sizeof phases / sizeof phases[0], -1.0);
    for (uint32_t latency : settings.latencies) {
        for (const Phase& p : phases) {
            if (!wanted(settings, p.name)) {
                continue;
            }
            const std::string image = directory + "/run.img";
            std::filesystem::copy_file(prepared, image,
                                       std::filesystem::copy_options::overwrite_existing);
            session.image = image;
            session.pace = settings.pace;
            session.latency_ms = latency;
            std::vector<std::string> base(p.lines.begin(), p.lines.begin() + long(p.timed_from));
            session.stats = directory + "/base.json";
            output.clear();
            if (run_sim_session(session, base, 0, 0, &output) < 0) {
                std::fprintf(stderr, "latency: %s base run failed\n", p.name);
                return 1;
            }
            std::filesystem::copy_file(prepared, image,
                                       std::filesystem::copy_options::overwrite_existing);
            session.stats = directory + "/run.json";
            output.clear();
            const double seconds =
                run_sim_session(session, p.lines, p.timed_from, p.timed_to, &output);
            const bool bad = seconds < 0 || failed(output);
            failures += bad ? 1 : 0;
            SimStats before = read_sim_stats(directory + "/base.json");
            SimStats after = read_sim_stats(directory + "/run.json");
            const double line = line_seconds(settings.pace, before, after);
            const int64_t exchanges = after["exchange"] - before["exchange"];
            const int64_t readbacks = after["readback"] - before["readback"];
            const int64_t trips = exchanges + readbacks + after["handshake"] - before["handshake"];
            const int64_t sectors = after["sectors_read"] - before["sectors_read"] +
                                    after["sectors_written"] - before["sectors_written"];
            char minimum[32] = "-";
            char ratio[32] = "-";
            if (p.minimum != 0) {
                std::snprintf(minimum, sizeof minimum, "%u", p.minimum);
                std::snprintf(ratio, sizeof ratio, "%.3f", double(sectors) / p.minimum);
            }
            char waits[32] = "-";
            char waits0[32] = "-";
            const size_t index = size_t(&p - phases);
            if (latency == 0) {
                wall_at_0[index] = seconds;
            } else {
                std::snprintf(waits, sizeof waits, "%.0f", (seconds - line) * 1000.0 / latency);
                if (wall_at_0[index] >= 0) {
                    std::snprintf(waits0, sizeof waits0, "%.0f",
                                  (seconds - wall_at_0[index]) * 1000.0 / latency);
                }
            }
            std::printf("%-4u %-3s %9.3f %9.3f %6.2f %7lld %7lld %7lld %7s %7s %8lld %8s %6s%s\n",
                        latency, p.name, seconds, line, line > 0 ? seconds / line : 0.0,
                        static_cast<long long>(trips), static_cast<long long>(exchanges),
                        static_cast<long long>(readbacks), waits, waits0,
                        static_cast<long long>(sectors), minimum, ratio, bad ? "  FAILED" : "");
            std::fflush(stdout);
        }
    }
    if (settings.keep.empty()) {
        std::filesystem::remove_all(directory);
    }
    return failures == 0 ? 0 : 3;
}
