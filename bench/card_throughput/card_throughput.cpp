// Reads and writes sectors through the card layer against tavrek-sim on a paced line, and sets
// the time taken beside the time the line itself needs for the bytes that crossed it.
//
// The driver runs tavrek-sim three times, each with this program as its command in client mode:
// initialisation only, then also the writes, then also the reads. The differences between the
// runs' --stats give the bytes of each phase; the client times the phases itself.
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

#include "card/bridge.h"
#include "card/card.h"

namespace {

struct Settings {
    std::string sim;
    uint32_t pace = 312500;
    uint32_t sectors = 2048; // 1 MiB
    uint32_t run = 8;        // sectors per card_read / card_write, as br and bw move them
    std::string keep;        // directory to keep the image, stats and results in
};

void print_help() {
    std::printf(
        "Usage: card_throughput [--sim PATH] [--pace BPS] [--sectors N] [--run N] [--keep DIR]\n"
        "\n"
        "Writes and reads N sectors (default 2048, 1 MiB) on an emulated SDHC card through\n"
        "tavrek-sim paced at BPS bit/s (default 312500, 8N1), RUN sectors per call (default 8,\n"
        "1 to 255), and prints each phase's time beside the time its bytes need on the line.\n"
        "The ratio shows what the host adds to the line's own time.\n"
        "\n"
        "  --sim PATH   tavrek-sim to use (default: the one built beside this program)\n"
        "  --keep DIR   keep the image, statistics and results in DIR instead of a temporary "
        "one\n");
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
std::map<std::string, int64_t> read_stats(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string json = text.str();
    std::map<std::string, int64_t> values;
    for (const char* key : {"bytes_from_host", "bytes_to_host", "exchange", "readback", "control",
                            "sectors_read", "sectors_written"}) {
        std::string quoted = std::string("\"") + key + "\":";
        size_t at = json.find(quoted);
        if (at != std::string::npos) {
            values[key] = std::strtoll(json.c_str() + at + quoted.size(), nullptr, 10);
        }
    }
    return values;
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
                                     "--pace",
                                     std::to_string(settings.pace),
                                     "--stats",
                                     stats,
                                     "--",
                                     self,
                                     "--client",
                                     phases,
                                     "--result",
                                     result,
                                     "--pace",
                                     std::to_string(settings.pace),
                                     "--sectors",
                                     std::to_string(settings.sectors),
                                     "--run",
                                     std::to_string(settings.run)};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        execv(argv[0], argv.data());
        std::fprintf(stderr, "card_throughput: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void print_phase(const char* name, const Settings& settings, int64_t host_ns,
                 std::map<std::string, int64_t> before, std::map<std::string, int64_t> after) {
    int64_t bytes_out = after["bytes_from_host"] - before["bytes_from_host"];
    int64_t bytes_in = after["bytes_to_host"] - before["bytes_to_host"];
    // Every byte takes 10 bit times (8N1); the bridge answers only after a request is complete,
    // so the two directions follow each other rather than overlap.
    double line_s = static_cast<double>(bytes_out + bytes_in) * 10.0 / settings.pace;
    double host_s = static_cast<double>(host_ns) / 1e9;
    std::printf("%-6s %6u sectors  host %8.3f s  line %8.3f s  ratio %.3f  %7.1f KiB/s  "
                "(%lld bytes out, %lld in; %lld exchanges, %lld read-backs, %lld control)\n",
                name, settings.sectors, host_s, line_s, host_s / line_s,
                settings.sectors * 0.5 / host_s, static_cast<long long>(bytes_out),
                static_cast<long long>(bytes_in),
                static_cast<long long>(after["exchange"] - before["exchange"]),
                static_cast<long long>(after["readback"] - before["readback"]),
                static_cast<long long>(after["control"] - before["control"]));
}

int parse_count(const char* text, uint32_t* value, uint32_t low, uint32_t high) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) {
        return 0;
    }
    *value = static_cast<uint32_t>(v);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
#ifdef TAVREK_SIM_BIN
    settings.sim = TAVREK_SIM_BIN;
#endif
    std::string client_phases;
    std::string result;
    bool client = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            print_help();
            return 0;
        } else if (a == "--sim" && has_value) {
            settings.sim = argv[++i];
        } else if (a == "--keep" && has_value) {
            settings.keep = argv[++i];
        } else if (a == "--pace" && has_value) {
            if (!parse_count(argv[++i], &settings.pace, 1, 0xFFFFFFFFu)) {
                std::fprintf(stderr, "card_throughput: bad --pace\n");
                return 2;
            }
        } else if (a == "--sectors" && has_value) {
            if (!parse_count(argv[++i], &settings.sectors, 1, 1u << 22)) {
                std::fprintf(stderr, "card_throughput: bad --sectors\n");
                return 2;
            }
        } else if (a == "--run" && has_value) {
            if (!parse_count(argv[++i], &settings.run, 1, 255)) {
                std::fprintf(stderr, "card_throughput: bad --run (1 to 255)\n");
                return 2;
            }
        } else if (a == "--client" && has_value) {
            client = true;
            client_phases = argv[++i];
        } else if (a == "--result" && has_value) {
            result = argv[++i];
        } else {
            std::fprintf(stderr, "card_throughput: unknown argument %s (see --help)\n", argv[i]);
            return 2;
        }
    }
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

    const char* runs[3] = {"init", "init,write", "init,write,read"};
    std::map<std::string, int64_t> stats[3];
    std::map<std::string, int64_t> results;
    for (int k = 0; k < 3; ++k) {
        std::string stats_path = directory + "/stats-" + std::to_string(k) + ".json";
        std::string result_path = directory + "/result-" + std::to_string(k) + ".txt";
        if (run_sim(settings, self, directory, runs[k], stats_path, result_path) != 0) {
            std::fprintf(stderr, "card_throughput: the %s run failed\n", runs[k]);
            return 1;
        }
        stats[k] = read_stats(stats_path);
        if (k == 2) {
            results = read_result(result_path);
        }
    }
    std::printf("card_throughput: %u bit/s, %u sectors per call\n", settings.pace, settings.run);
    print_phase("write", settings, results["write_ns"], stats[0], stats[1]);
    print_phase("read", settings, results["read_ns"], stats[1], stats[2]);
    if (settings.keep.empty()) {
        std::filesystem::remove_all(directory);
    }
    return 0;
}
