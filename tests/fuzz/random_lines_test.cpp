// Hostile input: random lines, most of them shaped like commands with random arguments, typed
// into the built monitor on tavrek-sim's emulated card (unpaced). The run must end by itself at the
// end of input, with status 0, never crash and never stall. TAVREK_RANDOM_LINES sets the number
// of lines (default 20000; the long run uses 1000000), TAVREK_RANDOM_SEED the generator's seed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// Longest silence of the monitor accepted between two pieces of output: a command that ends
// never takes this long on a 4 MiB card, one that hangs always does.
constexpr int STALL_LIMIT_MS = 60000;

uint64_t from_environment(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

// Random command lines. Transfers are kept mostly short, so that a million lines finish in hours
// rather than days; now and then a length or count is any 32-bit number.
class LineMaker {
  public:
    explicit LineMaker(uint64_t seed) : random_(seed) {}

    std::string line() {
        const uint32_t kind = pick(100);
        if (kind < 60) {
            return command();
        }
        if (kind < 70) {
            return noise(120 + pick(120), true); // past the line limit
        }
        if (kind < 80) {
            return number(); // answers to the editor and the format question
        }
        return noise(pick(40), pick(4) == 0);
    }

  private:
    std::mt19937_64 random_;

    uint32_t pick(uint32_t below) { return uint32_t(random_() % below); }

    std::string noise(uint32_t length, bool any_byte) {
        std::string text;
        for (uint32_t i = 0; i < length; ++i) {
            char c = any_byte ? char(pick(256)) : char(32 + pick(95));
            text += c == '\n' ? ' ' : c;
        }
        return text;
    }

    std::string number() {
        static const char* const special[] = {"0",          "-1",         "0x",
                                              "4294967295", "4294967296", "99999999999999",
                                              "0b",         "08",         "-0x80000000"};
        char text[32];
        switch (pick(8)) {
        case 0:
            return special[pick(sizeof special / sizeof special[0])];
        case 1:
            std::snprintf(text, sizeof text, "0x%X", unsigned(random_()));
            return text;
        case 2:
            std::snprintf(text, sizeof text, "0b%u%u%u", pick(2), pick(2), pick(2));
            return text;
        case 3:
            std::snprintf(text, sizeof text, "0%o", pick(4096));
            return text;
        case 4:
            std::snprintf(text, sizeof text, "-%u", pick(5000));
            return text;
        default:
            std::snprintf(text, sizeof text, "%u", pick(pick(4) == 0 ? 9000 : 16));
            return text;
        }
    }

    // A length for a file transfer: short, rarely anything.
    std::string length() {
        char text[16];
        std::snprintf(text, sizeof text, "%u", pick(100) == 0 ? unsigned(random_()) : pick(6000));
        return text;
    }

    std::string path() {
        static const char* const names[] = {"/",
                                            "A.TXT",
                                            "/SUB",
                                            "SUB/B.BIN",
                                            "0:/C",
                                            "1:/X",
                                            "..",
                                            ".",
                                            "/SUB/..",
                                            "LONG NAME.TX",
                                            "a.b.c",
                                            "*",
                                            "SUB/DEEP",
                                            "//",
                                            "NUL",
                                            "0:",
                                            "/SUB/DEEP/Z",
                                            "\xE5X.TXT",
                                            "TOOLONGNAME.TEXT",
                                            "D/E/F/G",
                                            " A.TXT",
                                            "SUB\\B.BIN",
                                            "/A.TXT/X",
                                            "0:/SUB/",
                                            "-1",
                                            "."};
        std::string text = names[pick(sizeof names / sizeof names[0])];
        if (pick(10) == 0) {
            text += '/';
            text += noise(pick(12), false);
        }
        return text;
    }

    // Appends a blank and `piece`. One piece per statement, so that the random numbers are
    // drawn in the same order by every compiler.
    static void argument(std::string* text, const std::string& piece) {
        *text += ' ';
        *text += piece;
    }

    std::string command() {
        static const char* const commands[] = {"bd", "be", "bf", "br", "bw", "dd", "di", "ds",
                                               "fa", "fc", "fd", "fe", "fi", "fk", "fl", "fm",
                                               "fn", "fo", "fr", "fs", "fu", "fw", "fx"};
        const std::string name = commands[pick(sizeof commands / sizeof commands[0])];
        std::string text = name;
        if (pick(20) == 0) {
            text[1] = char(text[1] - 'a' + 'A'); // not a command
        }
        if (name == "fi" || name == "di" || name == "ds" || name == "fc") {
            if (pick(4) == 0) {
                argument(&text, noise(pick(8), false));
            }
        } else if (name == "fd" || name == "fr") {
            argument(&text, length());
        } else if (name == "fw") {
            argument(&text, length());
            argument(&text, number());
        } else if (name == "fo") {
            argument(&text, std::to_string(pick(64)));
            argument(&text, path());
        } else if (name == "fa") {
            argument(&text, number());
            argument(&text, number());
            argument(&text, path());
        } else if (name == "fk" || name == "fu" || name == "fl" || name == "fs") {
            argument(&text, path());
        } else if (name == "fn" || name == "fx") {
            argument(&text, path());
            argument(&text, path());
        } else {
            const uint32_t arguments = pick(5);
            for (uint32_t i = 0; i < arguments; ++i) {
                if (pick(8) == 0) {
                    text += number(); // run together with what precedes it
                } else {
                    argument(&text, number());
                }
            }
        }
        return text;
    }
};

struct MonitorRun {
    int status = -1;
    bool stalled = false;
    std::string tail; // the last bytes of the monitor's output
    uint64_t output_bytes = 0;
};

// Runs `command` with `input_path` as standard input and standard error into `errors_path`;
// keeps only the end of the output.
MonitorRun run_with_watchdog(const std::vector<std::string>& command, const std::string& input_path,
                             const std::string& errors_path) {
    MonitorRun run;
    ChildStreams streams;
    streams.input = open(input_path.c_str(), O_RDONLY);
    streams.pipe_output = true;
    streams.error = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Child child = child_start(command, streams);
    close(streams.input);
    close(streams.error);
    if (child.pid < 0) {
        return run;
    }
    char chunk[65536];
    for (;;) {
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, STALL_LIMIT_MS) <= 0) {
            run.stalled = true;
            child_kill(child);
            break;
        }
        const ssize_t n = read(child.out, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        run.output_bytes += uint64_t(n);
        run.tail.append(chunk, size_t(n));
        if (run.tail.size() > 8192) {
            run.tail.erase(0, run.tail.size() - 4096);
        }
    }
    const int status = child_wait(&child);
    if (!run.stalled) {
        run.status = status;
    }
    return run;
}

TEST(RandomLines, MonitorOnTheEmulatedCardEndsCleanly) {
    const uint64_t lines = from_environment("TAVREK_RANDOM_LINES", 20000);
    const uint64_t seed = from_environment("TAVREK_RANDOM_SEED", 20261222);
    char pattern[] = "/tmp/tavrek-random-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;
    const std::string input_path = (directory / "input.txt").string();
    const std::string errors_path = (directory / "errors.txt").string();
    {
        // A card that starts out formatted and mounted gives the file commands something to do.
        std::FILE* input = std::fopen(input_path.c_str(), "wb");
        ASSERT_NE(input, nullptr);
        std::fputs("di\nfi\nfm 0 4096\nY\nfi\nfo 0x0A A.TXT\nfw 3000 0x41\nfc\nfk SUB\n", input);
        LineMaker maker(seed);
        for (uint64_t i = 0; i < lines; ++i) {
            const std::string text = maker.line() + "\n";
            std::fwrite(text.data(), 1, text.size(), input);
        }
        std::fputs(".\n", input); // ends a dialogue the last lines may have opened
        std::fclose(input);
    }
    const auto start = std::chrono::steady_clock::now();
    const MonitorRun run =
        run_with_watchdog({TAVREK_SIM_BIN, "--image", (directory / "card.img").string(), "--size",
                           "4M", "--type", "sdhc", "--", TAVREK_BIN},
                          input_path, errors_path);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string errors;
    {
        // The end of standard error: a sanitiser's report, or the emulator's last diagnostics.
        std::ifstream in(errors_path, std::ios::binary);
        errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        errors.erase(0, errors.size() > 4096 ? errors.size() - 4096 : 0);
    }
    std::filesystem::remove_all(directory);
    std::printf("%llu random lines (seed %llu) in %.1f s, %llu bytes of output\n",
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(seed),
                seconds, static_cast<unsigned long long>(run.output_bytes));
    EXPECT_FALSE(run.stalled) << "no output for " << STALL_LIMIT_MS << " ms; output ends:\n"
                              << run.tail << "\nstandard error ends:\n"
                              << errors;
    EXPECT_EQ(run.status, 0) << "output ends:\n"
                             << run.tail << "\nstandard error ends:\n"
                             << errors;
    // The end of input reached the prompt loop: the last prompt, then the newline of the exit.
    ASSERT_GE(run.tail.size(), 2u);
    EXPECT_EQ(run.tail.substr(run.tail.size() - 2), ">\n") << run.tail;
}

} // namespace
