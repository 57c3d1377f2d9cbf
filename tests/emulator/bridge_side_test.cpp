// The bridge's decoder: the wire bytes the host writes and the replies it relies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "card_fixture.h"
#include "emulator/bridge_side.h"

namespace {

// Feeds host wire bytes to the bridge decoder, with a simulated SD_HC card behind it, and checks
// the reply bytes, the bridge's counters and the card's state. Tests send their bytes through
// feed(), which moves the shared fake clock on for each byte. Decoder and card state last from one
// feed() to the next, so the order of calls within a test matters. SetUp() begins each test
// without faults, and a test that wants faults calls start() again.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { start(BridgeFaults{}); }
    void start(const BridgeFaults& faults) {
        // SetUp() has already started a bench when a test calls start() itself, so the old one is
        // stopped first. On the very first call there is nothing to stop yet.
        bench_stop(b);
        CardConfig config;
        config.kind = CardKind::SD_HC;
        bench_start(b, config);
        bridge_side_init(bridge, faults);
    }
    void TearDown() override { bench_stop(b); }
    std::vector<uint8_t> feed(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> replies;
        for (uint8_t byte : bytes) {
            b.now_us += 10;
            bridge_side_feed(bridge, b.card, byte, b.now_us, replies);
        }
        return replies;
    }
    // The wire form of data bytes for the card: 0xFF doubled.
    static std::vector<uint8_t> data(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> wire;
        for (uint8_t byte : bytes) {
            wire.push_back(byte);
            // A single 0xFF opens a command, so data 0x40 0xFF has to travel as 0x40 0xFF 0xFF.
            if (byte == 0xFF) {
                wire.push_back(0xFF);
            }
        }
        return wire;
    }
    uint8_t exchange() {
        // The last 0xFF is the argument of command 03, the byte clocked out to the card, and so is
        // not doubled. Exactly one reply byte comes back per exchange.
        std::vector<uint8_t> r = feed({0xFF, 0x03, 0xFF});
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? 0 : r[0];
    }
    CardBench b;
    BridgeSide bridge;
};

// Splits into data byte 0xFE, command 01 with no argument, 08 with argument 0x00 and 0A with
// argument 0x1F.
const std::vector<uint8_t> HANDSHAKE = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
const std::vector<uint8_t> SELECT = {0xFF, 0x0A, 0x0F};
const std::vector<uint8_t> DESELECT = {0xFF, 0x0A, 0x1F};

TEST_F(BridgeTest, HandshakeIsAnswered0108AndLeavesTheCardDeselected) {
    EXPECT_EQ(feed(HANDSHAKE), (std::vector<uint8_t>{0x01, 0x08}));
    EXPECT_FALSE(b.card.selected);
    EXPECT_EQ(bridge.counters.handshake, 1u);
    EXPECT_EQ(bridge.counters.control, 1u);
}

TEST_F(BridgeTest, DataBytesGetNoReplyAndTheExchangeReturnsTheCardsByte) {
    feed(HANDSHAKE);
    // Ten exchanges give 80 clocks, above the 74 an SD card needs after power-up before its first
    // command.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(exchange(), 0xFF); // dummy clocks, deselected
    }
    feed(SELECT);
    // CMD0 with its CRC. Writing data returns nothing, so the response has to be fetched by the
    // exchanges that follow.
    EXPECT_EQ(feed(data({0x40, 0x00, 0x00, 0x00, 0x00, 0x95})), std::vector<uint8_t>{});
    EXPECT_EQ(exchange(), 0xFF); // NCR
    EXPECT_EQ(exchange(), 0x01);
    // Chip select is bit 4: any value with it set deselects.
    feed(data({0x48, 0x00, 0x00, 0x01, 0xAA, 0x87}));
    feed({0xFF, 0x0A, 0x10});
    EXPECT_EQ(exchange(), 0xFF);
    // The CMD8 frame was complete before the deselect, so the card counts it although its response
    // is never read.
    EXPECT_EQ(b.card.command_counts["CMD8"], 1u);
}

TEST_F(BridgeTest, DoubledFfIsOneDataByteAndArgumentsAreNotUnescaped) {
    feed(HANDSHAKE);                      // its leading FE is a data byte
    feed(std::vector<uint8_t>(20, 0xFF)); // ten data bytes 0xFF
    // One for the handshake's 0xFE plus 20 / 2 for the doubled 0xFF bytes.
    EXPECT_EQ(bridge.counters.data_bytes, 11u);
    // A control write of 0xFF would not be doubled; the host never writes one, but it parses.
    feed({0xFF, 0x0A, 0xFF});
    EXPECT_FALSE(b.card.selected);
    EXPECT_EQ(bridge.counters.data_bytes, 11u);
}

TEST_F(BridgeTest, ReadbackReturnsFramingByteCardBytesFramingByte) {
    // This drives the card directly through the bench, so the bridge has seen no bytes yet when
    // SELECT arrives.
    ASSERT_TRUE(bench_initialise(b));
    bench_fill_sector(b, 3, 0x21);
    feed(SELECT);
    feed(data({0x51, 0x00, 0x00, 0x00, 0x03, 0x00}));
    uint8_t r1 = 0xFF;
    for (int i = 0; i < 10 && r1 == 0xFF; ++i) {
        r1 = exchange();
    }
    ASSERT_EQ(r1, 0x00);
    uint8_t token = 0xFF;
    while (token == 0xFF) {
        token = exchange();
    }
    ASSERT_EQ(token, 0xFE);
    // Between 09 01 and 09 00 every data byte clocked out also returns the card's byte. The 512
    // doubled 0xFF bytes therefore fetch the whole sector in one message.
    std::vector<uint8_t> message = {0xFF, 0x09, 0x01};
    for (int i = 0; i < 512; ++i) {
        message.push_back(0xFF);
        message.push_back(0xFF);
    }
    message.insert(message.end(), {0xFF, 0x09, 0x00});
    std::vector<uint8_t> reply = feed(message);
    // 1 framing byte + 512 card bytes + 1 framing byte. The comparison below strips the outer two.
    ASSERT_EQ(reply.size(), 514u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1, reply.end() - 1), pattern(0x21));
    EXPECT_EQ(bridge.counters.readback, 1u);
}

TEST_F(BridgeTest, UndecodableCommandsAreSkippedWithADiagnostic) {
    // Three rejects: an unknown code 42, readback with the undefined argument 07, and readback off
    // when it was not on.
    EXPECT_EQ(feed({0xFF, 0x42, 0xFF, 0x09, 0x07, 0xFF, 0x09, 0x00}), std::vector<uint8_t>{});
    EXPECT_EQ(bridge.counters.unknown, 3u);
    EXPECT_EQ(bridge.notes.size(), 3u);
    // A normal handshake afterwards shows that the decoder is still in step with the stream.
    EXPECT_EQ(feed(HANDSHAKE), (std::vector<uint8_t>{0x01, 0x08}));
}

// Random host bytes never crash the bridge or the card; the link recovers with a handshake.
// TAVREK_SIM_FUZZ_BYTES sets a longer run.
TEST_F(BridgeTest, RandomStreamsNeverBreakTheBridge) {
    uint64_t total = 200000;
    if (const char* env = std::getenv("TAVREK_SIM_FUZZ_BYTES")) {
        total = std::strtoull(env, nullptr, 10);
    }
    // The fixed seed makes a failing run repeatable.
    std::mt19937_64 random(20240601);
    std::vector<uint8_t> chunk;
    for (uint64_t done = 0; done < total; done += chunk.size()) {
        chunk.clear();
        // At least one byte per chunk, so the outer loop always advances.
        size_t n = 1 + random() % 600;
        for (size_t i = 0; i < n; ++i) {
            uint64_t r = random();
            // Biased towards the bytes that matter: escapes, commands, tokens, frame starts.
            const uint8_t interesting[] = {0xFF, 0x01, 0x03, 0x08, 0x09, 0x0A, 0x0F, 0x1F, 0x00,
                                           0x40, 0x51, 0x52, 0x58, 0x59, 0xFE, 0xFC, 0xFD};
            chunk.push_back(r % 3 == 0 ? interesting[(r >> 8) % sizeof interesting]
                                       : static_cast<uint8_t>(r >> 16));
        }
        feed(chunk);
        // Notes would otherwise pile up over a long run.
        bridge.notes.clear();
        b.card.notes.clear();
    }
    feed({0x00, 0x00}); // complete a pending escape or argument
    std::vector<uint8_t> first = feed(HANDSHAKE);
    // Random bytes may have left a mode on that adds replies ahead of the answer, so only the last
    // two bytes count here. The second handshake must then match exactly.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(first.end() - 2, first.end()),
              (std::vector<uint8_t>{0x01, 0x08}));
    EXPECT_EQ(feed(HANDSHAKE), (std::vector<uint8_t>{0x01, 0x08}));
}

TEST_F(BridgeTest, SilentBridgeAnswersNothing) {
    BridgeFaults faults;
    faults.silent = true;
    start(faults);
    EXPECT_EQ(feed(HANDSHAKE), std::vector<uint8_t>{});
    // A working bridge would send four bytes here: one for the exchange and three for a one-byte
    // readback.
    EXPECT_EQ(feed({0xFF, 0x03, 0xFF, 0xFF, 0x09, 0x01, 0xFF, 0xFF, 0xFF, 0x09, 0x00}),
              std::vector<uint8_t>{});
}

TEST_F(BridgeTest, CorruptRepliesReplacesBytesAtTheRateAndRepeatsWithTheSeed) {
    BridgeFaults faults;
    faults.corrupt_ppm = 100000; // 10 %
    faults.corrupt_seed = 7;
    std::vector<uint8_t> message = {0xFF, 0x09, 0x01};
    for (int i = 0; i < 5000; ++i) {
        message.insert(message.end(), {0xFF, 0xFF});
    }
    message.insert(message.end(), {0xFF, 0x09, 0x00});
    start(faults);
    std::vector<uint8_t> first = feed(message); // deselected: the card sends 0xFF throughout
    ASSERT_EQ(first.size(), 5002u);
    size_t changed = 0;
    // Skips the framing bytes at both ends, whose normal value is not 0xFF by rule.
    for (size_t i = 1; i + 1 < first.size(); ++i) {
        changed += first[i] != 0xFF;
    }
    // 10 % of 5000 is 500. The standard deviation is about 21, so the limits of 150 either way
    // leave ample room.
    EXPECT_GT(changed, 350u);
    EXPECT_LT(changed, 650u);
    // Restarting with the same faults rewinds the corruption sequence, so the replies must be
    // identical byte for byte.
    start(faults);
    EXPECT_EQ(feed(message), first);
    // At a million per million every reply byte is replaced, so even the first one must differ.
    faults.corrupt_ppm = 1000000;
    start(faults);
    EXPECT_NE(feed(HANDSHAKE)[0], 0x01);
}

} // namespace
