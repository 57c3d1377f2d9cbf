// A failed start says on standard error which device was tried and why; standard output keeps
// its one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/fake_bridge.h"
#include "tests/support/transcript.h"
#include "tests/system/monitor_program.h"

namespace {

const std::string FAILED = "SPI bridge initialization failed. (COM1:312500bps)\n";

// The device as the failure line names it: the variable on POSIX, the Win32 device under wine.
std::string label(const std::string& path) {
    return monitor_under_wine() ? "\\\\.\\COM1" : "TAVREK_COM1=" + path;
}

Transcript start(const std::string& path, const std::vector<std::string>& args = {}) {
    return run_transcript_with_stderr(monitor_program(), args, "bf 1\n", {"TAVREK_COM1=" + path});
}

struct HandshakeCase {
    const char* name;
    std::vector<uint8_t> reply;
    const char* reason;
};

} // namespace

TEST(StartErrors, HandshakeFailuresNameTheAnswer) {
    const HandshakeCase cases[] = {
        {"silent", {}, "no answer to the handshake"},
        {"wrong", {0x01, 0x00}, "wrong answer: 01 00"},
        {"swapped", {0x08, 0x01}, "wrong answer: 08 01"},
        {"short", {0x01}, "wrong answer: 01"},
    };
    for (const HandshakeCase& c : cases) {
        FakeBridge bridge;
        // Built whole: assigning over the default reply trips a g++ 12 -O2 false positive.
        const FakeBridgeSetup setup{c.reply, {}, false};
        ASSERT_TRUE(fake_bridge_start(&bridge, setup));
        Transcript t = start(bridge.path);
        fake_bridge_stop(&bridge);
        EXPECT_EQ(t.output, FAILED) << c.name;
        EXPECT_EQ(t.error, "tavrek: " + label(bridge.path) + ": " + c.reason + "\n") << c.name;
        EXPECT_EQ(t.status, 1) << c.name;
    }
}

TEST(StartErrors, MissingDeviceGivesTheSystemsText) {
    Transcript t = start("/nonexistent/tty");
    EXPECT_EQ(t.output, FAILED);
    EXPECT_EQ(t.status, 1);
    if (monitor_under_wine()) {
        // Wine's own message text; the device and a reason are all this can hold it to.
        EXPECT_EQ(t.error.rfind("tavrek: " + label("") + ": ", 0), 0u) << t.error;
        EXPECT_GT(t.error.size(), ("tavrek: " + label("") + ": \n").size()) << t.error;
    } else {
        EXPECT_EQ(t.error, "tavrek: TAVREK_COM1=/nonexistent/tty: No such file or directory\n");
    }
}

// Neither a plain file nor /dev/null is a terminal; a default name is a path of its own.
TEST(StartErrors, DevicesThatAreNoSerialPort) {
    if (monitor_under_wine()) {
        GTEST_SKIP() << "POSIX device names and locks";
    }
    char plain[] = "/tmp/tavrek-plain-XXXXXX";
    int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const std::string& path : {std::string(plain), std::string("/dev/null")}) {
        Transcript t = start(path);
        EXPECT_EQ(t.output, FAILED) << path;
        EXPECT_EQ(t.error, "tavrek: TAVREK_COM1=" + path +
                               ": not a serial port (Inappropriate ioctl for device)\n");
        EXPECT_EQ(t.status, 1);
    }
    unlink(plain);

    // No such port on any host, so that no real device is opened.
    Transcript t = run_transcript_with_stderr(monitor_program(), {"-pb4000:9600"}, "");
    EXPECT_EQ(t.output, "SPI bridge initialization failed. (COM4000:9600bps)\n");
    EXPECT_EQ(t.error, "tavrek: /dev/ttyS3999: No such file or directory\n");

    t = run_transcript_with_stderr(monitor_program(), {"-pb0"}, "", {"TAVREK_COM0="});
    EXPECT_EQ(t.error, "tavrek: TAVREK_COM0=: No such file or directory\n");
    unsetenv("TAVREK_COM0");
    t = run_transcript_with_stderr(monitor_program(), {"-pb0"}, "");
    EXPECT_EQ(t.output, "SPI bridge initialization failed. (COM0:312500bps)\n");
    EXPECT_EQ(t.error, "tavrek: TAVREK_COM0: not set (port 0 has no default device)\n");
}

// Another program holds the port: the lock every tavrek takes says so.
TEST(StartErrors, BusyPortSaysPortInUse) {
    if (monitor_under_wine()) {
        GTEST_SKIP() << "POSIX device names and locks";
    }
    FakeBridge bridge;
    ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{}));
    int holder = open(bridge.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    Transcript t = start(bridge.path);
    EXPECT_EQ(t.output, FAILED);
    EXPECT_EQ(t.error, "tavrek: TAVREK_COM1=" + bridge.path + ": port in use\n");
    EXPECT_EQ(t.status, 1);

    // Once it lets go, the same port starts.
    close(holder);
    t = start(bridge.path);
    EXPECT_EQ(t.output, "Ombrel module test monitor for Win32\n>>\n");
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.status, 0);
    fake_bridge_stop(&bridge);
}
