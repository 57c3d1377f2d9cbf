// The card layer over a link that falls out of step: bytes stale in the line, a reply that comes
// short and then late. No reply is ever taken for another's: an operation either gets the card's
// own answer, after the link is back in step, or fails.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "card/bridge.h"
#include "card/card_protocol.h"
#include "tests/card/card_script.h"

namespace {

class CardLink : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    }
};

using Sector = std::array<uint8_t, SECTOR_SIZE>;

Sector filled(uint8_t value) {
    Sector sector;
    sector.fill(value);
    return sector;
}

// The whole reply of a sector read-back as the bridge sends it: framing byte, response delay,
// R1, gap, token, data, CRC, the idle byte, framing byte.
std::vector<uint8_t> whole_reply(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes{SCRIPT_FRAME_START};
    for (int byte : r1(0x00, block(data)) + idle(1)) {
        bytes.push_back(uint8_t(byte));
    }
    bytes.push_back(SCRIPT_FRAME_END);
    return bytes;
}

// A whole earlier reply, CRC and framing included, waits in the line when a read starts: the
// read resyncs before its command and returns the sector it asked for.
TEST_F(CardLink, StaleBlockWaitingWhenAReadStartsIsNeverTaken) {
    scripted_bridge_stale(whole_reply(pattern(7)));
    answers({r1(0x00, block(pattern(8)))});
    Sector buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 8, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(8).data(), SECTOR_SIZE), 0)
        << "a stale block was taken for the sector";
    EXPECT_TRUE(scripted_bridge_trace().starts_with("R D S rb2 51")) << scripted_bridge_trace();
}

// CMD24's R1 comes one byte later than the read-back that polls it: the reply is short, the R1
// arrives behind it. The block never goes out (a card that refused would parse it as commands),
// and the next operation finds the line in step.
TEST_F(CardLink, ShiftedR1SendsNoWriteData) {
    pretend_initialised(CARD_SD);
    answers({Script{0xFF, SCRIPT_LATE, 0x05}, r1(0x00, block(pattern(4)))});
    const Sector data = filled(0x3C);
    EXPECT_EQ(card_write(0, data.data(), 2, 1), DR_ERROR);
    const std::string write = scripted_bridge_trace();
    EXPECT_EQ(write.find("[512]"), std::string::npos) << write;
    EXPECT_EQ(scripted_bridge_commands(), "CMD24");
    const size_t from = scripted_bridge.wire.size();
    Sector buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 4, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(4).data(), SECTOR_SIZE), 0);
    EXPECT_TRUE(scripted_bridge_trace(from).starts_with("R ")) << scripted_bridge_trace(from);
}

// A sector's reply one byte short, whose last byte then arrives late: the read fails and leaves
// the buffer alone; the late byte is not the start of the next reply.
TEST_F(CardLink, ReplyOneByteShortWhoseByteComesLate) {
    Script late = r1(0x00, block(pattern(5)));
    late.back() = SCRIPT_LATE; // the CRC's second byte
    answers({late, r1(0x00, block(pattern(6)))});
    Sector buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 5, 1), DR_ERROR);
    EXPECT_EQ(buffer, filled(0xAA));
    EXPECT_EQ(bridge_in_step(), 0);
    EXPECT_EQ(card_read(0, buffer.data(), 6, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(6).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(scripted_bridge.resyncs, 1u);
}

// A bridge that does not answer the resync: the operation fails without a command, and the next
// one tries again.
TEST_F(CardLink, OperationFailsWhileTheLinkStaysOutOfStep) {
    scripted_bridge_stale({0x42});
    scripted_bridge.resync_result = 0;
    Sector buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 1, 1), DR_ERROR);
    EXPECT_EQ(scripted_bridge_trace(), "R");
    scripted_bridge.resync_result = 1;
    answers({r1(0x00, block(pattern(1)))});
    EXPECT_EQ(card_read(0, buffer.data(), 1, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(1).data(), SECTOR_SIZE), 0);
}

// CMD18's answer is lost and the link stays out of step through its CMD12 and CMD13: the card
// may have taken CMD18 and stream. The next operation stops it before its own command, so that
// its frame does not meet a card still streaming.
TEST_F(CardLink, ReadWhoseStopWasLostIsStoppedBeforeTheNextCommand) {
    answers({Script{0xFF, SCRIPT_LATE, 0x00}});
    scripted_bridge.resync_result = 0;
    std::array<uint8_t, 2 * SECTOR_SIZE> two;
    EXPECT_EQ(card_read(0, two.data(), 10, 2), DR_ERROR);
    scripted_bridge.resync_result = 1;
    const size_t from = scripted_bridge.wire.size();
    answers({Script{0x3F, 0xFF, 0x00} + busy(4), r1(0x00, block(pattern(3)))});
    Sector buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 3, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(3).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(scripted_bridge_commands(from), "CMD12 CMD17");
    // Stopped once: the next operation sends no CMD12.
    const size_t next = scripted_bridge.wire.size();
    answers({r1(0x00, block(pattern(9)))});
    EXPECT_EQ(card_read(0, buffer.data(), 9, 1), DR_OK);
    EXPECT_EQ(scripted_bridge_commands(next), "CMD17");
}

// A write whose stop token could not go out (the link out of step through the ready-wait before
// it): the next operation sends it before its own command.
TEST_F(CardLink, WriteWhoseStopTokenWasLostSendsItBeforeTheNextCommand) {
    pretend_initialised(CARD_MMC); // CMD25 alone, without CMD55 and ACMD23
    answers({r1(0x00), Script{SCRIPT_LATE, 0x05}});
    const std::array<uint8_t, 2 * SECTOR_SIZE> data{};
    scripted_bridge.resync_result = 0;
    EXPECT_EQ(card_write(0, data.data(), 20, 2), DR_ERROR);
    EXPECT_EQ(scripted_bridge_trace().find("FD"), std::string::npos) << scripted_bridge_trace();
    scripted_bridge.resync_result = 1;
    const size_t from = scripted_bridge.wire.size();
    answers({Script{}, r1(0x00, block(pattern(3)))}); // the stop token, then the read
    Sector buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 3, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(3).data(), SECTOR_SIZE), 0);
    const std::string trace = scripted_bridge_trace(from);
    const size_t stop = trace.find("FD");
    ASSERT_NE(stop, std::string::npos) << trace;
    EXPECT_LT(stop, trace.find(" 51 ")) << trace;
}

// The scripted double itself holds the card layer to the stream's rule: an exchange while a
// read-back's reply is still to be read fails the test.
TEST_F(CardLink, DoubleFailsAnExchangeWhileRepliesArePending) {
    EXPECT_NONFATAL_FAILURE(
        {
            bridge_request_block(4);
            bridge_exchange();
        },
        "exchange with 1 read-back replies still to be read");
    uint8_t scratch[4];
    bridge_collect_block(scratch, 4);
}

} // namespace
