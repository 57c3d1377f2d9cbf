// tavrek-sim as a process: its pseudo-terminal, the child command, exit status, statistics,
// pacing, and the monitor running on it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "tests/support/child_process.h"

namespace {

// The process id keeps test programs that run at the same time apart. Within one program a tag
// gives the same path each time, so a test must not leave its files to the next one.
std::string temp_path(const char* tag) {
    return std::string("/tmp/tavrek-sim-") + tag + "-" + std::to_string(getpid());
}

std::string read_file(const std::string& path) {
    // A file that is missing or cannot be opened gives an empty string, which then shows up as a
    // failed search or size check in the caller.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts `args` with pipes for standard input and output; standard error goes to `err` when given.
Child spawn(const std::vector<std::string>& args, int err = -1) {
    ChildStreams streams;
    streams.pipe_input = true;
    streams.pipe_output = true;
    streams.error = err;
    Child child = child_start(args, streams);
    EXPECT_GT(child.pid, 0) << args[0] << " did not start";
    return child;
}

// Reads standard output until end-of-file or `seconds`; then waits for the exit status.
int finish(Child& child, std::string& output, int seconds = 30) {
    // End-of-file on standard input is what lets a child that reads commands come to its end. The
    // descriptor is set to -1 so that it is not closed twice.
    if (child.in >= 0) {
        close(child.in);
        child.in = -1;
    }
    // One deadline covers the whole run. The time left is worked out again before each poll, so a
    // child that keeps printing cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd p = {child.out, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            child_kill(child);
            ADD_FAILURE() << "the process did not end in time";
            break;
        }
        ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    int signal = 0;
    const int status = child_wait(&child, &signal);
    // A negative status is taken as death by a signal and reported as a shell does: SIGTERM, 15,
    // gives 143.
    return status >= 0 ? status : 128 + signal;
}

// The whole input is written before any output is read. It therefore has to be short enough that
// neither pipe fills up while the other side waits.
int run(const std::vector<std::string>& args, const std::string& input, std::string& output) {
    Child child = spawn(args);
    if (!input.empty()) {
        EXPECT_EQ(write(child.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    return finish(child, output);
}

// Reads byte by byte so that nothing after the newline is taken; the rest stays in the pipe for
// the next call or for finish(). The timeout applies to each byte, not to the line. On a timeout
// or end-of-file the part read so far is returned.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || read(fd, &c, 1) != 1) {
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

// The host's side of the terminal, set up the way the product's serial layer does.
int open_port(const std::string& path) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test program. A
    // failed open returns -1, which the callers check.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        termios t = {};
        tcgetattr(fd, &t);
        // Raw mode turns off echo, line editing and signal characters. Without it bytes of the
        // protocol such as 0x03 and 0x0A would be acted on or changed by the terminal.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Sends the bytes, then collects up to `expect` bytes of reply or what has come by the deadline.
// With `expect` 0 it returns at once without reading, so an unwanted reply is not noticed there
// but turns up at the front of the next call's reply.
std::vector<uint8_t> transact(int fd, const std::vector<uint8_t>& bytes, size_t expect,
                              int timeout_ms = 2000) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<uint8_t> reply;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (reply.size() < expect) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            break;
        }
        uint8_t buffer[2048];
        // The read is capped at what is still expected, so bytes beyond it stay in the terminal
        // for the next call.
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, expect - reply.size()));
        if (n > 0) {
            reply.insert(reply.end(), buffer, buffer + n);
        }
    }
    return reply;
}

// The last three bytes are the same frame that RawHost::select(false) sends, so the card is
// deselected when the handshake is over. The nine bytes here and the two of the answer enter the
// byte counts checked below.
const std::vector<uint8_t> HANDSHAKE = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
const std::vector<uint8_t> HELLO = {0x01, 0x08};

class SimProcess : public ::testing::Test {
  protected:
    // Runs after a failed assertion too, so the next test, which uses the same paths, starts
    // without these files. Unlinking a file that a test did not make just fails and is ignored.
    void TearDown() override {
        unlink(image.c_str());
        unlink(stats.c_str());
        unlink(link.c_str());
    }
    std::string image = temp_path("image");
    std::string stats = temp_path("stats");
    std::string link = temp_path("link");
};

TEST_F(SimProcess, ServesWithoutCommandAcrossHostReopensAndWritesStatistics) {
    Child sim =
        spawn({SIM_PATH, "--image", image, "--size", "1M", "--stats", stats, "--link", link});
    // The path is printed once the terminal exists, so reading this line also serves as the wait
    // for the simulator to be ready.
    std::string terminal = read_line(sim.out, 10000);
    ASSERT_EQ(terminal.rfind("/dev/pts/", 0), 0u) << terminal;
    // readlink() does not terminate its result. The zeroed array and the size reduced by one leave
    // a zero byte at the end.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(terminal, target);
    for (int session = 0; session < 3; ++session) {
        // The second session goes through the symbolic link, the others through the terminal's own
        // path; both must reach the same bridge.
        int fd = open_port(session == 1 ? link : terminal);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(transact(fd, HANDSHAKE, 2), HELLO) << session;
        EXPECT_EQ(transact(fd, {0xFF, 0x03, 0xFF}, 1), std::vector<uint8_t>{0xFF});
        close(fd);
        usleep(50000); // the master sees no host for a while
    }
    kill(sim.pid, SIGTERM);
    std::string output;
    EXPECT_EQ(finish(sim, output), 0);
    // The file is read after finish(), when the process has ended. Each of the three sessions sent
    // 9 + 3 bytes and got 2 + 1 back, which gives the totals 36 and 9.
    std::string json = read_file(stats);
    EXPECT_NE(json.find("\"handshake\": 3"), std::string::npos) << json;
    EXPECT_NE(json.find("\"exchange\": 3"), std::string::npos) << json;
    EXPECT_NE(json.find("\"bytes_from_host\": 36"), std::string::npos) << json;
    EXPECT_NE(json.find("\"bytes_to_host\": 9"), std::string::npos) << json;
    struct stat st = {};
    // lstat() looks at the link itself. stat() would also fail on a link that was left behind
    // pointing to a terminal that is gone.
    EXPECT_NE(lstat(link.c_str(), &st), 0); // the link is gone with the terminal
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
}

// A pseudo-terminal would keep TIOCEXCL after the host's last close and lock a non-root host out.
TEST_F(SimProcess, ExclusivityEndsWithTheHostsLastClose) {
    Child sim = spawn({SIM_PATH, "--image", image, "--size", "1M"});
    std::string terminal = read_line(sim.out, 10000);
    int fd = open_port(terminal);
    ASSERT_GE(fd, 0);
    // The lock is taken before exclusivity is asked for, so the simulator does not at any moment
    // see an exclusive terminal without a lock on it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    // Gives the simulator time to look at the terminal, so that the check below shows the flag was
    // left alone and not merely not reached yet.
    usleep(200000);
    int exclusive = 0;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0); // kept while the host holds its lock
    EXPECT_EQ(transact(fd, HANDSHAKE, 2), HELLO);
    // Closing the descriptor also drops the lock, as it is the one descriptor of that open file.
    close(fd);
    usleep(200000);
    fd = open_port(terminal); // root may open an exclusive terminal: look at the flag
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(fd);
    kill(sim.pid, SIGTERM);
    std::string output;
    EXPECT_EQ(finish(sim, output), 0);
}

TEST_F(SimProcess, RunsTheCommandWithThePortVariableAndReturnsItsStatus) {
    std::string output;
    // The shell gets to "exit 7" only when the variable named after port 3 holds the path of a
    // character device. A status of 7 and the "ok" thus prove both the variable and the passing on
    // of the status.
    EXPECT_EQ(run({SIM_PATH, "--image", image, "--port", "3", "--", "/bin/sh", "-c",
                   "test -c \"$TAVREK_COM3\" && echo ok && exit 7"},
                  "", output),
              7);
    EXPECT_EQ(output, "ok\n");
    output.clear();
    // The shell ends itself with a signal. The simulator has to turn that into an ordinary exit
    // status of 143.
    EXPECT_EQ(run({SIM_PATH, "--image", image, "--", "/bin/sh", "-c", "kill -TERM $$"}, "", output),
              128 + SIGTERM);
    // 127 is the status a shell gives for a command it cannot find.
    EXPECT_EQ(run({SIM_PATH, "--image", image, "--", "/nonexistent/program"}, "", output), 127);
}

TEST_F(SimProcess, BadCommandLinesAndImagesFailWithTheirStatus) {
    std::string output;
    // A command line that cannot be parsed ends with 2, while a fault in the image or the card, as
    // in the cases below, ends with 1.
    EXPECT_EQ(run({SIM_PATH, "--fault", "nonsense"}, "", output), 2);
    EXPECT_EQ(run({SIM_PATH, "--help"}, "", output), 0);
    EXPECT_NE(output.find("Usage: tavrek-sim"), std::string::npos);
    {
        // The block closes the stream, so the 1000 bytes are in the file before the simulator
        // opens it. They are one sector of 512 and 488 bytes more.
        std::ofstream odd(image, std::ios::binary);
        odd << std::string(1000, 'x'); // not a whole number of sectors
    }
    output.clear();
    EXPECT_EQ(run({SIM_PATH, "--image", image, "--", "/bin/true"}, "", output), 1);
    // With the odd image gone, the next refusal can come from the size and type alone: 8 GiB is
    // more than an sdsc card can hold.
    unlink(image.c_str());
    EXPECT_EQ(run({SIM_PATH, "--image", image, "--size", "8G", "--type", "sdsc", "--", "/bin/true"},
                  "", output),
              1);
}

// Runs `args` as run() does and also collects standard error.
int run_with_error(const std::vector<std::string>& args, std::string& output, std::string& error) {
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    Child child = spawn(args, err[1]);
    // The child has its own copy of the write end. If this one stayed open, the read loop below
    // would not see end-of-file and would wait forever.
    close(err[1]);
    // Standard error is read after the process has ended, so this helper suits runs whose messages
    // fit in the pipe.
    int status = finish(child, output);
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
        error.append(buffer, static_cast<size_t>(n));
    }
    close(err[0]);
    return status;
}

// Each refusal says what is wrong; a refused card leaves no image of its own behind, and never
// removes one it did not make.
TEST_F(SimProcess, RefusalsSayWhyAndLeaveNoImageBehind) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error; // the start of standard error
    };
    // The two size refusals come from different steps. 5G is a size some card can have, so it
    // passes the parser and fails with status 1 once the type is considered; 3T is above the 2T
    // limit of the largest type and is already refused as a value, with status 2.
    const Case cases[] = {
        {{"--bogus"}, 2, "tavrek-sim: unknown option --bogus (see --help)\n"},
        {{"--bogus=1"}, 2, "tavrek-sim: unknown option --bogus (see --help)\n"},
        {{"--size", "100"},
         2,
         "tavrek-sim: bad value '100' for --size: a whole number of 512-byte sectors, as bytes or "
         "with K, M, G or T: at most 4G for mmc, sdv1 and sdsc, 2T for sdhc\n"},
        {{"--image", image, "--size", "5G", "--type", "sdsc", "--", "/bin/true"},
         1,
         "tavrek-sim: a byte-addressed card (sdsc) holds at most 4 GiB"},
        {{"--image", image, "--size", "3T", "--", "/bin/true"},
         2,
         "tavrek-sim: bad value '3T' for --size: a whole number of 512-byte sectors"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{SIM_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string output;
        std::string error;
        EXPECT_EQ(run_with_error(args, output, error), c.status) << c.args[0];
        // Only the beginning is compared, so a case may leave out the rest of a long message.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(output, "");
        EXPECT_NE(access(image.c_str(), F_OK), 0) << c.args[0] << ": an image was left behind";
    }

    // Up to 2 TiB is an sdhc card, as the help says.
    std::string output;
    std::string error;
    EXPECT_EQ(run_with_error({SIM_PATH, "--image", image, "--size", "1T", "--", "/bin/true"},
                             output, error),
              0)
        << error;
    struct stat st = {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // st_size is the length of the file, not the space it takes on disk, so a sparse image passes
    // here on a disk much smaller than 1 TiB.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 1ull << 40);
    unlink(image.c_str());

    // An image the user made is refused but kept.
    ASSERT_EQ(truncate(image.c_str(), 0), -1);
    { std::ofstream made(image, std::ios::binary); }
    // Lengthens the empty file to 8 GiB, twice what an sdsc card can hold. The constant is a long
    // long because the shift would overflow an int.
    ASSERT_EQ(truncate(image.c_str(), 8ll << 30), 0);
    error.clear();
    EXPECT_EQ(run_with_error({SIM_PATH, "--image", image, "--type", "sdsc", "--", "/bin/true"},
                             output, error),
              1);
    EXPECT_EQ(access(image.c_str(), F_OK), 0) << error;

    output.clear();
    error.clear();
    EXPECT_EQ(run_with_error({SIM_PATH, "--version"}, output, error), 0);
    EXPECT_EQ(output.rfind("tavrek-sim ", 0), 0u) << output;
    EXPECT_EQ(error, "");
}

// Without a command the terminal's path stays alone on standard output, for scripts; standard
// error tells the operator how to point the monitor at it.
TEST_F(SimProcess, ServingWithoutCommandSaysHowToUseTheTerminal) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    Child sim = spawn({SIM_PATH, "--image", image, "--size", "1M", "--port", "4"}, err[1]);
    close(err[1]);
    // The path is read first because the message expected on standard error contains it.
    std::string terminal = read_line(sim.out, 10000);
    ASSERT_EQ(terminal.rfind("/dev/pts/", 0), 0u) << terminal;
    EXPECT_EQ(read_line(err[0], 10000), "tavrek-sim: serving port 4; start the monitor with "
                                        "TAVREK_COM4=" +
                                            terminal + " tavrek -pb4");
    kill(sim.pid, SIGINT);
    std::string output;
    EXPECT_EQ(finish(sim, output), 0);
    close(err[0]);
}

TEST_F(SimProcess, SilentBridgeFailsTheHandshake) {
    Child sim = spawn({SIM_PATH, "--image", image, "--size", "1M", "--fault", "silent-bridge"});
    std::string terminal = read_line(sim.out, 10000);
    int fd = open_port(terminal);
    ASSERT_GE(fd, 0);
    // Silence can only be shown by waiting out the whole timeout, so it is 300 ms here and not the
    // default 2 seconds.
    EXPECT_EQ(transact(fd, HANDSHAKE, 2, 300), std::vector<uint8_t>{});
    close(fd);
    kill(sim.pid, SIGINT);
    std::string output;
    EXPECT_EQ(finish(sim, output), 0);
}

// Lower bounds only: a slow machine makes the link slower, never faster.
TEST_F(SimProcess, PaceAndLatencyDelayReplies) {
    Child sim =
        spawn({SIM_PATH, "--image", image, "--size", "1M", "--pace", "9600", "--latency", "30"});
    std::string terminal = read_line(sim.out, 10000);
    int fd = open_port(terminal);
    ASSERT_GE(fd, 0);
    // The clock starts before the first byte is written, so the measured time covers the whole
    // transfer. Ten bits at 9600 bit/s take 1041 microseconds, rounded down, which makes the lower
    // bound 6246 + 30000 + 1041 = 37287 microseconds.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transact(fd, HANDSHAKE, 2), HELLO);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // 08 answers FF 08 00, the 6th byte in; then 30 ms, then its 10 bits at 9600 bit/s.
    EXPECT_GE(elapsed, std::chrono::microseconds(6 * 1041 + 30000 + 1041));
    close(fd);
    kill(sim.pid, SIGTERM);
    std::string output;
    finish(sim, output);
}

TEST_F(SimProcess, MonitorRunsOnTheEmulatedCard) {
    std::string output;
    // Fill the buffer, write 3 sectors, read them back, then show the card.
    std::string input = "di\nbf 0xA5\nbw 100 3\nbf 0\nbr 100 3\nbd 1024\nds\n";
    // No port is given, so the simulator and the monitor have to agree on port 1 by default.
    int status = run({SIM_PATH, "--image", image, "--size", "16M", "--type", "sdhc", "--stats",
                      stats, "--", MONITOR_PATH},
                     input, output);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.rfind("Ombrel module test monitor for Win32\n>", 0), 0u) << output;
    EXPECT_NE(output.find(">rc=0\n"), std::string::npos) << output;
    // Offset 0x400 is byte 1024, the start of the third sector in the buffer. The buffer was
    // filled with 0 between the write and the read, so A5 there must have come from the card.
    EXPECT_NE(output.find("00000400  A5 A5 A5 A5"), std::string::npos) << output;
    EXPECT_NE(output.find("Drive size: 32768 sectors"), std::string::npos) << output;
    std::string data = read_file(image);
    ASSERT_EQ(data.size(), 16u << 20);
    // Sectors 100 to 102 hold the pattern in the image itself. Sector 103 is still zero, so the
    // write stopped at its count.
    EXPECT_EQ(data.substr(100 * 512, 3 * 512), std::string(3 * 512, '\xA5'));
    EXPECT_EQ(data.substr(103 * 512, 512), std::string(512, '\0'));
    std::string json = read_file(stats);
    EXPECT_NE(json.find("\"sectors_written\": 3"), std::string::npos) << json;
    // One CMD25 for three sectors shows that they went out as a single multi-block write; CMD18
    // shows the same for the read.
    EXPECT_NE(json.find("\"CMD25\": 1"), std::string::npos) << json;
    EXPECT_NE(json.find("\"CMD18\": 1"), std::string::npos) << json;
}

// A host's last messages may want no answer (the monitor's deselect): they may still be on the
// line, or unread, when the host exits. The statistics count them all the same, on a paced line
// as on an unpaced one. The host here writes a handshake and three control messages and exits at
// once (at 9600 bit/s their 11 bytes take 11 ms on the line).
TEST_F(SimProcess, StatisticsCountTheMessagesOfAHostThatHasExited) {
    for (const char* pace : {"0", "9600"}) {
        SCOPED_TRACE(pace);
        std::string output;
        std::vector<std::string> args{SIM_PATH, "--image", image, "--size", "1M", "--stats", stats};
        if (std::string(pace) != "0") {
            args.insert(args.end(), {"--pace", pace});
        }
        args.insert(args.end(), {"--", "/bin/sh", "-c",
                                 "printf '\\377\\001\\377\\012\\000\\377\\012\\001\\377\\012\\000' "
                                 ">\"$TAVREK_COM1\""});
        ASSERT_EQ(run(args, "", output), 0) << output;
        std::string json = read_file(stats);
        EXPECT_NE(json.find("\"bytes_from_host\": 11,"), std::string::npos) << json;
        EXPECT_NE(
            json.find("\"bridge_commands\": {\"handshake\": 1, \"config\": 0, \"control\": 3, "
                      "\"exchange\": 0, \"readback\": 0, \"unknown\": 0}"),
            std::string::npos)
            << json;
    }
}

TEST_F(SimProcess, GivenRegistersArePresentedInsteadOfTheDerivedOnes) {
    std::string output;
    int status = run({SIM_PATH, "--image", image, "--size", "1M", "--csd",
                      "400E00325B5900003B377F800A400001", "--ocr", "C1FF8000", "--", MONITOR_PATH},
                     "di\nds\n", output);
    EXPECT_EQ(status, 0);
    // The image has just 2048 sectors; the number comes from the given CSD. Its C_SIZE is 0x3B37 =
    // 15159, and (15159 + 1) * 1024 = 15523840 sectors.
    EXPECT_NE(output.find("Drive size: 15523840 sectors"), std::string::npos) << output;
    EXPECT_NE(output.find("00000000  C1 FF 80 00"), std::string::npos) << output;
}

TEST_F(SimProcess, MonitorSurvivesACardThatVanishesMidWrite) {
    std::string output;
    std::string input = "di\nbf 0x3C\nbw 40 4\ndi\n";
    int status = run({SIM_PATH, "--image", image, "--size", "16M", "--type", "sdsc", "--fault",
                      "vanish-after-writes:2", "--", MONITOR_PATH},
                     input, output);
    // A failed card command is reported in the monitor's output and does not change its exit
    // status.
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("rc=1"), std::string::npos) << output; // the write and re-init fail
    std::string data = read_file(image);
    // The card went away after two of the four sectors: 40 and 41 reached the image, 42 and 43
    // kept their zeros.
    EXPECT_EQ(data.substr(40 * 512, 2 * 512), std::string(2 * 512, '\x3C'));
    EXPECT_EQ(data.substr(42 * 512, 2 * 512), std::string(2 * 512, '\0'));
}

// A standard error nobody reads must not hold up the card: the run ends as without one.
TEST_F(SimProcess, AFullStandardErrorDoesNotStallTheCard) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    fcntl(err[1], F_SETPIPE_SZ, 4096); // fills after about a hundred trace lines
    std::string input = "di\n";
    for (int i = 0; i < 400; ++i) {
        input += "dd\n";
    }
    Child sim =
        spawn({SIM_PATH, "--image", image, "--size", "1M", "--trace", "--", MONITOR_PATH}, err[1]);
    // The read end stays open and unread until the run is over. Closing it early would make writes
    // to standard error fail instead of filling the pipe, which is a different case.
    close(err[1]);
    ASSERT_EQ(write(sim.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::string output;
    EXPECT_EQ(finish(sim, output), 0);
    // The 400 dumps start at sector 0 and move on by one, so this heading belongs to the last of
    // them: the card answered right to the end.
    EXPECT_NE(output.find(">Sector:399\n"), std::string::npos) << output.substr(0, 200);
    EXPECT_EQ(output.find("rc=1"), std::string::npos);
    close(err[0]);
}

// Each undecodable bridge command has a text of its own; together they give one line a second.
TEST_F(SimProcess, GarbageGetsOneDiagnosticLinePerKindAndSecond) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    Child sim = spawn({SIM_PATH, "--image", image, "--size", "1M"}, err[1]);
    close(err[1]);
    std::string terminal = read_line(sim.out, 10000);
    int fd = open_port(terminal);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> garbage;
    const int count = 3000;
    for (int i = 0; i < count; ++i) {
        garbage.push_back(0xFF);
        // The second byte runs from 0x20 to 0xEF and so is never 0xFF, which would be read as an
        // escaped data byte. This gives 208 different commands.
        garbage.push_back(static_cast<uint8_t>(0x20 + i % 0xD0)); // no bridge command there
    }
    EXPECT_EQ(transact(fd, garbage, 0), std::vector<uint8_t>{});
    // Bytes are handled in order, so this answer proves that the garbage has been worked through.
    // A reply to any of it would come first and spoil the comparison.
    EXPECT_EQ(transact(fd, HANDSHAKE, 2), HELLO);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    close(fd);
    kill(sim.pid, SIGTERM);
    std::string output;
    EXPECT_EQ(finish(sim, output), 0);
    std::string text;
    char buffer[4096];
    // The loop ends at end-of-file, which comes because the simulator has exited and the test
    // closed its own write end after the start.
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(err[0]);
    long printed = 0;
    long suppressed = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("unknown command") != std::string::npos) {
            ++printed;
        }
        size_t at = line.find(" more 'bridge' diagnostics suppressed");
        if (at != std::string::npos) {
            // The count follows the opening bracket, and stol() stops at the space after it: "(999
            // more" gives 999.
            suppressed += std::stol(line.substr(line.find('(') + 1));
        }
    }
    EXPECT_GE(printed, 1);
    // `seconds` is rounded down, so one line is allowed for the second begun at the start and one
    // for the part cut off: a run of 0.4 seconds may print two.
    EXPECT_LE(printed, seconds + 2) << text;
    // Printed and suppressed lines must add up to the number of bad commands, so none is dropped
    // without being counted. The counts still open when the simulator stops are part of the sum.
    EXPECT_EQ(printed + suppressed, count) << text;
}

// Card commands over the bridge, as a host that initialises the card by hand would send them.
struct RawHost {
    // The descriptor is borrowed: the struct does not close it, the test does.
    int fd;
    // Clocks one byte out to the card and returns the one that came in. Here 0xFF is sent once, as
    // the operand of a bridge command, unlike in command(). A missing reply also returns 0xFF,
    // which looks the same as a card that has nothing to say.
    uint8_t exchange(uint8_t mosi = 0xFF) {
        std::vector<uint8_t> reply = transact(fd, {0xFF, 0x03, mosi}, 1);
        return reply.empty() ? 0xFF : reply[0];
    }
    void select(bool on) {
        EXPECT_EQ(transact(fd, {0xFF, 0x0A, static_cast<uint8_t>(on ? 0x0F : 0x1F)}, 0),
                  std::vector<uint8_t>{});
    }
    // Sends the six bytes of a card command, the argument with its top byte first, then polls for
    // the response. The default last byte carries no real checksum, just the end bit; CMD0 and
    // CMD8 are given theirs because a card checks them even in SPI mode.
    uint8_t command(uint8_t index, uint32_t argument, uint8_t crc = 0x01) {
        std::vector<uint8_t> frame;
        for (uint8_t b : {static_cast<uint8_t>(0x40 | index), static_cast<uint8_t>(argument >> 24),
                          static_cast<uint8_t>(argument >> 16), static_cast<uint8_t>(argument >> 8),
                          static_cast<uint8_t>(argument), crc}) {
            frame.push_back(b);
            if (b == 0xFF) {
                frame.push_back(0xFF); // a data byte 0xFF is escaped
            }
        }
        transact(fd, frame, 0);
        uint8_t r = 0xFF;
        // The first byte of a response has its top bit clear, so bytes with that bit set are
        // skipped, ten at most. If none comes, the caller gets a value with the top bit set, which
        // matches no expected response.
        for (int i = 0; i < 10 && (r & 0x80) != 0; ++i) {
            r = exchange();
        }
        return r;
    }
};

// A host that stopped in the middle of a multi-block read leaves the card streaming; the next
// host's initialisation starts with CMD0 and must succeed at once.
TEST_F(SimProcess, MonitorInitialisesACardLeftInTheMiddleOfARead) {
    Child sim = spawn({SIM_PATH, "--image", image, "--size", "1M", "--type", "sdhc"});
    std::string terminal = read_line(sim.out, 10000);
    RawHost host{open_port(terminal)};
    ASSERT_GE(host.fd, 0);
    ASSERT_EQ(transact(host.fd, HANDSHAKE, 2), HELLO);
    // Ten bytes are 80 clocks with the card deselected; a card needs at least 74 before its first
    // command.
    for (int i = 0; i < 10; ++i) {
        host.exchange();
    }
    host.select(true);
    ASSERT_EQ(host.command(0, 0, 0x95), 0x01);
    ASSERT_EQ(host.command(8, 0x1AA, 0x87), 0x01);
    // Takes in the four bytes that follow the first response byte of CMD8, so they are not
    // mistaken for the response to the next command.
    for (int i = 0; i < 4; ++i) {
        host.exchange();
    }
    uint8_t r = 0x01;
    for (int i = 0; i < 20 && r != 0x00; ++i) {
        // CMD41 is an application command and counts as one only straight after CMD55, so the pair
        // is repeated until the card leaves its idle state. Bit 30 of the argument tells the card
        // that the host can handle high capacity.
        host.command(55, 0);
        r = host.command(41, 0x40000000);
    }
    ASSERT_EQ(r, 0x00);
    ASSERT_EQ(host.command(18, 0), 0x00);
    for (int i = 0; i < 100; ++i) {
        host.exchange(); // the token and the first bytes of sector 0, then the host goes away
    }
    // No stop command is sent and the card is not deselected, so it is still in the middle of the
    // stream when the monitor opens the terminal.
    close(host.fd);

    std::string output;
    // The simulator runs on its own here, so the monitor gets the terminal through the environment
    // variable for port 1. The exact output below requires the first initialisation to succeed,
    // not just the second.
    int status = run({"/usr/bin/env", "TAVREK_COM1=" + terminal, MONITOR_PATH}, "di\ndi\n", output);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "Ombrel module test monitor for Win32\n>rc=0\n>rc=0\n>\n") << output;
    kill(sim.pid, SIGTERM);
    std::string rest;
    EXPECT_EQ(finish(sim, rest), 0);
}

} // namespace
