// The card model driven by byte sequences of the SD and MMC SPI-mode protocol.
#include <gtest/gtest.h>

#include "card_fixture.h"

namespace {

CardConfig config_of(CardKind kind) {
    CardConfig config;
    config.kind = kind;
    return config;
}

// Holds one bench per test and stops it in TearDown, which also runs after a failed ASSERT. A test
// that starts several cards must call bench_stop before each further start, because bench_start
// overwrites the path and the earlier image would stay on disk.
class CardTest : public ::testing::Test {
  protected:
    void start(CardConfig config, uint64_t sectors = 4096) { bench_start(b, config, sectors); }
    void start(CardKind kind) { start(config_of(kind)); }
    void TearDown() override { bench_stop(b); }
    CardBench b;
};

const CardKind ALL_KINDS[] = {CardKind::MMC, CardKind::SD_V1, CardKind::SD_SC, CardKind::SD_HC};

// The correct last byte for CMD0 is 0x95. 0x97 carries the CRC 0x4B instead of 0x4A and is
// ignored, while 0x94 has the right CRC with a cleared end bit and is accepted. Once in SPI mode,
// 0x96 and 0x00 work although their CRCs are wrong.
TEST_F(CardTest, Cmd0WithAWrongCrcIsUnansweredBeforeSpiModeAndUncheckedInIt) {
    start(CardKind::SD_HC);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    EXPECT_EQ(bench_command(b, 0, 0, 0x97), 0xFF); // not answered: the card stays in native mode
    EXPECT_EQ(bench_command(b, 8, 0x1AA, 0x87), 0xFF);
    EXPECT_EQ(bench_command(b, 0, 0, 0x94), 0x01); // the end bit is not part of the CRC
    // In SPI mode CRCs are off: any CMD0 resets the card to idle.
    ASSERT_TRUE(bench_initialise(b));
    EXPECT_EQ(bench_command(b, 0, 0, 0x96), 0x01);
    ASSERT_TRUE(bench_initialise(b));
    EXPECT_EQ(bench_command(b, 0, 0, 0x00), 0x01);
}

TEST_F(CardTest, NativeModeCardIgnoresEverythingButCmd0WithChipSelect) {
    start(CardKind::SD_HC);
    bench_deselected_clocks(b, 10);
    // CMD0 while deselected: the card sees no SPI-mode command.
    bench_frame(b, 0, 0, 0x95);
    EXPECT_EQ(bench_response(b), 0xFF);
    bench_select(b, true);
    EXPECT_EQ(bench_command(b, 8, 0x1AA, 0x87), 0xFF); // still native: silent
    EXPECT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
}

TEST_F(CardTest, Cmd0BeforeThePowerUpClocksIsIgnored) {
    start(CardKind::SD_HC);
    bench_deselected_clocks(b, 2); // 16 clocks, the card needs 74
    bench_select(b, true);
    EXPECT_EQ(bench_command(b, 0, 0, 0x95), 0xFF);
    EXPECT_FALSE(b.card.notes.empty());
    // Eight bytes are only 64 clocks, fewer than 74 by themselves, so the CMD0 below succeeds only
    // if the card adds them to clocks it has already seen.
    bench_deselected_clocks(b, 8);
    bench_select(b, true);
    EXPECT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
}

// The argument 0x1AA holds the voltage code 1 and the check pattern 0xAA, and both come back in
// the last two bytes of R7. The R1 values are sums of flags: 0x09 is idle (0x01) plus CRC error
// (0x08), and 0x05 is idle plus illegal command (0x04).
TEST_F(CardTest, Cmd8AnswersR7OnSdVersion2AndIsIllegalOtherwise) {
    for (CardKind kind : ALL_KINDS) {
        SCOPED_TRACE(card_kind_name(kind));
        bench_stop(b);
        start(kind);
        bench_deselected_clocks(b, 10);
        bench_select(b, true);
        ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
        bool v2 = kind == CardKind::SD_SC || kind == CardKind::SD_HC;
        uint8_t r1 = bench_command(b, 8, 0x1AA, 0x87);
        if (v2) {
            EXPECT_EQ(r1, 0x01);
            EXPECT_EQ(bench_bytes(b, 4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xAA}));
            EXPECT_EQ(bench_command(b, 8, 0x15A, 0x00), 0x09); // CRC is checked on CMD8
        } else {
            EXPECT_EQ(r1, 0x05); // idle and illegal command
            // A refused CMD8 ends after R1; no R7 bytes may follow it.
            EXPECT_EQ(bench_clock(b), 0xFF);
        }
    }
}

// With init_attempts at 4, three ACMD41 calls answer 0x01 and the fourth 0x00. The OCR is read
// before and after: bit 7 of its first byte reports that power-up has finished and bit 6 the high
// capacity, so a ready SD_HC card shows 0xC0.
TEST_F(CardTest, Acmd41LoopsUntilReadyAndOcrShowsTheCapacityBit) {
    CardConfig config = config_of(CardKind::SD_HC);
    config.timing.init_attempts = 4;
    start(config);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    ASSERT_EQ(bench_command(b, 8, 0x1AA, 0x87), 0x01);
    bench_bytes(b, 4);
    EXPECT_EQ(bench_command(b, 58, 0), 0x01);
    EXPECT_EQ(bench_bytes(b, 4)[0] & 0x80, 0x00); // power-up not finished
    std::vector<uint8_t> answers;
    for (int i = 0; i < 4; ++i) {
        answers.push_back(bench_app_command(b, 41, 0x40000000));
    }
    EXPECT_EQ(answers, (std::vector<uint8_t>{0x01, 0x01, 0x01, 0x00}));
    EXPECT_EQ(bench_command(b, 58, 0), 0x00);
    EXPECT_EQ(bench_bytes(b, 4), (std::vector<uint8_t>{0xC0, 0xFF, 0x80, 0x00}));
}

// One attempt would be enough by count, so it is init_ms that keeps the card idle here. The clock
// jumps to just over 49 ms and then past 51 ms; the frames themselves add well under a
// millisecond, so the two answers fall on either side of the 50 ms limit.
TEST_F(CardTest, InitialisationTakesTheConfiguredTime) {
    CardConfig config = config_of(CardKind::SD_SC);
    config.timing.init_attempts = 1;
    config.timing.init_ms = 50;
    start(config);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    EXPECT_EQ(bench_app_command(b, 41, 0x40000000), 0x01);
    b.now_us += 49000;
    EXPECT_EQ(bench_app_command(b, 41, 0x40000000), 0x01);
    b.now_us += 2000;
    EXPECT_EQ(bench_app_command(b, 41, 0x40000000), 0x00);
}

// A hundred tries are far more than a default card needs to get ready, so the card is refusing and
// not merely slow. CMD0 before the second loop makes the card forget the CMD8 sent earlier, which
// is why the capacity bit alone no longer helps.
TEST_F(CardTest, SdhcNeverLeavesIdleWithoutTheHostCapacityBit) {
    start(CardKind::SD_HC);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    bench_command(b, 8, 0x1AA, 0x87);
    bench_bytes(b, 4);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(bench_app_command(b, 41, 0), 0x01);
    }
    // Nor with the bit but without CMD8 since the last reset.
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(bench_app_command(b, 41, 0x40000000), 0x01);
    }
}

TEST_F(CardTest, OcrCapacityBitAndInitialisationPathMatchTheType) {
    struct Case {
        CardKind kind;
        uint8_t ocr0;
    };
    const Case cases[] = {{CardKind::MMC, 0x80},
                          {CardKind::SD_V1, 0x80},
                          {CardKind::SD_SC, 0x80},
                          {CardKind::SD_HC, 0xC0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(card_kind_name(c.kind));
        bench_stop(b);
        start(c.kind);
        ASSERT_TRUE(bench_initialise(b));
        EXPECT_EQ(bench_command(b, 58, 0), 0x00);
        EXPECT_EQ(bench_bytes(b, 4)[0], c.ocr0);
    }
}

// CMD55 is refused both before and after initialisation; the answer changes from 0x05 to 0x04
// because the idle bit is gone by then. The loop also ends on an unexpected answer, but the count
// of exactly two idle replies would then normally not match.
TEST_F(CardTest, MmcUsesCmd1AndRefusesApplicationCommands) {
    start(CardKind::MMC);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    EXPECT_EQ(bench_command(b, 55, 0), 0x05);
    EXPECT_EQ(bench_command(b, 41, 0), 0x05); // no CMD41 outside an application command
    int attempts = 0;
    while (bench_command(b, 1, 0) == 0x01 && attempts < 50) {
        ++attempts;
    }
    EXPECT_EQ(attempts, 2); // default: ready on the third attempt
    EXPECT_EQ(bench_command(b, 55, 0), 0x04);
}

// Before initialisation a refusal reads 0x05, afterwards 0x04, since only the idle bit differs.
// CMD55 itself is accepted in both states, so the values checked for application commands belong
// to the second command and not to the prefix.
TEST_F(CardTest, UnsupportedCommandsAreIllegalAndNotExecuted) {
    start(CardKind::SD_HC);
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    // Data, register and erase commands before initialisation.
    for (uint8_t index : {6, 9, 13, 16, 17, 24, 32, 38}) {
        EXPECT_EQ(bench_command(b, index, 0), 0x05) << "CMD" << int(index);
    }
    for (uint8_t index : {13, 22, 42, 51}) {
        EXPECT_EQ(bench_app_command(b, index, 0), 0x05) << "ACMD" << int(index);
    }
    ASSERT_TRUE(bench_initialise(b));
    // Commands no SD card in SPI mode serves, those of classes this one lacks (write protection,
    // lock), MMC erase, and CMD12 outside a multi-block read.
    for (uint8_t index : {2, 3, 7, 12, 15, 27, 28, 35, 36, 42, 56, 63}) {
        EXPECT_EQ(bench_command(b, index, 0), 0x04) << "CMD" << int(index);
    }
    // Application commands of SD mode or of the security extension.
    for (uint8_t index : {6, 18, 25, 43}) {
        EXPECT_EQ(bench_app_command(b, index, 0), 0x04) << "ACMD" << int(index);
    }
    EXPECT_EQ(bench_command(b, 17, 0), 0x00); // the card still works
}

// A delay of 2 must produce FF FF 01. The bytes are compared one by one, as bench_response would
// skip the idle bytes and hide a wrong delay.
TEST_F(CardTest, ResponseDelayIsTheConfiguredNumberOfIdleBytes) {
    for (uint32_t delay : {1u, 2u, 8u}) {
        bench_stop(b);
        CardConfig config = config_of(CardKind::SD_HC);
        config.timing.response_delay = delay;
        start(config);
        bench_deselected_clocks(b, 10);
        bench_select(b, true);
        bench_frame(b, 0, 0, 0x95);
        std::vector<uint8_t> bytes = bench_bytes(b, delay + 1);
        EXPECT_EQ(bytes.back(), 0x01) << delay;
        bytes.pop_back();
        EXPECT_EQ(bytes, std::vector<uint8_t>(delay, 0xFF)) << delay;
    }
}

// The whole CMD58 frame is sent, so a response is due when chip select goes away. Selecting the
// card again must not bring it back: a late R1 or OCR byte would be mistaken for the answer to the
// next command.
TEST_F(CardTest, DeselectedCardDrivesFfAndDropsItsResponse) {
    start(CardKind::SD_HC);
    ASSERT_TRUE(bench_initialise(b));
    bench_frame(b, 58, 0);
    bench_select(b, false);
    EXPECT_EQ(bench_bytes(b, 8), std::vector<uint8_t>(8, 0xFF));
    bench_select(b, true);
    EXPECT_EQ(bench_bytes(b, 8), std::vector<uint8_t>(8, 0xFF));
}

// Fixed values pin crc7 and crc16 independently of the bench, which calls the same functions to
// build frames and to check blocks. An error shared by both sides of the bus could otherwise go
// unnoticed.
TEST_F(CardTest, Crc16IsTheCcittOfTheStandard) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(digits, sizeof digits), 0x31C3);
    std::vector<uint8_t> ones(512, 0xFF);
    EXPECT_EQ(crc16(ones.data(), ones.size()), 0x7FA1); // the standard's example block
    const uint8_t cmd0[] = {0x40, 0, 0, 0, 0};
    const uint8_t cmd8[] = {0x48, 0, 0, 0x01, 0xAA};
    EXPECT_EQ((crc7(cmd0, 5) << 1) | 1, 0x95);
    EXPECT_EQ((crc7(cmd8, 5) << 1) | 1, 0x87);
}

// SD_SC takes byte addresses, so sector 7 is requested as 3584. The five gap bytes are read
// separately because bench_read_block would poll past them and accept any delay up to its limit.
TEST_F(CardTest, SingleBlockReadSendsTokenDataAndCrcWithAccessDelay) {
    CardConfig config = config_of(CardKind::SD_SC);
    config.timing.access_bytes = 5;
    start(config);
    bench_fill_sector(b, 7, 0x31);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 17, 7 * 512), 0x00);
    std::vector<uint8_t> gap = bench_bytes(b, 5);
    EXPECT_EQ(gap, std::vector<uint8_t>(5, 0xFF));
    EXPECT_EQ(bench_read_block(b, 512), pattern(0x31));
    EXPECT_EQ(bench_bytes(b, 4), std::vector<uint8_t>(4, 0xFF)); // no second block
    EXPECT_EQ(b.card.sectors_read, 1u);
}

TEST_F(CardTest, AccessDelayInMillisecondsHoldsTheToken) {
    CardConfig config = config_of(CardKind::SD_HC);
    config.timing.access_ms = 30;
    start(config);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 17, 0), 0x00);
    // Here 0xFF means that no token came within the limit. The jump of 30000 us below then takes
    // the clock past access_ms, and the token must appear almost at once.
    EXPECT_EQ(bench_token(b, 200), 0xFF); // 200 bytes take 2 ms on the fake clock
    b.now_us += 30000;
    EXPECT_EQ(bench_token(b, 4), 0xFE);
}

// CMD12 is sent while the card is still sending data, so its six bytes overlap the start of the
// fourth block. That block is cut off and must not be counted, which is why sectors_read stays at
// 3 although the fourth sector exists.
TEST_F(CardTest, MultiBlockReadStreamsUntilCmd12WithStuffByteAndBusy) {
    start(CardKind::SD_HC);
    for (uint32_t s = 10; s < 14; ++s) {
        bench_fill_sector(b, s, static_cast<uint8_t>(s));
    }
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 18, 10), 0x00);
    EXPECT_EQ(bench_read_block(b, 512), pattern(10));
    EXPECT_EQ(bench_read_block(b, 512), pattern(11));
    EXPECT_EQ(bench_read_block(b, 512), pattern(12));
    // The host stops while the fourth block begins: CMD12, the stuff byte, R1, busy.
    bench_frame(b, 12, 0);
    // The stuff byte has to be clocked away on its own; if its bit 7 were clear, bench_response
    // would take it for R1.
    bench_clock(b); // stuff byte
    EXPECT_EQ(bench_response(b), 0x00);
    int busy = bench_busy_bytes(b);
    EXPECT_GE(busy, 1);
    EXPECT_EQ(b.card.sectors_read, 3u);
    // 600 bytes are more than a whole block with token and CRC (515 bytes), so a stream that went
    // on would be noticed.
    EXPECT_EQ(bench_bytes(b, 600), std::vector<uint8_t>(600, 0xFF)); // the stream has ended
    EXPECT_EQ(bench_command(b, 17, 13), 0x00);
    EXPECT_EQ(bench_read_block(b, 512), pattern(13));
}

// With 1024 sectors the last one is 1023. CMD18 is therefore accepted and one block arrives, and
// the error shows up only as the token 0x08 in place of the second block. The host still has to
// end the command with CMD12.
TEST_F(CardTest, MultiBlockReadPastTheEndGivesAnOutOfRangeToken) {
    start(config_of(CardKind::SD_HC), 1024);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 18, 1023), 0x00);
    bench_read_block(b, 512);
    EXPECT_EQ(bench_token(b), 0x08);
    bench_frame(b, 12, 0);
    bench_clock(b);
    EXPECT_EQ(bench_response(b), 0x00);
}

// CSD and CID carry their own CRC7 in the last byte, in the same form as a command frame: the CRC
// of the first 15 bytes shifted left by one, with the lowest bit set. This is separate from the
// CRC16 that bench_read_block checks around the block.
TEST_F(CardTest, RegistersArriveAsDataBlocks) {
    start(CardKind::SD_SC);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 9, 0), 0x00);
    std::vector<uint8_t> csd = bench_read_block(b, 16);
    EXPECT_EQ(csd, std::vector<uint8_t>(b.card.regs.csd.begin(), b.card.regs.csd.end()));
    EXPECT_EQ(csd[15], (crc7(csd.data(), 15) << 1) | 1);
    ASSERT_EQ(bench_command(b, 10, 0), 0x00);
    std::vector<uint8_t> cid = bench_read_block(b, 16);
    EXPECT_EQ(cid[15], (crc7(cid.data(), 15) << 1) | 1);
    // ACMD13: R2 (two bytes), then the 64-byte SD status.
    ASSERT_EQ(bench_command(b, 55, 0), 0x00);
    bench_frame(b, 13, 0);
    EXPECT_EQ(bench_response(b), 0x00);
    EXPECT_EQ(bench_clock(b), 0x00);
    std::vector<uint8_t> status = bench_read_block(b, 64);
    EXPECT_EQ(status[10] >> 4, 6); // AU_SIZE: 512 KiB, the largest the standard allows up to 64 MB
}

TEST_F(CardTest, WriteBlockGetsDataResponseThenBusy) {
    CardConfig config = config_of(CardKind::SD_SC);
    config.timing.busy_bytes = 6;
    start(config);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 24, 3 * 512), 0x00);
    bench_clock(b); // at least one byte between response and token
    // Only the low five bits of a data response are defined, so the upper three are masked off
    // before comparing with 0x05 (accepted).
    EXPECT_EQ(bench_write_block(b, 0xFE, pattern(0x77)) & 0x1F, 0x05);
    EXPECT_EQ(bench_busy_bytes(b), 6);
    EXPECT_EQ(bench_image_sector(b, 3), pattern(0x77));
    EXPECT_EQ(b.card.sectors_written, 1u);
    EXPECT_EQ(bench_command(b, 17, 3 * 512), 0x00); // back to the transfer state
}

// Blocks of a multi-block write begin with 0xFC, not the 0xFE of a single write, and 0xFD ends the
// transfer. The host waits out the busy period after each block, because bytes sent during it
// would be lost. Sector 23 must stay zero: the stop token may not be stored as the start of a
// fourth block.
TEST_F(CardTest, MultiBlockWriteStoresEachBlockAndStopsWithTheStopToken) {
    start(CardKind::SD_HC);
    ASSERT_TRUE(bench_initialise(b));
    EXPECT_EQ(bench_app_command(b, 23, 3), 0x00);
    ASSERT_EQ(bench_command(b, 25, 20), 0x00);
    for (uint8_t i = 0; i < 3; ++i) {
        bench_clock(b);
        EXPECT_EQ(bench_write_block(b, 0xFC, pattern(i)), 0x05);
        EXPECT_GE(bench_busy_bytes(b), 1);
    }
    bench_clock(b, 0xFD);
    bench_clock(b); // one byte before busy
    EXPECT_GE(bench_busy_bytes(b), 1);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bench_image_sector(b, 20 + i), pattern(i));
    }
    EXPECT_EQ(bench_image_sector(b, 23), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(b.card.pre_erase_count, 3u);
    EXPECT_EQ(bench_command(b, 13, 0), 0x00); // listening for commands again: R2, no error
    EXPECT_EQ(bench_clock(b), 0x00);
}

// With 50 busy bytes, the six of the CMD17 frame fall entirely inside the busy period.
// bench_response then returns 0x00 at once, which looks like success but is only the busy level.
// The search for a token over 600 bytes is what proves that no read was started.
TEST_F(CardTest, BytesSentWhileBusyAreIgnored) {
    CardConfig config = config_of(CardKind::SD_HC);
    config.timing.busy_bytes = 50;
    start(config);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 24, 0), 0x00);
    bench_clock(b);
    ASSERT_EQ(bench_write_block(b, 0xFE, pattern(1)), 0x05);
    bench_frame(b, 17, 0);              // a host that does not wait for the end of busy
    EXPECT_EQ(bench_response(b), 0x00); // still busy: 0x00 is no response here
    EXPECT_GE(bench_busy_bytes(b), 1);
    EXPECT_EQ(bench_token(b, 600), 0xFF); // the CMD17 was never executed
    EXPECT_FALSE(b.card.notes.empty());
}

// With 4096 sectors a byte-addressed card ends at 2097152. An address inside the card but off a
// 512-byte boundary, such as 2561, gives 0x20; an aligned one at or past the end gives 0x40. SD_HC
// counts in blocks, so 4095 is its last valid argument and 4096 the first refused. Accepted
// commands leave a transfer open, so each case begins with a fresh card.
TEST_F(CardTest, AddressesAreBytesOrBlocksByTypeAndRefusedAsACardWould) {
    struct Case {
        CardKind kind;
        uint8_t index;
        uint32_t argument;
        uint8_t r1;
    };
    const uint32_t sectors = 4096;
    const Case cases[] = {
        {CardKind::SD_SC, 17, 5 * 512, 0x00},
        {CardKind::SD_SC, 17, 5 * 512 + 1, 0x20},
        {CardKind::SD_SC, 24, 100, 0x20},
        {CardKind::SD_SC, 18, sectors * 512, 0x40},
        {CardKind::SD_V1, 25, (sectors - 1) * 512, 0x00},
        {CardKind::MMC, 17, 0xFFFFFE00, 0x40},
        {CardKind::MMC, 24, 513, 0x20},
        {CardKind::SD_HC, 17, 5, 0x00},
        {CardKind::SD_HC, 17, sectors - 1, 0x00},
        {CardKind::SD_HC, 24, sectors, 0x40},
        {CardKind::SD_HC, 18, 0xFFFFFFFF, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(card_kind_name(c.kind)) + " CMD" + std::to_string(c.index) + " " +
                     std::to_string(c.argument));
        bench_stop(b);
        start(config_of(c.kind), sectors);
        ASSERT_TRUE(bench_initialise(b));
        EXPECT_EQ(bench_command(b, c.index, c.argument), c.r1);
    }
}

TEST_F(CardTest, ByteAddressedCardsRefuseBlocksAbove512) {
    start(CardKind::SD_V1);
    ASSERT_TRUE(bench_initialise(b));
    EXPECT_EQ(bench_command(b, 16, 512), 0x00);
    EXPECT_EQ(bench_command(b, 16, 1024), 0x40);
}

// The range must lie inside data: from + length may not exceed its size, and nothing here checks
// it.
std::vector<uint8_t> slice(const std::vector<uint8_t>& data, size_t from, size_t length) {
    return std::vector<uint8_t>(data.begin() + from, data.begin() + from + length);
}

// Up to the CMD8 of an SD version 2 initialisation (or CMD0 on other types).
void reach_idle(CardBench& b) {
    // CMD0 makes this usable on a card that is already running as well as on a new one. It stops
    // short of ACMD41 or CMD1, so the caller can run that loop with its own arguments.
    bench_deselected_clocks(b, 10);
    bench_select(b, true);
    ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    CardKind kind = b.card.config.kind;
    if (kind == CardKind::SD_SC || kind == CardKind::SD_HC) {
        ASSERT_EQ(bench_command(b, 8, 0x1AA, 0x87), 0x01);
        bench_bytes(b, 4);
    }
}

// CMD55 changes the meaning of the next command only where an application command with that index
// exists. CMD17, CMD9, CMD58, CMD16 and CMD0 have none on this card, so they run as usual and are
// counted under their regular names.
TEST_F(CardTest, Cmd55BeforeAnIndexWithoutApplicationCommandRunsTheRegularCommand) {
    start(CardKind::SD_SC);
    bench_fill_sector(b, 2, 0x12);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 55, 0), 0x00);
    ASSERT_EQ(bench_command(b, 17, 2 * 512), 0x00);
    EXPECT_EQ(bench_read_block(b, 512), pattern(0x12));
    ASSERT_EQ(bench_command(b, 55, 0), 0x00);
    ASSERT_EQ(bench_command(b, 9, 0), 0x00);
    EXPECT_EQ(bench_read_block(b, 16),
              std::vector<uint8_t>(b.card.regs.csd.begin(), b.card.regs.csd.end()));
    ASSERT_EQ(bench_command(b, 55, 0), 0x00);
    EXPECT_EQ(bench_command(b, 58, 0), 0x00);
    EXPECT_EQ(bench_bytes(b, 4), (std::vector<uint8_t>{0x80, 0xFF, 0x80, 0x00}));
    ASSERT_EQ(bench_command(b, 55, 0), 0x00);
    EXPECT_EQ(bench_command(b, 16, 512), 0x00);
    ASSERT_EQ(bench_command(b, 55, 0), 0x00);
    EXPECT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
    EXPECT_EQ(b.card.command_counts["CMD17"], 1u);
    // count() is used because operator[] would insert the missing key.
    EXPECT_EQ(b.card.command_counts.count("ACMD17"), 0u);
}

// Repeating CMD55 neither cancels the prefix nor uses it up. ACMD13 makes this visible: a regular
// CMD13 would end after the two R2 bytes, while the application command goes on with a 64-byte
// data block.
TEST_F(CardTest, TheCommandAfterTheLastOfSeveralCmd55IsTheApplicationCommand) {
    start(CardKind::SD_HC);
    reach_idle(b);
    uint8_t r = 0x01;
    for (int i = 0; i < 10 && r == 0x01; ++i) {
        EXPECT_EQ(bench_command(b, 55, 0), 0x01);
        EXPECT_EQ(bench_command(b, 55, 0), 0x01);
        r = bench_command(b, 41, 0x40000000);
    }
    EXPECT_EQ(r, 0x00);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(bench_command(b, 55, 0), 0x00);
    }
    bench_frame(b, 13, 0);
    EXPECT_EQ(bench_response(b), 0x00); // ACMD13: R2, then the SD status
    EXPECT_EQ(bench_clock(b), 0x00);
    EXPECT_EQ(bench_read_block(b, 64),
              std::vector<uint8_t>(b.card.regs.sd_status.begin(), b.card.regs.sd_status.end()));
}

// A host that stopped in the middle of a read must be able to initialise again at once.
TEST_F(CardTest, Cmd0ResetsACardThatStreamsAMultiBlockRead) {
    start(CardKind::SD_HC);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 18, 0), 0x00);
    bench_read_block(b, 512);
    // 100 bytes reach the token and some data of the second block, so CMD0 arrives while the card
    // is in the middle of sending.
    bench_bytes(b, 100); // into the second block
    EXPECT_TRUE(bench_initialise(b));
    EXPECT_EQ(bench_bytes(b, 600), std::vector<uint8_t>(600, 0xFF)); // the stream has ended
    EXPECT_EQ(bench_command(b, 17, 0), 0x00);
    bench_read_block(b, 512);
}

// CMD0 is sent with the card still selected and about 1000 busy bytes to go, so it is the command
// that ends the busy state. A block that got the response 0x05 is already in the image and
// survives the reset.
TEST_F(CardTest, Cmd0ResetsABusyCard) {
    CardConfig config = config_of(CardKind::SD_HC);
    config.timing.busy_bytes = 1000;
    start(config);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 24, 0), 0x00);
    bench_clock(b);
    ASSERT_EQ(bench_write_block(b, 0xFE, pattern(1)), 0x05);
    EXPECT_EQ(bench_clock(b), 0x00); // busy
    bench_frame(b, 0, 0, 0x95);
    EXPECT_EQ(bench_response(b), 0x01);
    EXPECT_EQ(bench_clock(b), 0xFF);                 // no longer busy
    EXPECT_EQ(bench_image_sector(b, 0), pattern(1)); // the accepted block stays written
    EXPECT_EQ(bench_command(b, 17, 0), 0x05);        // idle again
}

// CMD59 with argument 1 turns checking on and with 0 off. It is sent with a zero CRC byte while
// checking is off, but turning it off again needs a correct frame. The switch back by CMD0 shows
// at the end: a CMD58 with a wrong CRC answers 0x01 (idle) and not 0x09.
TEST_F(CardTest, Cmd59TurnsCrcCheckingOnForEveryCommandUntilCmd0) {
    for (CardKind kind : ALL_KINDS) {
        SCOPED_TRACE(card_kind_name(kind));
        bench_stop(b);
        start(kind);
        ASSERT_TRUE(bench_initialise(b));
        EXPECT_EQ(bench_command(b, 58, 0, 0x00), 0x00); // off: any CRC byte will do
        bench_bytes(b, 4);
        EXPECT_EQ(bench_command(b, 59, 1), 0x00);
        EXPECT_EQ(bench_command(b, 58, 0, 0x00), 0x08); // CRC error: not executed
        EXPECT_EQ(bench_clock(b), 0xFF);                // no OCR follows
        bench_frame_crc(b, 58, 0);
        EXPECT_EQ(bench_response(b), 0x00);
        EXPECT_EQ(bench_bytes(b, 4)[0] & 0x80, 0x80);
        EXPECT_EQ(bench_command(b, 0, 0, 0x00), 0x08); // CMD0 too is checked now
        bench_frame_crc(b, 59, 0);
        EXPECT_EQ(bench_response(b), 0x00);
        EXPECT_EQ(bench_command(b, 17, 0, 0x00), 0x00);
        bench_read_block(b, 512);
        EXPECT_EQ(bench_command(b, 59, 1), 0x00);
        bench_frame_crc(b, 0, 0);
        EXPECT_EQ(bench_response(b), 0x01);
        EXPECT_EQ(bench_command(b, 58, 0, 0x00), 0x01); // CMD0 turned it off again
    }
}

TEST_F(CardTest, WithCrcOnAWrittenBlockWithAWrongCrc16IsRefusedWith0x0B) {
    start(CardKind::SD_HC);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 24, 5), 0x00);
    bench_clock(b);
    EXPECT_EQ(bench_write_block(b, 0xFE, pattern(3)), 0x05); // CRC off: FF FF passes
    bench_busy_bytes(b);
    bench_frame_crc(b, 59, 1);
    ASSERT_EQ(bench_response(b), 0x00);
    std::vector<uint8_t> data = pattern(4);
    uint16_t crc = crc16(data.data(), data.size());
    bench_frame_crc(b, 24, 6);
    ASSERT_EQ(bench_response(b), 0x00);
    bench_clock(b);
    // Flipping one bit in the high CRC byte is enough for a refusal. The untouched sector 6 shows
    // that the check comes before the write.
    EXPECT_EQ(bench_write_block_crc(b, 0xFE, data, static_cast<uint16_t>(crc ^ 0x0100)), 0x0B);
    EXPECT_EQ(bench_image_sector(b, 6), std::vector<uint8_t>(512, 0));
    bench_busy_bytes(b);
    // In a multi-block write too; the host ends it with the stop token.
    bench_frame_crc(b, 25, 6);
    ASSERT_EQ(bench_response(b), 0x00);
    bench_clock(b);
    EXPECT_EQ(bench_write_block_crc(b, 0xFC, data, 0xFFFF), 0x0B);
    bench_busy_bytes(b);
    // A refused block does not end the multi-block write, so the stop token is still needed before
    // the card listens for commands again.
    bench_clock(b, 0xFD);
    bench_clock(b);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_image_sector(b, 6), std::vector<uint8_t>(512, 0));
    bench_frame_crc(b, 25, 6);
    ASSERT_EQ(bench_response(b), 0x00);
    bench_clock(b);
    EXPECT_EQ(bench_write_block_crc(b, 0xFC, data, crc), 0x05);
    bench_busy_bytes(b);
    bench_clock(b, 0xFD);
    bench_clock(b);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_image_sector(b, 5), pattern(3));
    EXPECT_EQ(bench_image_sector(b, 6), data);
}

// The SD_SC case with 0x40000000 still expects 0x80: the capacity bit in the OCR follows the
// card's type and does not echo what the host asked for.
TEST_F(CardTest, Cmd1InitialisesSdCardsAsWell) {
    struct Case {
        CardKind kind;
        uint32_t argument;
        uint8_t ocr0;
    };
    const Case cases[] = {{CardKind::SD_V1, 0, 0x80},
                          {CardKind::SD_SC, 0, 0x80},
                          {CardKind::SD_SC, 0x40000000, 0x80},
                          {CardKind::SD_HC, 0x40000000, 0xC0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(card_kind_name(c.kind)) + " " + std::to_string(c.argument));
        bench_stop(b);
        start(c.kind);
        reach_idle(b);
        uint8_t r = 0x01;
        for (int i = 0; i < 10 && r == 0x01; ++i) {
            r = bench_command(b, 1, c.argument);
        }
        EXPECT_EQ(r, 0x00);
        EXPECT_EQ(bench_command(b, 58, 0), 0x00);
        EXPECT_EQ(bench_bytes(b, 4)[0], c.ocr0);
    }
    // Without the host-capacity bit an sdhc card stays idle, as with ACMD41.
    bench_stop(b);
    start(CardKind::SD_HC);
    reach_idle(b);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(bench_command(b, 1, 0), 0x01);
    }
}

// The choice made by the first ACMD41 holds until CMD0. Dropping the bit later does no harm, and
// adding it later does not help, even over 50 further tries.
TEST_F(CardTest, OnlyTheFirstAcmd41OfAnInitialisationLooksAtTheHostCapacityBit) {
    start(CardKind::SD_HC);
    reach_idle(b);
    EXPECT_EQ(bench_app_command(b, 41, 0x40000000), 0x01);
    uint8_t r = 0x01;
    for (int i = 0; i < 10 && r == 0x01; ++i) {
        r = bench_app_command(b, 41, 0);
    }
    EXPECT_EQ(r, 0x00);
    // The other way round the card stays idle, until CMD0 starts a new initialisation.
    reach_idle(b);
    EXPECT_EQ(bench_app_command(b, 41, 0), 0x01);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(bench_app_command(b, 41, 0x40000000), 0x01);
    }
    EXPECT_TRUE(bench_initialise(b));
}

// The upper part of the argument is the voltage code and the low byte the check pattern. For code
// 2 the argument is 0x25A and the answer 00 00 00 5A: the pattern is echoed but the voltage field
// is zero. The frames need a real CRC, because CMD8 is checked even while checking is off.
TEST_F(CardTest, Cmd8WithAVoltageTheCardCannotTakeGetsR7WithNoVoltageAccepted) {
    for (CardKind kind : {CardKind::SD_SC, CardKind::SD_HC}) {
        SCOPED_TRACE(card_kind_name(kind));
        bench_stop(b);
        start(kind);
        bench_deselected_clocks(b, 10);
        bench_select(b, true);
        ASSERT_EQ(bench_command(b, 0, 0, 0x95), 0x01);
        for (uint32_t vhs : {0x0u, 0x2u, 0x4u, 0x8u}) {
            bench_frame_crc(b, 8, (vhs << 8) | 0x5A);
            EXPECT_EQ(bench_response(b), 0x01) << vhs;
            EXPECT_EQ(bench_bytes(b, 4), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x5A})) << vhs;
        }
        EXPECT_EQ(bench_command(b, 8, 0x1AA, 0x87), 0x01);
        EXPECT_EQ(bench_bytes(b, 4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xAA}));
    }
}

// SD_HC and MMC take only 512 here, while SD_SC and SD_V1 also accept shorter blocks; zero and
// anything above 512 are refused with 0x40. The read that follows shows which length is in force:
// a card that took 100 sends 100 bytes from the start of sector 1.
TEST_F(CardTest, BlockLengthsEachCardTakesAndWhatAReadThenSends) {
    struct Case {
        CardKind kind;
        uint32_t length;
        uint8_t r1;
    };
    const Case cases[] = {
        {CardKind::SD_HC, 512, 0x00}, {CardKind::SD_HC, 1024, 0x40}, {CardKind::SD_HC, 16, 0x40},
        {CardKind::SD_HC, 0, 0x40},   {CardKind::SD_SC, 1, 0x00},    {CardKind::SD_SC, 100, 0x00},
        {CardKind::SD_SC, 512, 0x00}, {CardKind::SD_SC, 513, 0x40},  {CardKind::SD_SC, 0, 0x40},
        {CardKind::SD_V1, 16, 0x00},  {CardKind::SD_V1, 1024, 0x40}, {CardKind::MMC, 512, 0x00},
        {CardKind::MMC, 16, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(card_kind_name(c.kind)) + " " + std::to_string(c.length));
        bench_stop(b);
        start(c.kind);
        bench_fill_sector(b, 1, 0x66);
        ASSERT_TRUE(bench_initialise(b));
        EXPECT_EQ(bench_command(b, 16, c.length), c.r1);
        // A refused length leaves the 512-byte block in place.
        size_t sent = c.r1 == 0 ? c.length : 512;
        // Sector 1 is block address 1 on SD_HC but byte address 512 on the other types.
        ASSERT_EQ(bench_command(b, 17, c.kind == CardKind::SD_HC ? 1 : 512), 0x00);
        EXPECT_EQ(bench_read_block(b, sent), slice(pattern(0x66), 0, sent));
    }
}

TEST_F(CardTest, PartialBlocksAreReadWithinOneSectorOnByteAddressedSdCards) {
    start(CardKind::SD_SC);
    bench_fill_sector(b, 3, 0x44);
    bench_fill_sector(b, 4, 0x55);
    std::vector<uint8_t> s3 = pattern(0x44);
    ASSERT_TRUE(bench_initialise(b));
    ASSERT_EQ(bench_command(b, 16, 16), 0x00);
    ASSERT_EQ(bench_command(b, 17, 3 * 512 + 40), 0x00);
    EXPECT_EQ(bench_read_block(b, 16), slice(s3, 40, 16));
    // 500 + 16 is 516, four bytes beyond the end of the sector.
    EXPECT_EQ(bench_command(b, 17, 3 * 512 + 500), 0x20); // would cross into sector 4
    // A multi-block read steps by the block length.
    ASSERT_EQ(bench_command(b, 18, 3 * 512 + 480), 0x00);
    EXPECT_EQ(bench_read_block(b, 16), slice(s3, 480, 16));
    EXPECT_EQ(bench_read_block(b, 16), slice(s3, 496, 16));
    // The third block starts at 480 + 2 * 16 = 512, exactly the first byte of sector 4, so the
    // stream may pass from one sector to the next as long as no block straddles the boundary.
    EXPECT_EQ(bench_read_block(b, 16), slice(pattern(0x55), 0, 16));
    bench_frame(b, 12, 0);
    bench_clock(b);
    EXPECT_EQ(bench_response(b), 0x00);
    bench_busy_bytes(b);
    // A block of the stream that would cross a sector gets an error token instead.
    ASSERT_EQ(bench_command(b, 16, 24), 0x00);
    ASSERT_EQ(bench_command(b, 18, 3 * 512 + 480), 0x00);
    EXPECT_EQ(bench_read_block(b, 24), slice(s3, 480, 24));
    // The first block covers 480 to 503; the next would run from 504 to 527 and cross the boundary
    // at 512.
    EXPECT_EQ(bench_token(b), 0x01);
    bench_frame(b, 12, 0);
    bench_clock(b);
    EXPECT_EQ(bench_response(b), 0x00);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_command(b, 24, 3 * 512), 0x40); // writes are whole blocks only
    // CMD0 brings the 512-byte block back.
    ASSERT_TRUE(bench_initialise(b));
    // bench_initialise sends no CMD16 to an SD_SC card, so the full 512 bytes read here can only
    // come from the reset.
    ASSERT_EQ(bench_command(b, 17, 3 * 512), 0x00);
    EXPECT_EQ(bench_read_block(b, 512), s3);
}

} // namespace
