// Commands a card in SPI mode serves besides reading and writing: status, the SCR, switch
// function, card detect, the count of written blocks and erase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "card_fixture.h"

namespace {

class CardCommandTest : public ::testing::Test {
  protected:
    void start(CardKind kind, const CardFaults& faults = {}) {
        bench_stop(b);
        CardConfig config;
        config.kind = kind;
        config.faults = faults;
        bench_start(b, config);
        ASSERT_TRUE(bench_initialise(b));
    }
    void TearDown() override { bench_stop(b); }
    // A read or write address of `sector` on this card.
    uint32_t address(uint32_t sector) const {
        return b.card.config.kind == CardKind::SD_HC ? sector : sector * 512;
    }
    // CMD13: R1 0x00 and the status byte.
    uint8_t status() {
        EXPECT_EQ(bench_command(b, 13, 0), 0x00);
        return bench_clock(b);
    }
    void stop_read() {
        bench_frame(b, 12, 0);
        bench_clock(b);
        EXPECT_EQ(bench_response(b), 0x00);
        bench_busy_bytes(b);
    }
    CardBench b;
};

const CardKind ALL_KINDS[] = {CardKind::MMC, CardKind::SD_V1, CardKind::SD_SC, CardKind::SD_HC};

TEST_F(CardCommandTest, Cmd13AnswersR2AndReportsAnErrorOnce) {
    for (CardKind kind : ALL_KINDS) {
        SCOPED_TRACE(card_kind_name(kind));
        start(kind);
        EXPECT_EQ(status(), 0x00);
        ASSERT_EQ(bench_command(b, 18, address(4095)), 0x00);
        bench_read_block(b, 512);
        EXPECT_EQ(bench_token(b), 0x08); // out of range
        stop_read();
        EXPECT_EQ(status(), 0x80);
        EXPECT_EQ(status(), 0x00); // cleared once reported
    }
}

TEST_F(CardCommandTest, Acmd22CountsTheWellWrittenBlocksOfTheLastWrite) {
    CardFaults faults;
    faults.write_refuse = {2};
    start(CardKind::SD_HC, faults);
    ASSERT_EQ(bench_command(b, 25, 0), 0x00);
    std::vector<uint8_t> responses;
    for (uint8_t i = 0; i < 3; ++i) {
        bench_busy_bytes(b);
        responses.push_back(bench_write_block(b, 0xFC, pattern(i)));
    }
    bench_busy_bytes(b);
    bench_clock(b, 0xFD);
    bench_clock(b);
    bench_busy_bytes(b);
    EXPECT_EQ(responses, (std::vector<uint8_t>{0x05, 0x05, 0x0D}));
    EXPECT_EQ(bench_app_command(b, 22, 0), 0x00);
    EXPECT_EQ(bench_read_block(b, 4), (std::vector<uint8_t>{0, 0, 0, 2}));
    ASSERT_EQ(bench_command(b, 24, 3), 0x00);
    bench_clock(b);
    ASSERT_EQ(bench_write_block(b, 0xFE, pattern(3)), 0x05);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_app_command(b, 22, 0), 0x00);
    EXPECT_EQ(bench_read_block(b, 4), (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST_F(CardCommandTest, Acmd51SendsTheScrOfTheCardsVersion) {
    struct Case {
        CardKind kind;
        uint8_t byte0; // SCR_STRUCTURE 0, SD_SPEC
        uint8_t byte1; // DATA_STAT_AFTER_ERASE 0, SD_SECURITY, SD_BUS_WIDTHS 1 and 4 bits
    };
    const Case cases[] = {{CardKind::SD_V1, 0x01, 0x25},
                          {CardKind::SD_SC, 0x02, 0x25},
                          {CardKind::SD_HC, 0x02, 0x35}};
    for (const Case& c : cases) {
        SCOPED_TRACE(card_kind_name(c.kind));
        start(c.kind);
        EXPECT_EQ(bench_app_command(b, 51, 0), 0x00);
        EXPECT_EQ(bench_read_block(b, 8),
                  (std::vector<uint8_t>{c.byte0, c.byte1, 0, 0, 0, 0, 0, 0}));
    }
}

TEST_F(CardCommandTest, Cmd6ReportsTheDefaultFunctionOfEachGroupAndRefusesOthers) {
    struct Case {
        CardKind kind;
        uint32_t argument;
        uint8_t current; // low byte of the maximum current, mA
        uint8_t results[3];
        uint8_t version;
    };
    const Case cases[] = {
        {CardKind::SD_HC, 0x00FFFFFF, 100, {0x00, 0x00, 0x00}, 1}, // mode 0, no change asked
        {CardKind::SD_HC, 0x00000000, 100, {0x00, 0x00, 0x00}, 1}, // mode 0, defaults
        {CardKind::SD_HC, 0x00FFFFF1, 0, {0x00, 0x00, 0x0F}, 1},   // high speed: not offered
        {CardKind::SD_SC, 0x80FFF3FF, 0, {0x00, 0x0F, 0x00}, 1},   // mode 1, group 3
        {CardKind::SD_V1, 0x00FFFFFF, 100, {0x00, 0x00, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(card_kind_name(c.kind)) + " " + std::to_string(c.argument));
        start(c.kind);
        EXPECT_EQ(bench_command(b, 6, c.argument), 0x00);
        std::vector<uint8_t> expected(64, 0);
        expected[1] = c.current;
        for (size_t group = 0; group < 6; ++group) {
            expected[3 + 2 * group] = 0x01; // function 0 supported in every group
        }
        expected[14] = c.results[0];
        expected[15] = c.results[1];
        expected[16] = c.results[2];
        expected[17] = c.version;
        EXPECT_EQ(bench_read_block(b, 64), expected);
    }
    start(CardKind::MMC);
    EXPECT_EQ(bench_command(b, 6, 0x00FFFFFF), 0x04);
}

TEST_F(CardCommandTest, Acmd42SetsTheCardDetectPullUp) {
    start(CardKind::SD_SC);
    EXPECT_TRUE(b.card.card_detect_pullup);
    EXPECT_EQ(bench_app_command(b, 42, 0), 0x00);
    EXPECT_FALSE(b.card.card_detect_pullup);
    EXPECT_EQ(bench_app_command(b, 42, 1), 0x00);
    EXPECT_TRUE(b.card.card_detect_pullup);
}

TEST_F(CardCommandTest, SdEraseZeroesTheSelectedBlocksThenIsBusy) {
    struct Case {
        CardKind kind;
        uint32_t start;
        uint32_t end;
    };
    const Case cases[] = {
        {CardKind::SD_HC, 10, 12},
        {CardKind::SD_SC, 10 * 512, 12 * 512},
        {CardKind::SD_V1, 10 * 512 + 100, 12 * 512 + 511}, // bits below a block do not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(card_kind_name(c.kind));
        start(c.kind);
        for (uint32_t s = 9; s <= 13; ++s) {
            bench_fill_sector(b, s, static_cast<uint8_t>(s));
        }
        EXPECT_EQ(bench_command(b, 32, c.start), 0x00);
        EXPECT_EQ(bench_command(b, 33, c.end), 0x00);
        EXPECT_EQ(bench_command(b, 38, 0), 0x00);
        EXPECT_GE(bench_busy_bytes(b), 1);
        EXPECT_EQ(bench_image_sector(b, 9), pattern(9));
        for (uint32_t s = 10; s <= 12; ++s) {
            EXPECT_EQ(bench_image_sector(b, s), std::vector<uint8_t>(512, 0)) << s;
        }
        EXPECT_EQ(bench_image_sector(b, 13), pattern(13));
        EXPECT_EQ(b.card.sectors_erased, 3u);
        EXPECT_EQ(bench_command(b, 35, 0), 0x04); // MMC's erase commands
    }
}

TEST_F(CardCommandTest, MmcErasesWholeEraseGroups) {
    start(CardKind::MMC);
    const uint32_t kept[] = {31, 96};
    const uint32_t erased[] = {32, 33, 63, 64, 95};
    for (uint32_t s : kept) {
        bench_fill_sector(b, s, static_cast<uint8_t>(s));
    }
    for (uint32_t s : erased) {
        bench_fill_sector(b, s, static_cast<uint8_t>(s));
    }
    // Erase groups of 32 sectors: sector 33 is in the group from 32, sector 70 in that to 95.
    EXPECT_EQ(bench_command(b, 35, 33 * 512), 0x00);
    EXPECT_EQ(bench_command(b, 36, 70 * 512), 0x00);
    EXPECT_EQ(bench_command(b, 38, 0), 0x00);
    EXPECT_GE(bench_busy_bytes(b), 1);
    for (uint32_t s : kept) {
        EXPECT_EQ(bench_image_sector(b, s), pattern(static_cast<uint8_t>(s))) << s;
    }
    for (uint32_t s : erased) {
        EXPECT_EQ(bench_image_sector(b, s), std::vector<uint8_t>(512, 0)) << s;
    }
    EXPECT_EQ(b.card.sectors_erased, 64u);
    EXPECT_EQ(bench_command(b, 32, 0), 0x04); // SD's erase commands
}

TEST_F(CardCommandTest, EraseOutOfSequenceOrRangeIsRefused) {
    start(CardKind::SD_HC);
    for (uint32_t s = 5; s <= 10; ++s) {
        bench_fill_sector(b, s, static_cast<uint8_t>(s));
    }
    EXPECT_EQ(bench_command(b, 38, 0), 0x10); // erase sequence error
    EXPECT_EQ(bench_command(b, 33, 6), 0x10);
    // Another command clears the selection (erase reset); CMD13 does not.
    EXPECT_EQ(bench_command(b, 32, 5), 0x00);
    EXPECT_EQ(bench_command(b, 17, 0), 0x02);
    bench_read_block(b, 512); // the command itself still runs
    EXPECT_EQ(bench_command(b, 33, 6), 0x10);
    EXPECT_EQ(bench_command(b, 32, 5), 0x00);
    EXPECT_EQ(status(), 0x00);
    EXPECT_EQ(bench_command(b, 33, 6), 0x00);
    EXPECT_EQ(bench_command(b, 38, 0), 0x00);
    bench_busy_bytes(b);
    EXPECT_EQ(bench_image_sector(b, 5), std::vector<uint8_t>(512, 0));
    // Past the end, and a selection that ends before it starts.
    EXPECT_EQ(bench_command(b, 32, 4096), 0x40);
    EXPECT_EQ(bench_command(b, 32, 10), 0x00);
    EXPECT_EQ(bench_command(b, 33, 7), 0x00);
    EXPECT_EQ(bench_command(b, 38, 0), 0x40);
    EXPECT_EQ(bench_image_sector(b, 7), pattern(7));
    EXPECT_EQ(bench_image_sector(b, 10), pattern(10));
    EXPECT_EQ(status(), 0xC0); // out of range and erase parameter
    EXPECT_EQ(b.card.sectors_erased, 2u);
}

TEST_F(CardCommandTest, ErasingMoreTakesLonger) {
    start(CardKind::SD_HC);
    auto erase_busy = [&](uint32_t last) {
        EXPECT_EQ(bench_command(b, 32, 0), 0x00);
        EXPECT_EQ(bench_command(b, 33, last), 0x00);
        EXPECT_EQ(bench_command(b, 38, 0), 0x00);
        return bench_busy_bytes(b, 100000);
    };
    int one = erase_busy(0);
    int all = erase_busy(4095);
    EXPECT_GE(one, 1);
    EXPECT_GT(all, one + 100); // 10 us per byte on the fake clock
    EXPECT_EQ(b.card.sectors_erased, 4097u);
}

// Random commands, arguments, data bytes and chip-select changes on an initialised card of each
// type never break the model: afterwards it initialises and reads again. TAVREK_SIM_FUZZ_COMMANDS
// sets a longer run.
TEST_F(CardCommandTest, RandomCommandsNeverBreakTheCard) {
    uint64_t total = 1500;
    if (const char* env = std::getenv("TAVREK_SIM_FUZZ_COMMANDS")) {
        total = std::strtoull(env, nullptr, 10);
    }
    const uint8_t indices[] = {0,  1,  6,  8,  9,  10, 12, 13, 16, 17, 18, 24, 25,
                               32, 33, 35, 36, 38, 41, 42, 51, 55, 58, 59, 22, 23};
    std::mt19937_64 random(20261222);
    for (CardKind kind : ALL_KINDS) {
        SCOPED_TRACE(card_kind_name(kind));
        start(kind);
        for (uint64_t i = 0; i < total; ++i) {
            uint64_t r = random();
            uint8_t index = r % 8 == 0 ? static_cast<uint8_t>(r >> 8) & 0x3F
                                       : indices[(r >> 8) % sizeof indices];
            uint32_t argument = static_cast<uint32_t>(random());
            switch ((r >> 16) % 4) {
            case 0:
                argument %= 5000; // around the end of a 4096-sector card
                break;
            case 1:
                argument = argument % 5000 * 512;
                break;
            case 2:
                argument %= 1024;
                break;
            default:
                break;
            }
            if ((r >> 40) % 16 == 0) { // a whole erase sequence
                bench_command(b, kind == CardKind::MMC ? 35 : 32, argument);
                bench_command(b, kind == CardKind::MMC ? 36 : 33,
                              argument + static_cast<uint32_t>(random() % 4096));
            }
            if ((r >> 20) % 8 == 0) {
                bench_frame(b, index, argument, static_cast<uint8_t>(r >> 24)); // CRC mostly wrong
            } else {
                bench_frame_crc(b, index, argument);
            }
            size_t clocks = (r >> 32) % 700;
            for (size_t k = 0; k < clocks; ++k) {
                uint64_t q = random();
                uint8_t mosi = q % 64 == 0 ? static_cast<uint8_t>(q >> 8) : 0xFF;
                bench_clock(b, mosi);
            }
            if ((r >> 44) % 4 == 0) { // a data block, mostly with a token the card waits for
                uint8_t token = (r >> 46) % 2 == 0 ? 0xFC : 0xFE;
                bench_write_block(b, token, pattern(static_cast<uint8_t>(r >> 8)));
            }
            if ((r >> 48) % 16 == 0) {
                bench_select(b, false);
                bench_clock(b);
                bench_select(b, true);
            }
            if ((r >> 52) % 64 == 0) {
                b.now_us += 300000; // let busy times and access delays run out
            }
            b.card.notes.clear();
            if (b.card.idle && (r >> 56) % 4 != 0) {
                bench_initialise(b); // mostly a working card, so that data commands run
            }
        }
        EXPECT_GT(b.card.sectors_read + b.card.sectors_written + b.card.sectors_erased, 0u);
        b.now_us += 1000000;
        ASSERT_TRUE(bench_initialise(b));
        ASSERT_EQ(bench_command(b, 17, 0), 0x00);
        bench_read_block(b, 512);
    }
}

} // namespace
