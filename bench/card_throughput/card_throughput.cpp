// Reads and writes sectors through the card layer against tavrek-sim on a paced line, and sets
// the time taken beside the time the line itself needs for the bytes that crossed it.
//
// The driver runs tavrek-sim three times on the paced line, each with this program as its command
// in client mode: initialisation only, then also the writes, then also the reads. The differences
// between the runs' --stats give the bytes and messages of each phase; the client times the phases
// itself. A fourth, unpaced run shows what the software path (host and emulator) costs without
// any line at all.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "card/bridge.h"
#include "card/card.h"
#include "tests/support/child_process.h"

namespace {

struct Settings {
    std::string sim;
    uint32_t pace = DEFAULT_BIT_RATE; // 0: unpaced
    uint32_t sectors = 2048;          // 1 MiB
    uint32_t run = 8;                 // sectors per card_read / card_write, as br and bw move them
    std::string keep;                 // directory to keep the image, stats and results in
};

void print_help() {
    std::printf(
        "Usage: card_throughput [--sim PATH] [--pace BPS] [--sectors N] [--run N] [--keep DIR]\n"
        "\n"
        "Writes and reads N sectors (default 2048, 1 MiB) on an emulated SDHC card through\n"
        "tavrek-sim paced at BPS bit/s (default %lu, 8N1), RUN sectors per call (default 8,\n"
        "1 to 255), and prints each phase's time beside the time its bytes need on the line.\n"
        "The ratio shows what the host adds to the line's own time. An unpaced run follows,\n"
        "which shows the cost of the software path alone.\n"
        "\n"
        "  --sim PATH   tavrek-sim to use (default: the one built beside this program)\n"
        "  --keep DIR   keep the image, statistics and results in DIR instead of a temporary "
        "one\n",
        static_cast<unsigned long>(DEFAULT_BIT_RATE));
}

// The pattern of sector `sector`: every byte value occurs, 0xFF (doubled on the wire) included.
void fill_sector(uint8_t* data, uint32_t sector) {
    for (uint32_t i = 0; i < SECTOR_SIZE; ++i) {
        data[i] = static_cast<uint8_t>(sector * 7 + i * 13);
    }
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Client mode: runs the phases named in `phases` on the card behind port 1.
int run_client(const std::string& phases, const Settings& settings, const std::string& result) {
    if (bridge_open(1, settings.pace) == 0) {
        std::fprintf(stderr, "card_throughput: the bridge did not answer\n");
        return 1;
    }
    if (card_init(0) != 0) {
        std::fprintf(stderr, "card_throughput: card_init failed\n");
        return 1;
    }
    std::vector<uint8_t> buffer(settings.run * SECTOR_SIZE);
    std::vector<uint8_t> expected(SECTOR_SIZE);
    std::ofstream out(result);
    if (phases.find("write") != std::string::npos) {
        int64_t start = now_ns();
        for (uint32_t s = 0; s < settings.sectors; s += settings.run) {
            uint32_t count = std::min(settings.run, settings.sectors - s);
            for (uint32_t k = 0; k < count; ++k) {
                fill_sector(buffer.data() + k * SECTOR_SIZE, s + k);
            }
            if (card_write(0, buffer.data(), s, static_cast<uint8_t>(count)) != DR_OK) {
                std::fprintf(stderr, "card_throughput: write of sector %u failed\n", s);
                return 1;
            }
        }
        if (card_control(0, DC_SYNC, nullptr) != DR_OK) {
            std::fprintf(stderr, "card_throughput: sync failed\n");
            return 1;
        }
        out << "write_ns " << now_ns() - start << "\n";
    }
    if (phases.find("read") != std::string::npos) {
        int64_t start = now_ns();
        for (uint32_t s = 0; s < settings.sectors; s += settings.run) {
            uint32_t count = std::min(settings.run, settings.sectors - s);
            if (card_read(0, buffer.data(), s, static_cast<uint8_t>(count)) != DR_OK) {
                std::fprintf(stderr, "card_throughput: read of sector %u failed\n", s);
                return 1;
            }
            for (uint32_t k = 0; k < count; ++k) {
                fill_sector(expected.data(), s + k);
                if (std::memcmp(buffer.data() + k * SECTOR_SIZE, expected.data(), SECTOR_SIZE)) {
                    std::fprintf(stderr, "card_throughput: sector %u read back wrong\n", s + k);
                    return 1;
                }
            }
        }
        out << "read_ns " << now_ns() - start << "\n";
    }
    return out.good() ? 0 : 1;
}

// "name value" lines of a result file.
std::map<std::string, int64_t> read_result(const std::string& path) {
    std::map<std::string, int64_t> values;
    std::ifstream in(path);
    std::string name;
    int64_t value;
    while (in >> name >> value) {
        values[name] = value;
    }
    return values;
}

// The numbers of the --stats JSON object that the benchmark uses, by key.
std::map<std::string, int64_t> read_sim_stats(const std::string& path) {
    return read_stats(path, {"bytes_from_host", "bytes_to_host", "exchange", "readback", "control",
                             "sectors_read", "sectors_written"});
}

// Runs tavrek-sim with this program as client for `phases`; 0 on success.
int run_sim(const Settings& settings, const std::string& self, const std::string& directory,
            const std::string& phases, const std::string& stats, const std::string& result) {
    std::vector<std::string> args = {settings.sim,
                                     "--image",
                                     directory + "/card.img",
                                     "--size",
                                     std::to_string(settings.sectors / 2048 + 2) + "M",
                                     "--type",
                                     "sdhc",
                                     "--stats",
                                     stats};
    if (settings.pace != 0) {
        args.insert(args.end(), {"--pace", std::to_string(settings.pace)});
    }
    // The client's own --pace is only the bit rate it asks of the (pseudo-)terminal.
    uint32_t bit_rate = settings.pace != 0 ? settings.pace : DEFAULT_BIT_RATE;
    args.insert(args.end(),
                {"--", self, "--client", phases, "--result", result, "--pace",
                 std::to_string(bit_rate), "--sectors", std::to_string(settings.sectors), "--run",
                 std::to_string(settings.run)});
    Child child = child_start(args, ChildStreams{});
    const int status = child_wait(&child);
    if (status == 127) {
        std::fprintf(stderr, "card_throughput: cannot run %s\n", args[0].c_str());
    }
    return status >= 0 ? status : 1;
}

// The time the line itself needs for a phase, from its statistics: every byte takes 10 bit
// times (8N1). The bridge answers only once a request is complete, but streams a read-back's
// reply while the request still arrives: so each exchange adds its one reply byte to the bytes
// sent, each read-back its closing framing byte, and the rest of a read-back's reply overlaps.
double line_seconds(uint32_t pace, std::map<std::string, int64_t> before,
                    std::map<std::string, int64_t> after) {
    int64_t bytes = after["bytes_from_host"] - before["bytes_from_host"] +
                    (after["exchange"] - before["exchange"]) +
                    (after["readback"] - before["readback"]);
    return static_cast<double>(bytes) * 10.0 / pace;
}

void print_phase(const char* name, const Settings& settings, int64_t host_ns, int64_t unpaced_ns,
                 std::map<std::string, int64_t> before, std::map<std::string, int64_t> after) {
    double line_s = line_seconds(settings.pace, before, after);
    double host_s = static_cast<double>(host_ns) / 1e9;
    double unpaced_s = static_cast<double>(unpaced_ns) / 1e9;
    std::printf("%-5s %u sectors: host %.3f s, line %.3f s, ratio %.3f (%.1f KiB/s); "
                "unpaced %.3f s = %.1f %% of the line time\n",
                name, settings.sectors, host_s, line_s, host_s / line_s,
                settings.sectors * 0.5 / host_s, unpaced_s, 100.0 * unpaced_s / line_s);
    std::printf("      %lld bytes out, %lld in; %lld exchanges, %lld read-backs, %lld control "
                "writes\n",
                static_cast<long long>(after["bytes_from_host"] - before["bytes_from_host"]),
                static_cast<long long>(after["bytes_to_host"] - before["bytes_to_host"]),
                static_cast<long long>(after["exchange"] - before["exchange"]),
                static_cast<long long>(after["readback"] - before["readback"]),
                static_cast<long long>(after["control"] - before["control"]));
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
#ifdef TAVREK_SIM_BIN
    settings.sim = TAVREK_SIM_BIN;
#endif
    std::string client_phases; // the client's run (internal: the benchmark starts itself)
    std::string result;
    int status = 0;
    if (!bench_parse_options(
            "card_throughput", argc, argv,
            {bench_text("--sim", &settings.sim), bench_text("--keep", &settings.keep),
             bench_count("--pace", &settings.pace, 1, 100000000),
             bench_count("--sectors", &settings.sectors, 1, 1u << 22),
             bench_count("--run", &settings.run, 1, 255), bench_text("--client", &client_phases),
             bench_text("--result", &result)},
            print_help, &status)) {
        return status;
    }
    const bool client = !client_phases.empty();
    if (client) {
        return run_client(client_phases, settings, result);
    }
    if (settings.sim.empty()) {
        std::fprintf(stderr, "card_throughput: no tavrek-sim; give --sim PATH\n");
        return 2;
    }

    std::string directory = settings.keep;
    if (directory.empty()) {
        char pattern[] = "/tmp/card-throughput-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("card_throughput: mkdtemp");
            return 1;
        }
        directory = pattern;
    } else {
        std::filesystem::create_directories(directory);
    }
    std::filesystem::remove(directory + "/card.img");
    std::string self = std::filesystem::canonical("/proc/self/exe").string();

    // Runs 0 to 2 on the paced line, run 3 unpaced.
    const char* runs[4] = {"init", "init,write", "init,write,read", "init,write,read"};
    std::map<std::string, int64_t> stats[4];
    std::map<std::string, int64_t> results[4];
    for (int k = 0; k < 4; ++k) {
        Settings run = settings;
        if (k == 3) {
            run.pace = 0;
        }
        std::string stats_path = directory + "/stats-" + std::to_string(k) + ".json";
        std::string result_path = directory + "/result-" + std::to_string(k) + ".txt";
        if (run_sim(run, self, directory, runs[k], stats_path, result_path) != 0) {
            std::fprintf(stderr, "card_throughput: the %s run%s failed\n", runs[k],
                         k == 3 ? " (unpaced)" : "");
            return 1;
        }
        stats[k] = read_sim_stats(stats_path);
        results[k] = read_result(result_path);
    }
    std::printf("card_throughput: %u bit/s, %u sectors per call\n", settings.pace, settings.run);
    print_phase("write", settings, results[2]["write_ns"], results[3]["write_ns"], stats[0],
                stats[1]);
    print_phase("read", settings, results[2]["read_ns"], results[3]["read_ns"], stats[1], stats[2]);
    if (settings.keep.empty()) {
        std::filesystem::remove_all(directory);
    }
    return 0;
}
