// Ctrl-C through tavrek-sim: an interrupt during a long transfer stops that command, the file keeps
// what was written and closes cleanly, and the session goes on; at the prompt an interrupt still
// ends the monitor, and tavrek-sim ends with its status. The interrupt is sent the two ways a
// terminal's Ctrl-C can reach the monitor: to the monitor alone, and to the whole process group
// (tavrek-sim included, which must leave it to its command).
//
// Under wine the interrupt reaches tavrek.exe as a console control event (wine turns SIGINT into
// CTRL_C_EVENT). The test wrapper runs wine under `timeout`, which puts it in a process group of
// its own and would kill it 5 s after passing an interrupt on; so there the whole-group case sends
// the interrupt to tavrek-sim's group (tavrek-sim, the wrapper and its output filter must outlive
// it) and to tavrek.exe itself, which a terminal's group would include. Wine's standard output
// passes a line-buffered filter, so the test waits for whole lines, never for a bare prompt.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/system/volume_fixture.h"

namespace {

constexpr uint32_t MIB = 1048576;

enum class Target { MONITOR, GROUP };

struct InterruptCase {
    const char* name;
    Target target;
};

void PrintTo(const InterruptCase& c, std::ostream* out) {
    *out << c.name;
}

// The processes below `parent`, from /proc.
std::vector<pid_t> descendants(pid_t parent) {
    std::vector<pid_t> found;
    std::vector<pid_t> next{parent};
    while (!next.empty()) {
        const pid_t p = next.back();
        next.pop_back();
        std::ifstream children("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) +
                               "/children");
        pid_t child;
        while (children >> child) {
            found.push_back(child);
            next.push_back(child);
        }
    }
    return found;
}

std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// The monitor's process: tavrek natively; under wine the process that runs tavrek.exe (not the
// wrapper, nor `timeout`, whose command lines name it too).
pid_t monitor_process(pid_t sim) {
    for (pid_t p : descendants(sim)) {
        const std::string line = command_line(p);
        const std::string first = line.substr(0, line.find('\0'));
        if (!monitor_under_wine() && first == TAVREK_BIN) {
            return p;
        }
        if (monitor_under_wine() && line.find("tavrek.exe") != std::string::npos &&
            first.find("timeout") == std::string::npos && first.find("bash") == std::string::npos &&
            first.find("tavrek-wine") == std::string::npos) {
            return p;
        }
    }
    return -1;
}

// One monitor session inside tavrek-sim, fed line by line.
class Session {
  public:
    Child child;
    std::string output;

    bool start(const std::vector<std::string>& args) {
        ChildStreams streams;
        streams.pipe_input = true;
        streams.pipe_output = true;
        streams.own_group = true;
        child = child_start(args, streams);
        return child.pid > 0;
    }

    void send(const std::string& text) {
        ASSERT_EQ(write(child.in, text.data(), text.size()), ssize_t(text.size()));
    }

    // Reads standard output until it holds `text`; false when that takes too long.
    bool read_until_holds(const std::string& text, int timeout_ms) {
        return read_until(text, timeout_ms);
    }

  private:
    bool read_until(const std::string& text, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                return false;
            }
            pollfd p{child.out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(child.out, chunk, sizeof chunk);
            if (n <= 0) {
                return false;
            }
            output.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

  public:
    void interrupt(Target target) {
        if (target == Target::GROUP) {
            ASSERT_EQ(kill(-child.pid, SIGINT), 0);
            if (!monitor_under_wine()) {
                return;
            }
        }
        const pid_t monitor = monitor_process(child.pid);
        ASSERT_GT(monitor, 0) << "no monitor process below tavrek-sim";
        ASSERT_EQ(kill(monitor, SIGINT), 0);
    }

    // Waits for tavrek-sim to end while its input stays open: its exit status, or -1.
    int wait_exit(int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                child.pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    ~Session() {
        if (child.pid > 0) {
            kill(-child.pid, SIGKILL);
        }
        child_wait(&child);
    }
};

class Interrupt : public VolumeTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Interrupt, StopsTheTransferNotTheSession) {
    const Target target = GetParam().target;
    make_volume(16, 16384, 4);
    const std::vector<uint8_t> source = pattern(MIB, 3);
    put("SRC.BIN", source);
    Session s;
    // Each reply waits 5 ms, as behind a USB adapter: 1 MiB then takes half a minute.
    ASSERT_TRUE(
        s.start({TAVREK_SIM_BIN, "--image", image, "--latency", "5", "--", monitor_program()}));
    s.send("fi\nfo 0x0A BIG.BIN\nfw " + std::to_string(MIB) + " 0x41\n");
    const std::string opened = BANNER + ">rc=0 FR_OK\n>rc=0 FR_OK\n";
    ASSERT_TRUE(s.read_until_holds(opened, 60000)) << s.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    s.interrupt(target);
    ASSERT_TRUE(s.read_until_holds(" bytes.\n", 30000)) << s.output;
    std::smatch m;
    const std::string after_open = s.output.substr(opened.size());
    ASSERT_TRUE(
        std::regex_search(after_open, m, std::regex("^>Interrupted after (\\d+) bytes\\.\n")))
        << s.output;
    const uint32_t written = static_cast<uint32_t>(std::stoul(m[1]));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, MIB);
    EXPECT_EQ(written % 4096, 0u); // stopped between pieces

    // The file holds what was reported; the next commands work, fx among them, interrupted too.
    const std::string size = std::to_string(written);
    s.output.clear();
    s.send("fc\nfl\n");
    ASSERT_TRUE(s.read_until_holds(" bytes free\n", 30000)) << s.output;
    // (The prompt before fc came with the line before natively, with fc's line under wine.)
    EXPECT_TRUE(std::regex_search(s.output, std::regex("^>?rc=0 FR_OK\n>"))) << s.output;
    EXPECT_TRUE(
        std::regex_search(s.output, std::regex("\n----A [0-9/: ]+ +" + size + "  BIG.BIN\n")))
        << s.output;
    // Standard output goes to a pipe, buffered until the next prompt: fx starts with its line.
    s.send("fx SRC.BIN COPY.BIN\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    s.interrupt(target);
    ASSERT_TRUE(s.read_until_holds("Interrupted.\n", 30000)) << s.output;
    ASSERT_TRUE(std::regex_search(s.output, m, std::regex("\n(\\d+) bytes copied\\.\nInterrupted")))
        << s.output;
    const uint32_t copied = static_cast<uint32_t>(std::stoul(m[1]));
    EXPECT_GT(copied, 0u);
    EXPECT_LT(copied, MIB);

    // fd stops after a whole dump line; the file read on stays where the dump stopped.
    s.output.clear();
    s.send("fo 1 SRC.BIN\n");
    ASSERT_TRUE(s.read_until_holds("rc=0 FR_OK\n", 30000)) << s.output;
    s.send("fd " + std::to_string(MIB) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    s.interrupt(target);
    ASSERT_TRUE(s.read_until_holds(" bytes.\n", 30000)) << s.output;
    ASSERT_TRUE(std::regex_search(s.output, m, std::regex("\nInterrupted after (\\d+) bytes\\.\n")))
        << s.output.substr(s.output.size() > 300 ? s.output.size() - 300 : 0);
    const uint32_t dumped = static_cast<uint32_t>(std::stoul(m[1]));
    ASSERT_GT(dumped, 0u);
    ASSERT_LT(dumped, MIB);
    EXPECT_EQ(dumped % 16, 0u);
    EXPECT_NE(s.output.find(dump_text(source.data() + dumped - 16, 16, dumped - 16) +
                            "Interrupted after " + std::to_string(dumped) + " bytes.\n"),
              std::string::npos);
    s.output.clear();
    s.send("fd 16\n");
    ASSERT_TRUE(s.read_until_holds(dump_text(source.data() + dumped, 16, dumped), 30000))
        << s.output;

    // At the prompt an interrupt ends the monitor as it always did, and tavrek-sim with it, with
    // the monitor's status (killed by SIGINT: 130; under wine 0, what wine reports for a program
    // that the default console handler ended). Its input is still open: no end of input ended it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.interrupt(target);
    EXPECT_EQ(s.wait_exit(30000), monitor_under_wine() ? 0 : 130);
    EXPECT_FALSE(s.read_until_holds("\n>\n", 5000)) << s.output; // the newline of an end of input

    std::string report;
    EXPECT_TRUE(fsck(&report)) << report;
    EXPECT_EQ(get("BIG.BIN"), std::vector<uint8_t>(written, 0x41));
    EXPECT_EQ(get("COPY.BIN"), std::vector<uint8_t>(source.begin(), source.begin() + copied));
}

const InterruptCase interrupt_cases[] = {
    {"ToTheMonitor", Target::MONITOR},
    {"ToTheProcessGroup", Target::GROUP},
};

INSTANTIATE_TEST_SUITE_P(Interrupt, Interrupt, ::testing::ValuesIn(interrupt_cases),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
