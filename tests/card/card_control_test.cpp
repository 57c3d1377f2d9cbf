// Control codes: the commands each one sends, the values it computes, and the bytes it fills.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "card/card_protocol.h"
#include "tests/card/card_script.h"

namespace {

// Checks what card_control returns, stores and sends for each control code, against a scripted
// card instead of hardware. The first tests call the CSD and SD status arithmetic directly on
// register images built bit by bit; the rest queue the card's answers, call card_control, then
// compare the result, the caller's buffer and the recorded bridge traffic. Card state and the
// scripted bridge are shared by all tests, so the fixture resets them before each one, and loops
// over several cases reset them again. Answers must be queued in the order of the commands that
// will use them, CMD55's before CMD13's.
class CardControl : public ::testing::Test {
  protected:
    void SetUp() override { reset_card_layer(); }
};

// Register images with fields placed at their standard bit positions.
std::vector<uint8_t> csd_v2(uint32_t c_size) {
    std::vector<uint8_t> csd(CSD_SIZE, 0);
    // Field positions count from the register's top bit, so a field whose highest bit is n starts
    // at 127 - n: C_SIZE [69:48] starts at 58.
    set_field(csd, 0, 2, 1);        // CSD_STRUCTURE [127:126]
    set_field(csd, 58, 22, c_size); // C_SIZE [69:48]
    return csd;
}

// The structure field stays zero, which selects the version 1 layout. The capacity in 512-byte
// sectors is then (c_size + 1) shifted left by c_size_mult + 2 + read_bl_len - 9.
std::vector<uint8_t> csd_v1(uint32_t read_bl_len, uint32_t c_size, uint32_t c_size_mult) {
    std::vector<uint8_t> csd(CSD_SIZE, 0);
    set_field(csd, 44, 4, read_bl_len); // READ_BL_LEN [83:80]
    set_field(csd, 54, 12, c_size);     // C_SIZE [73:62]
    set_field(csd, 78, 3, c_size_mult); // C_SIZE_MULT [49:47]
    return csd;
}

std::vector<uint8_t> csd_sd_erase(uint32_t sector_size, uint32_t write_bl_len) {
    std::vector<uint8_t> csd(CSD_SIZE, 0xA5); // neighbouring bits set must not leak in
    set_field(csd, 82, 7, sector_size);       // SECTOR_SIZE [45:39]
    set_field(csd, 102, 4, write_bl_len);     // WRITE_BL_LEN [25:22]
    return csd;
}

std::vector<uint8_t> csd_mmc_erase(uint32_t group_size, uint32_t group_mult) {
    // The fill leaves ones inside the fields too, so set_field has to overwrite bits rather than
    // OR them in; otherwise the zero-sized group case could not give 1.
    std::vector<uint8_t> csd(CSD_SIZE, 0xA5);
    set_field(csd, 81, 5, group_size); // ERASE_GRP_SIZE [46:42]
    set_field(csd, 86, 5, group_mult); // ERASE_GRP_MULT [41:37]
    return csd;
}

TEST(CsdArithmetic, SectorCountOfBothVersions) {
    struct Case {
        const char* name;
        std::vector<uint8_t> csd;
        uint32_t sectors;
    };
    std::vector<uint8_t> example = csd_v2(0);
    // Bytes 8 and 9 hold the low 16 bits of C_SIZE, here 0x3B37 = 15159, and (15159 + 1) * 1024 =
    // 15523840 sectors.
    example[8] = 0x3B;
    example[9] = 0x37;
    std::vector<uint8_t> structure_3 = csd_v1(9, 4095, 7);
    // Only the structure number differs from the V1TwoGB image, so the same sector count shows
    // that the version 1 formula was used.
    set_field(structure_3, 0, 2, 3);
    // In version 2, C_SIZE 0x3FFFFE gives 0x3FFFFF * 1024 = 0xFFFFFC00, the largest count that
    // fits; one more would be 2^32, which must saturate instead of wrapping to 0. In version 1,
    // 4095 with multiplier 7 and length 9 gives 4096 << 9 = 2097152, while length 0 and multiplier
    // 0 make the shift 0 + 2 + 0 - 9 = -7, so the count goes right to 32.
    const Case cases[] = {
        {"V2Bytes8And9", example, 15523840},
        {"V2Smallest", csd_v2(0), 1024},
        {"V2Above32GB", csd_v2(0x1DCFF), 0x1DD00u * 1024}, // 64 GB: C_SIZE above 16 bits
        {"V2LargestFitting", csd_v2(0x3FFFFE), 0xFFFFFC00u},
        {"V2Saturates", csd_v2(0x3FFFFF), 0xFFFFFFFFu},
        {"V1TwoGB", csd_v1(9, 4095, 7), 2097152},
        {"V1SmallestUnit", csd_v1(9, 0, 0), 4},
        {"V1NegativeShiftGoesRight", csd_v1(0, 4095, 0), 4096 >> 7},
        {"V1LongBlocks", csd_v1(11, 1000, 5), 1001u << 9},
        {"Structure3UsesV1Layout", structure_3, 2097152},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csd_sector_count(c.csd.data()), c.sectors) << c.name;
    }
}

TEST(CsdArithmetic, EraseBlockOfEachFamily) {
    struct Case {
        const char* name;
        std::vector<uint8_t> csd;
        CardTypeFlags type;
        uint32_t sectors;
    };
    // SD cards give (SECTOR_SIZE + 1) << (WRITE_BL_LEN - 9), so 127 with 10 is 128 << 1 = 256. A
    // WRITE_BL_LEN of 8 is expected to give 1, not 128 halved. MMC cards multiply both fields plus
    // one: 3 and 7 give 4 * 8 = 32.
    const Case cases[] = {
        {"SdSectorSize127WriteBl9", csd_sd_erase(127, 9), CARD_SD, 128},
        {"SdWriteBl10", csd_sd_erase(127, 10), CARD_SD, 256},
        {"SdWriteBl11", csd_sd_erase(0, 11), CARD_SD, 4},
        {"SdWriteBlLowBitsZero", csd_sd_erase(127, 8), CARD_SD, 1},
        {"MmcGroups", csd_mmc_erase(31, 31), CARD_MMC, 1024},
        {"MmcSmallest", csd_mmc_erase(0, 0), CARD_MMC, 1},
        {"MmcMixed", csd_mmc_erase(3, 7), CARD_MMC, 32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csd_erase_block(c.csd.data(), c.type), c.sectors) << c.name;
    }
    // The upper nibble is the shift applied to 16 sectors: 0x90 gives 16 << 9 = 8192. The lower
    // nibble must be ignored, as 0x0F still gives 16.
    EXPECT_EQ(sd_status_erase_block(0x90), 8192u);
    EXPECT_EQ(sd_status_erase_block(0x0F), 16u);
    EXPECT_EQ(sd_status_erase_block(0xF0), 16u << 15);
}

// CMD9's answer: R1, then the CSD as a data block.
Script csd_reply(const std::vector<uint8_t>& csd) {
    return r1(0x00, block(csd));
}

TEST_F(CardControl, SectorCountReadsTheCsd) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    std::vector<uint8_t> csd = csd_v2(15159);
    answers({csd_reply(csd)});
    uint32_t sectors = 0;
    EXPECT_EQ(card_control(0, DC_SECTOR_COUNT, &sectors), DR_OK);
    EXPECT_EQ(sectors, 15523840u);
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 49 00 00 00 00 00 rb4 rb16 rb3 D FF");
}

TEST_F(CardControl, EraseBlockOfABlockAddressedCardComesFromTheSdStatus) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    std::vector<uint8_t> status = pattern(0x40, 64);
    // Byte 10 carries the erase size in its upper nibble, so 9 here leads to the 8192 sectors
    // expected below.
    status[10] = 0x90;
    // ACMD13: R1, the second R2 byte, then the 64-byte status block.
    answers({r1(0x00), r1(0x00, Script{0x00} + block(status))});
    uint32_t erase = 0;
    EXPECT_EQ(card_control(0, DC_ERASE_BLOCK, &erase), DR_OK);
    EXPECT_EQ(erase, 8192u);
    EXPECT_EQ(scripted_bridge_commands(), "CMD55 CMD13");
}

TEST_F(CardControl, EraseBlockOfOtherCardsComesFromTheCsd) {
    // Without CARD_BLOCK_ADDR the erase size is taken from the CSD, so a single CMD9 is expected
    // and no CMD55. The type then picks the formula: (127 + 1) << 0 = 128 for SD, 16 * 2 = 32 for
    // MMC.
    const struct {
        CardTypeFlags type;
        std::vector<uint8_t> csd;
        uint32_t sectors;
    } cases[] = {
        {CARD_SD, csd_sd_erase(127, 9), 128},
        {CARD_MMC, csd_mmc_erase(15, 1), 32},
    };
    for (const auto& c : cases) {
        reset_card_layer();
        pretend_initialised(c.type);
        answers({csd_reply(c.csd)});
        uint32_t erase = 0;
        EXPECT_EQ(card_control(0, DC_ERASE_BLOCK, &erase), DR_OK);
        EXPECT_EQ(erase, c.sectors);
        EXPECT_EQ(scripted_bridge_commands(), "CMD9");
    }
}

TEST_F(CardControl, RegistersFillExactlyTheirSize) {
    struct Case {
        DiskControlCode code;
        std::vector<Script> replies;
        size_t size;
        const char* trace;
    };
    // The OCR's x7 is one delay byte, R1, four OCR bytes and the idle check. The SD status starts
    // with rb5 where the CSD has rb4, because a second response byte comes before its block.
    const Case cases[] = {
        {DC_READ_CSD,
         {r1(0x00, block(pattern(1, 16)))},
         16,
         "D S rb2 49 00 00 00 00 00 rb4 rb16 rb3 D FF"},
        {DC_READ_CID,
         {r1(0x00, block(pattern(1, 16)))},
         16,
         "D S rb2 4A 00 00 00 00 00 rb4 rb16 rb3 D FF"},
        // The OCR is polled a byte at a time, with one byte more that shows the card idle.
        {DC_READ_OCR, {r1(0x00, {1, 2, 3, 4})}, 4, "D S rb2 7A 00 00 00 00 00 x7 D FF"},
        {DC_READ_SD_STATUS,
         {r1(0x00), r1(0x00, Script{0x00} + block(pattern(1, 64)))},
         64,
         "D S rb2 77 00 00 00 00 00 rb3 D S FF 4D 00 00 00 00 00 rb5 rb64 rb2 D FF"},
    };
    for (const Case& c : cases) {
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
        for (const Script& reply : c.replies) {
            scripted_card_answer(reply);
        }
        std::array<uint8_t, 80> buffer;
        // The buffer is larger than the largest register, so the filler byte just behind each
        // register reveals a write past its end.
        buffer.fill(0xEE);
        EXPECT_EQ(card_control(0, c.code, buffer.data()), DR_OK) << int(c.code);
        EXPECT_EQ(std::memcmp(buffer.data(), pattern(1, c.size).data(), c.size), 0);
        EXPECT_EQ(buffer[c.size], 0xEE) << int(c.code) << ": filled past its size";
        EXPECT_EQ(scripted_bridge_trace(), c.trace) << int(c.code);
    }
}

// A refused command, an error token, or a block that never comes: DR_ERROR, nothing stored.
// A register block whose CRC does not match, as the card sent it.
Script bad_crc(const std::vector<uint8_t>& data) {
    Script garbled = block(data);
    // Flipping one bit of the last CRC byte leaves the data intact, so only the CRC comparison can
    // reject the block.
    garbled.back() ^= 0x01;
    return garbled;
}

TEST_F(CardControl, RefusedRegisterCommandIsAnError) {
    const struct {
        DiskControlCode code;
        std::vector<Script> replies;
        const char* commands;
    } cases[] = {
        {DC_READ_CSD, {r1(0x05)}, "CMD9"},
        {DC_SECTOR_COUNT, {r1(0x00, {0xFF, 0x09})}, "CMD9"}, // an error token
        {DC_READ_OCR, {r1(0x04)}, "CMD58"},
        {DC_READ_SD_STATUS, {r1(0x05)}, "CMD55"}, // an MMC card refuses CMD55
        {DC_ERASE_BLOCK, {r1(0x00), r1(0x04)}, "CMD55 CMD13"},
        {DC_READ_CID, {r1(0x05)}, "CMD10"},
        {DC_READ_CID, {r1(0x00, {0xFF, 0x09})}, "CMD10"}, // an error token
        {DC_READ_SD_STATUS, {r1(0x00), r1(0x00, {0x00, 0xFF, 0x09})}, "CMD55 CMD13"},
        {DC_READ_SD_STATUS, {r1(0x00), r1(0x00, {0x00})}, "CMD55 CMD13"}, // no block at all
        // Garbled on the line: a CRC that does not match fails the read, for every block length.
        {DC_READ_CSD, {r1(0x00, bad_crc(pattern(1, 16)))}, "CMD9"},
        {DC_SECTOR_COUNT, {r1(0x00, bad_crc(pattern(1, 16)))}, "CMD9"},
        {DC_READ_CID, {r1(0x00, bad_crc(pattern(1, 16)))}, "CMD10"},
        {DC_READ_SD_STATUS,
         {r1(0x00), r1(0x00, Script{0x00} + bad_crc(pattern(1, 64)))},
         "CMD55 CMD13"},
        {DC_ERASE_BLOCK,
         {r1(0x00), r1(0x00, Script{0x00} + bad_crc(pattern(1, 64)))},
         "CMD55 CMD13"},
    };
    for (const auto& c : cases) {
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
        for (const Script& reply : c.replies) {
            scripted_card_answer(reply);
        }
        std::array<uint8_t, 64> buffer;
        buffer.fill(0xEE);
        EXPECT_EQ(card_control(0, c.code, buffer.data()), DR_ERROR) << int(c.code);
        EXPECT_EQ(scripted_bridge_commands(), c.commands) << int(c.code);
        EXPECT_TRUE(scripted_bridge_trace().ends_with(" D FF")) << int(c.code);
        for (uint8_t byte : buffer) {
            ASSERT_EQ(byte, 0xEE) << int(c.code) << ": a failed read leaves the buffer untouched";
        }
    }
}

TEST_F(CardControl, ValuesKnownWithoutTheCard) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    uint16_t size = 0;
    EXPECT_EQ(card_control(0, DC_SECTOR_SIZE, &size), DR_OK);
    EXPECT_EQ(size, 512);
    uint8_t type[2] = {0, 0xEE};
    EXPECT_EQ(card_control(0, DC_CARD_TYPE, type), DR_OK);
    // 0x06 is CARD_SD and CARD_BLOCK_ADDR together. The type is stored as a single byte, so the
    // filler in type[1] has to survive.
    EXPECT_EQ(type[0], 0x06);
    EXPECT_EQ(type[1], 0xEE);
    EXPECT_EQ(scripted_bridge_trace(), "D FF D FF"); // each still ends with the deselect
    EXPECT_EQ(scripted_bridge.turnarounds, 0u) << "a deselect waits for no reply";
}

TEST_F(CardControl, SyncWaitsForTheCard) {
    pretend_initialised(CARD_SD);
    scripted_card_now({0x00, 0x00, 0x00, 0xFF});
    EXPECT_EQ(card_control(0, DC_SYNC, nullptr), DR_OK);
    // No command frame appears: sync is just the ready-wait and the deselect. The first read-back
    // takes two busy bytes, and the second finds the 0xFF.
    EXPECT_EQ(scripted_bridge_trace(), "S rb2 rb765 D FF"); // after a miss, the longest poll

    scripted_bridge_reset();
    // The first half taught the timing state that the card is idle; starting it afresh keeps that
    // from influencing the wait on the busy card.
    card_timing = CARD_TIMING_START;
    scripted_card_now({}, 0x00);
    EXPECT_EQ(card_control(0, DC_SYNC, nullptr), DR_ERROR); // busy for the whole 500 ms
    // A sync that times out is reported to the caller but does not mark the drive as
    // uninitialised.
    EXPECT_EQ(drive_status, 0);
}

TEST_F(CardControl, UnservedCodesOnlyDeselect) {
    pretend_initialised(CARD_SD);
    for (int code : {4, 5, 6, 7, 8, 9, 15, 16, 128, 255}) {
        // This clears the recorded traffic but keeps the drive initialised, which is why the
        // result is DR_BAD_PARAMETER and not DR_NOT_READY.
        scripted_bridge_reset();
        uint32_t value = 0xCAFE;
        EXPECT_EQ(card_control(0, DiskControlCode(code), &value), DR_BAD_PARAMETER) << code;
        EXPECT_EQ(scripted_bridge_trace(), "D FF") << code;
        EXPECT_EQ(value, 0xCAFEu);
    }
}

TEST_F(CardControl, NotReadyOrOtherDriveSendsNothing) {
    uint16_t size = 0;
    // The drive number is judged first, then readiness, then the code. Drive 1 is a bad parameter
    // whether or not drive 0 is ready, while unserved code 4 gives DR_NOT_READY until drive 0 is
    // initialised. Neither early exit sends even the deselect.
    EXPECT_EQ(card_control(0, DC_SECTOR_SIZE, &size), DR_NOT_READY);
    EXPECT_EQ(card_control(0, 4, &size), DR_NOT_READY);
    EXPECT_EQ(card_control(1, DC_SECTOR_SIZE, &size), DR_BAD_PARAMETER);
    pretend_initialised(CARD_SD);
    EXPECT_EQ(card_control(1, DC_SECTOR_SIZE, &size), DR_BAD_PARAMETER);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(scripted_bridge.wire.empty());
}

} // namespace
