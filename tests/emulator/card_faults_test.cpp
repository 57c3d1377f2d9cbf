// Each fault of --fault, seen from the host's side of the SPI bus.
#include <gtest/gtest.h>

#include "card_fixture.h"

namespace {

// Starts a simulated card with chosen faults and drives it over the bench as a host would,
// checking the bytes the host receives and often the image or card state left behind. The faults
// belong to the configuration the bench starts with, so each test fills them in before calling
// start(). Most tests then initialise the card with bench_initialise(), while those that need to
// see single initialisation answers send the commands themselves. Time is the bench's fake clock,
// which tests can push forward.
class CardFaultTest : public ::testing::Test {
  protected:
    // Does not stop a running bench, so a test that starts more than one card calls bench_stop()
    // in between. The default SD_HC card takes sector numbers as addresses; the SD_SC tests pass
    // sector * 512.
    void start(const CardFaults& faults, CardKind kind = CardKind::SD_HC) {
        CardConfig config;
        config.kind = kind;
        config.faults = faults;
        bench_start(b, config);
    }
    void TearDown() override { bench_stop(b); }
    CardBench b;
};

TEST_F(CardFaultTest, ReadErrorSendsAnErrorTokenForThatSectorOnly) {
    CardFaults faults;
    faults.read_error = {5};
    start(faults);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 17, 5), 0x00);
    uint8_t token = bench_token(b);
    EXPECT_NE(token, 0xFE);
    // This also rules out a timeout: 0xFF passes the check above, but 0xFF & 0xE0 is 0xE0.
    EXPECT_EQ(token & 0xE0, 0x00); // the error token's form: 000xxxxx
    ASSERT_EQ(bench_command(b, 17, 4), 0x00);
    EXPECT_EQ(bench_token(b), 0xFE);
    // In a multi-block read the stream stops at that sector and waits for CMD12.
    bench_bytes(b, 514);
    ASSERT_EQ(bench_command(b, 18, 4), 0x00);
    EXPECT_EQ(bench_token(b), 0xFE);
    bench_bytes(b, 514);
    EXPECT_EQ(bench_token(b), token);
    // 600 bytes is longer than a whole block with its CRC, so a stream that carried on with sector
    // 6 would show up.
    EXPECT_EQ(bench_token(b, 600), 0xFF);
    bench_frame(b, 12, 0);
    // Skips the stuff byte that follows CMD12 before its response.
    bench_clock(b);
    EXPECT_EQ(bench_response(b), 0x00);
}

TEST_F(CardFaultTest, NoTokenLeavesTheHostWaitingAndTheCardUsable) {
    CardFaults faults;
    faults.no_token = {9};
    start(faults);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 17, 9), 0x00);
    EXPECT_EQ(bench_token(b, 2000), 0xFF);
    // The host gives up by raising chip select. The read of sector 8 then shows that the pending
    // one was dropped.
    bench_select(b, false);
    bench_clock(b);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 17, 8), 0x00);
    EXPECT_EQ(bench_token(b), 0xFE);
}

TEST_F(CardFaultTest, WriteRefuseAnswers0x0DAndLeavesTheSectorAsItWas) {
    CardFaults faults;
    faults.write_refuse = {2};
    start(faults);
    // Differs from the pattern(2) sent later, so the final check can tell old contents from a
    // refused block that was stored anyway.
    bench_fill_sector(b, 2, 0x40);
    ASSERT_TRUE(bench_initialise(b));
    // The write starts at sector 1, which makes the refused sector 2 the second block.
    ASSERT_EQ(bench_command(b, 25, 1), 0x00);
    bench_clock(b);
    EXPECT_EQ(bench_write_block(b, 0xFC, pattern(1)), 0x05);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_write_block(b, 0xFC, pattern(2)), 0x0D);
    bench_busy_bytes(b);
    bench_clock(b, 0xFD);
    bench_clock(b);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_image_sector(b, 1), pattern(1));
    EXPECT_EQ(bench_image_sector(b, 2), pattern(0x40));
    EXPECT_EQ(b.card.sectors_written, 1u);
}

TEST_F(CardFaultTest, BusyMsKeepsTheCardBusyAfterBlocksAndTheStopToken) {
    CardFaults faults;
    faults.busy_ms = 40;
    start(faults);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 25, 0), 0x00);
    bench_clock(b);
    ASSERT_EQ(bench_write_block(b, 0xFC, pattern(1)), 0x05);
    // -1 means still busy when the byte limit ran out.
    EXPECT_EQ(bench_busy_bytes(b, 1000), -1); // 1000 bytes are 10 ms on the fake clock
    b.now_us += 40000;
    EXPECT_GE(bench_busy_bytes(b, 10), 0);
    // The stop token starts a busy period of its own, so the full wait is needed a second time.
    bench_clock(b, 0xFD);
    bench_clock(b);
    EXPECT_EQ(bench_busy_bytes(b, 1000), -1);
    b.now_us += 40000;
    EXPECT_GE(bench_busy_bytes(b, 10), 0);
}

TEST_F(CardFaultTest, InitNeverKeepsTheCardIdle) {
    for (CardKind kind : {CardKind::MMC, CardKind::SD_V1, CardKind::SD_HC}) {
        SCOPED_TRACE(card_kind_name(kind));
        // Each pass needs a fresh card, because start() leaves the previous one running.
        bench_stop(b);
        CardFaults faults;
        faults.init_never = true;
        start(faults, kind);
        EXPECT_FALSE(bench_initialise(b, 200));
        EXPECT_TRUE(b.card.idle);
    }
}

TEST_F(CardFaultTest, RejectCmdAnswersIllegalForThatIndex) {
    CardFaults faults;
    faults.reject_cmd = {8, 17};
    start(faults, CardKind::SD_SC);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    // 0x05 is illegal command (0x04) plus idle (0x01). CMD17 below gives plain 0x04 since the card
    // has left idle by then.
    EXPECT_EQ(bench_command(b, 8, 0x1AA, 0x87), 0x05); // looks like an SD version 1 card
    ASSERT_EQ(bench_app_command(b, 41, 0), 0x01);
    while (bench_app_command(b, 41, 0) != 0x00) {
    }
    EXPECT_EQ(bench_command(b, 17, 0), 0x04);
    // CMD18 still works, so only the listed index is refused and not reading as such.
    EXPECT_EQ(bench_command(b, 18, 0), 0x00);
}

TEST_F(CardFaultTest, VanishAfterCommandsAnswersNothingFromThenOn) {
    CardFaults faults;
    faults.vanish_after_commands = 3;
    start(faults);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    EXPECT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    EXPECT_EQ(bench_command(b, 8, 0x1AA, 0x87), 0x01);
    // Drains the four bytes that follow R1 in the CMD8 response.
    bench_bytes(b, 4);
    // CMD55 is sent on its own because it counts as a command: it is the third and last to be
    // answered, and CMD41 already meets silence.
    EXPECT_EQ(bench_command(b, 55, 0), 0x01);
    EXPECT_EQ(bench_command(b, 41, 0x40000000), 0xFF);
    EXPECT_EQ(bench_command(b, 0, 0, 0x95), 0xFF);
    EXPECT_EQ(bench_bytes(b, 100), std::vector<uint8_t>(100, 0xFF));
}

TEST_F(CardFaultTest, VanishAfterWritesKeepsExactlyTheAcceptedSectors) {
    CardFaults faults;
    faults.vanish_after_writes = 2;
    start(faults, CardKind::SD_SC);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 25, 30 * 512), 0x00);
    std::vector<uint8_t> responses;
    for (uint8_t i = 0; i < 4; ++i) {
        // Waits out the previous block's busy time. Once the card is gone the line stays high,
        // which does not read as busy.
        bench_busy_bytes(b);
        responses.push_back(bench_write_block(b, 0xFC, pattern(i)));
    }
    bench_clock(b, 0xFD);
    // Two blocks are accepted. After that 0xFF is just the undriven line, not a data response.
    EXPECT_EQ(responses, (std::vector<uint8_t>{0x05, 0x05, 0xFF, 0xFF}));
    EXPECT_EQ(bench_image_sector(b, 30), pattern(0));
    EXPECT_EQ(bench_image_sector(b, 31), pattern(1));
    EXPECT_EQ(bench_image_sector(b, 32), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(bench_image_sector(b, 33), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(bench_command(b, 0, 0, 0x95), 0xFF); // gone for good
}

TEST_F(CardFaultTest, Cmd13ReportsTheCauseOfAFailedTransfer) {
    CardFaults faults;
    faults.read_error = {5};
    faults.write_refuse = {2};
    start(faults, CardKind::SD_SC);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 17, 5 * 512), 0x00);
    EXPECT_EQ(bench_token(b), 0x04);
    EXPECT_EQ(bench_command(b, 13, 0), 0x00);
    // The status is the second byte of the CMD13 response, so it takes one more clock after R1.
    EXPECT_EQ(bench_clock(b), 0x10); // card ECC failed
    ASSERT_EQ(bench_command(b, 24, 2 * 512), 0x00);
    bench_clock(b);
    EXPECT_EQ(bench_write_block(b, 0xFE, pattern(1)), 0x0D);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_command(b, 13, 0), 0x00);
    // Reading the status cleared the earlier read error; otherwise this would be 0x14.
    EXPECT_EQ(bench_clock(b), 0x04); // error
    EXPECT_EQ(bench_command(b, 13, 0), 0x00);
    EXPECT_EQ(bench_clock(b), 0x00);
}

} // namespace
