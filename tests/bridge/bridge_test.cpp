/*
 * Runs the link to the bridge against a fake one and compares, byte for byte, what the bridge
 * calls put on the wire and what they hand back. The fake is reached through the environment: its
 * path goes into TAVREK_COM9, which the POSIX port naming reads at each open, so the variable must
 * be set before port 9 is opened. Tests of the open itself start their own fake, while tests of
 * traffic on a working link share a fixture that has already got past the handshake. The last test
 * leaves the link out and drives the serial layer directly on a pseudo-terminal.
 */
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include "card/bridge.h"
#include "card/card_state.h"
#include "platform/serial.h"
#include "tests/bridge/rate_probe.h"
#include "tests/support/fake_bridge.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The last three bytes are the same sequence that bridge_control(CTRL_DESELECTED) sends.
const Bytes HANDSHAKE = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};

// The count includes the directory's own descriptor and the "." and ".." entries, so only the
// difference between two calls means anything.
int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return count;
}

// A link opened on a fresh fake bridge, with the handshake already cleared from the record.
class OpenLink : public ::testing::Test {
  protected:
    FakeBridge bridge;

    // Waiting for the whole handshake before clearing the record matters: a byte that arrived
    // after the clear would turn up in front of what a test expects from wire().
    void SetUp() override {
        ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{}));
        setenv("TAVREK_COM9", bridge.path.c_str(), 1);
        ASSERT_EQ(bridge_open(9, 312500), 1);
        fake_bridge_received(&bridge, HANDSHAKE.size(), 1000);
        fake_bridge_clear(&bridge);
    }
    void TearDown() override { fake_bridge_stop(&bridge); }

    Bytes wire(size_t count) { return fake_bridge_received(&bridge, count, 2000); }
};

} // namespace

TEST(BridgeOpen, AcceptsOnlyTheReplyZeroOneZeroEight) {
    const struct {
        Bytes reply;
        int opened;
    } cases[] = {
        {{0x01, 0x08}, 1}, {{0x01}, 0}, {{0x08, 0x01}, 0}, {{}, 0}, {{0x01, 0x09}, 0},
    };
    for (const auto& c : cases) {
        FakeBridge bridge;
        FakeBridgeSetup setup;
        setup.handshake_reply = c.reply;
        ASSERT_TRUE(fake_bridge_start(&bridge, setup));
        setenv("TAVREK_COM9", bridge.path.c_str(), 1);
        drive_status = 0; // the open must leave it alone on success and reset it on failure
        // Taken once the fake is running, so that its descriptors are in both counts and only the
        // port's own can make a difference.
        int before = open_descriptors();
        EXPECT_EQ(bridge_open(9, 312500), c.opened);
        // The full handshake is expected for the refused replies too, the empty one included.
        EXPECT_EQ(fake_bridge_received(&bridge, 9, 1000), HANDSHAKE);
        if (c.opened) {
            EXPECT_EQ(drive_status, 0);
        } else {
            EXPECT_EQ(drive_status, ST_NOT_INITIALISED);
            EXPECT_EQ(open_descriptors(), before) << "the port must be closed again";
        }
        fake_bridge_stop(&bridge);
    }
}

TEST(BridgeOpen, FailsWithoutADevice) {
    setenv("TAVREK_COM9", "/nonexistent/tty", 1);
    // A variable inherited from the caller's environment would give port 0 a device.
    unsetenv("TAVREK_COM0");
    drive_status = 0;
    EXPECT_EQ(bridge_open(9, 9600), 0);
    EXPECT_EQ(drive_status, ST_NOT_INITIALISED);
    drive_status = 0;
    EXPECT_EQ(bridge_open(0, 9600), 0); // port 0 exists only through its variable
    EXPECT_EQ(drive_status, ST_NOT_INITIALISED);
}

// The 100 stale bytes must not be taken for the start of the reply, which has to be exactly 0x01
// 0x08.
TEST(BridgeOpen, SwallowsBytesWaitingBeforeTheHandshake) {
    FakeBridge bridge;
    FakeBridgeSetup setup;
    setup.waiting_bytes = Bytes(100, 0x55);
    ASSERT_TRUE(fake_bridge_start(&bridge, setup));
    setenv("TAVREK_COM9", bridge.path.c_str(), 1);
    EXPECT_EQ(bridge_open(9, 312500), 1);
    fake_bridge_stop(&bridge);
}

// 312500 has no constant among the standard termios rates, so it can only be set as a plain
// number.
TEST(BridgeOpen, SetsRawEightNOneWithHandshakeAtAnyRate) {
    FakeBridge bridge;
    ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{}));
    setenv("TAVREK_COM9", bridge.path.c_str(), 1);
    ASSERT_EQ(bridge_open(9, 312500), 1);
    // The link's settings are the terminal's, seen through any descriptor of it.
    EXPECT_EQ(probe_output_rate(bridge.slave_holder), 312500u);
    EXPECT_EQ(probe_raw_8n1_rtscts(bridge.slave_holder), 1);
    fake_bridge_stop(&bridge);
}

// One process is enough here: flock belongs to the open file description, so a second open
// conflicts with the first even within the same program.
TEST(BridgeOpen, RefusesAPortAnotherProcessHolds) {
    FakeBridge bridge;
    ASSERT_TRUE(fake_bridge_start(&bridge, FakeBridgeSetup{}));
    setenv("TAVREK_COM9", bridge.path.c_str(), 1);
    ASSERT_EQ(bridge_open(9, 312500), 1);
    // A second open, as by a second monitor, finds the port locked.
    EXPECT_EQ(bridge_open(9, 312500), 0);
    fake_bridge_stop(&bridge);
}

// Only 0xFF is doubled, so three bytes sent become four on the wire.
TEST_F(OpenLink, SendsDataBytesWithTheEscapeDoubled) {
    bridge_send(0xFE);
    bridge_send(0xFF);
    bridge_send(0x00);
    EXPECT_EQ(wire(4), (Bytes{0xFE, 0xFF, 0xFF, 0x00}));
}

TEST_F(OpenLink, SendsBlocksEscaped) {
    const uint8_t two[2] = {0xFF, 0xFF};
    bridge_send_block(two, 2);
    EXPECT_EQ(wire(4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    fake_bridge_clear(&bridge);

    // i % 255 runs from 0 to 254 and never gives 0xFF, so nothing is doubled and 512 bytes stay
    // 512.
    uint8_t plain[512];
    for (int i = 0; i < 512; ++i) {
        plain[i] = static_cast<uint8_t>(i % 255);
    }
    bridge_send_block(plain, 512);
    EXPECT_EQ(wire(512), Bytes(plain, plain + 512));
}

TEST_F(OpenLink, ControlWritesItsValueUnchanged) {
    bridge_control(CTRL_DESELECTED);
    bridge_control(CTRL_SELECTED);
    EXPECT_EQ(wire(6), (Bytes{0xFF, 0x0A, 0x1F, 0xFF, 0x0A, 0x0F}));
}

TEST_F(OpenLink, ExchangeReturnsTheCardsByte) {
    fake_bridge_queue(&bridge, {0x01, 0xFE});
    EXPECT_EQ(bridge_exchange(), 0x01);
    EXPECT_EQ(bridge_exchange(), 0xFE);
    // With both queued bytes used up, an exchange yields 0xFF.
    EXPECT_EQ(bridge_exchange(), 0xFF);
    EXPECT_EQ(wire(9), (Bytes{0xFF, 0x03, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0x03, 0xFF}));
}

TEST_F(OpenLink, ReceiveBlockFramesTheReadBack) {
    Bytes card;
    for (uint8_t i = 0; i < 16; ++i) {
        card.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    fake_bridge_queue(&bridge, card);
    // Four bytes longer than the block, to show a write past its end: the call returns 18, but
    // only 16 bytes may land here.
    uint8_t buffer[20];
    std::fill(std::begin(buffer), std::end(buffer), 0x11);
    EXPECT_EQ(bridge_receive_block(buffer, 16), 18u);
    EXPECT_EQ(Bytes(buffer, buffer + 16), card);
    EXPECT_EQ(buffer[16], 0x11) << "nothing beyond the block is written";

    Bytes expected{0xFF, 0x09, 0x01};
    // Two 0xFF for each of the 16 bytes; with three bytes before and three after, that makes the
    // 38 awaited below.
    expected.insert(expected.end(), 32, 0xFF);
    expected.insert(expected.end(), {0xFF, 0x09, 0x00});
    EXPECT_EQ(wire(38), expected);
}

TEST_F(OpenLink, ReceiveBlockIntoTheMessageBufferItself) {
    Bytes card(512);
    for (size_t i = 0; i < card.size(); ++i) {
        // Multiplying by 7 passes through all 256 values before repeating, so a lost or shifted
        // byte shows. It also puts 0xFF in the data (73 * 7 = 511, low byte 0xFF), which must come
        // back as an ordinary byte.
        card[i] = static_cast<uint8_t>(i * 7);
    }
    fake_bridge_queue(&bridge, card);
    EXPECT_EQ(bridge_receive_block(bridge_buffer, 512), 514u);
    EXPECT_EQ(Bytes(bridge_buffer, bridge_buffer + 512), card);
}

TEST(SilentBridge, ExchangeGivesFFAfterItsTimeOut) {
    FakeBridge bridge;
    FakeBridgeSetup setup;
    setup.silent = true;
    ASSERT_TRUE(fake_bridge_start(&bridge, setup));
    setenv("TAVREK_COM9", bridge.path.c_str(), 1);
    ASSERT_EQ(bridge_open(9, 312500), 1);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge_exchange(), 0xFF);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // The link's read of one byte gives up after 100 + 1 ms; the upper bound leaves room for a
    // busy machine.
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 1000);

    uint8_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 0x22);
    EXPECT_EQ(bridge_receive_block(buffer, 16), 0u);
    EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0x22)) << "a short block leaves the buffer";
    fake_bridge_stop(&bridge);
}

// A port whose device went away (the other side of the terminal closed: EIO) fails a write at
// once, however long the write may take: retrying a hard error only burns the CPU.
TEST(SerialPort, HardWriteErrorReturnsAtOnce) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The other side of the pseudo-terminal cannot be opened until it is unlocked.
    ASSERT_EQ(unlockpt(master), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
    int32_t error = 0;
    SerialPort port = serial_open(name, 312500, &error);
    ASSERT_GE(port.fd, 0) << error;
    close(master); // the device is gone: every write now fails with EIO
    const std::vector<uint8_t> data(4096, 0x55);
    auto start = std::chrono::steady_clock::now();
    // The 5000 ms allowed are ten times the limit checked below, so a write that waited for its
    // deadline would fail the test.
    EXPECT_EQ(serial_write(port, data.data(), uint32_t(data.size()), 5000), 0u);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_LT(ms, 500);
    serial_close(port);
}
