// Derived registers decode, by the standard's formulas, to what the card holds.
#include <gtest/gtest.h>

#include "emulator/registers.h"

namespace {

// Bit `high` .. `low` of a 128-bit register, bit 127 being the top bit of byte 0.
uint64_t bits(const std::array<uint8_t, 16>& reg, int high, int low) {
    uint64_t v = 0;
    for (int bit = high; bit >= low; --bit) {
        v = (v << 1) | ((reg[15 - bit / 8] >> (bit % 8)) & 1);
    }
    return v;
}

// Capacity in bytes as the SD and MMC standards define it for each CSD structure.
uint64_t capacity_bytes(const std::array<uint8_t, 16>& csd) {
    uint64_t structure = bits(csd, 127, 126);
    if (structure == 1) {
        return (bits(csd, 69, 48) + 1) * 512 * 1024;
    }
    uint64_t mult = 1ull << (bits(csd, 49, 47) + 2);
    uint64_t block_len = 1ull << bits(csd, 83, 80);
    return (bits(csd, 73, 62) + 1) * mult * block_len;
}

TEST(Registers, DerivedCsdDecodesToTheImageSizeForEveryType) {
    struct Case {
        CardKind kind;
        uint64_t sectors;
        uint64_t structure;
        uint64_t read_bl_len;
    };
    const Case cases[] = {
        {CardKind::SD_HC, 262144, 1, 9},     // 128 MiB
        {CardKind::SD_HC, 1024, 1, 9},       // the smallest unit, 512 KiB
        {CardKind::SD_HC, 1ull << 32, 1, 9}, // 2 TiB, C_SIZE uses all 22 bits
        {CardKind::SD_HC, 62333952, 1, 9},   // a 32 GB card
        {CardKind::SD_SC, 262144, 0, 9},
        {CardKind::SD_SC, 2097152, 0, 9},  // 1 GiB, C_SIZE 4095, C_SIZE_MULT 7
        {CardKind::SD_SC, 4194304, 0, 10}, // 2 GiB needs 1024-byte blocks
        {CardKind::SD_V1, 8388608, 0, 11}, // 4 GiB with 2048-byte blocks
        {CardKind::SD_V1, 100000, 0, 9},
        {CardKind::MMC, 262144, 2, 9},
        {CardKind::MMC, 4096, 2, 9},
        {CardKind::SD_V1, 4, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(card_kind_name(c.kind)) + " " + std::to_string(c.sectors));
        CardRegisters regs;
        std::string error;
        std::string note;
        ASSERT_TRUE(registers_derive(c.kind, c.sectors, regs, error, note)) << error;
        EXPECT_EQ(note, "");
        EXPECT_EQ(bits(regs.csd, 127, 126), c.structure);
        EXPECT_EQ(bits(regs.csd, 83, 80), c.read_bl_len);
        EXPECT_EQ(capacity_bytes(regs.csd), c.sectors * 512);
        EXPECT_EQ(regs.sector_count, c.sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : c.sectors);
        EXPECT_EQ(bits(regs.csd, 0, 0), 1u);
        EXPECT_EQ(bits(regs.csd, 7, 1), crc7(regs.csd.data(), 15));
        EXPECT_EQ(bits(regs.cid, 7, 1), crc7(regs.cid.data(), 15));
        EXPECT_EQ(bits(regs.csd, 25, 22), c.read_bl_len); // WRITE_BL_LEN
        bool block_addressed = (regs.ocr & 0x40000000u) != 0;
        EXPECT_EQ(block_addressed, c.kind == CardKind::SD_HC);
        EXPECT_EQ(regs.ocr & 0x00FF8000u, 0x00FF8000u); // 2.7 to 3.6 V
    }
}

TEST(Registers, SizesTheCsdCannotExpressAreRoundedDownWithANoteOrRefused) {
    struct Case {
        CardKind kind;
        uint64_t sectors;
        bool ok;
        uint64_t presented;
    };
    const Case cases[] = {
        {CardKind::SD_HC, 1023, false, 0},
        {CardKind::SD_HC, 1025, true, 1024},
        {CardKind::SD_HC, (1ull << 32) + 1024, false, 0},
        {CardKind::SD_SC, 4097 * 4, true, 4096 * 4}, // C_SIZE would need 13 bits
        {CardKind::SD_SC, 8388608 + 1, false, 0},    // above 4 GiB
        {CardKind::MMC, 8388608 + 1, false, 0},
        {CardKind::SD_V1, 3, false, 0},
        {CardKind::SD_V1, 7, true, 4}, // C_SIZE_MULT counts from 4 blocks up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(card_kind_name(c.kind)) + " " + std::to_string(c.sectors));
        CardRegisters regs;
        std::string error;
        std::string note;
        ASSERT_EQ(registers_derive(c.kind, c.sectors, regs, error, note), c.ok);
        if (c.ok) {
            EXPECT_NE(note, "");
            EXPECT_EQ(capacity_bytes(regs.csd), c.presented * 512);
            EXPECT_EQ(regs.sector_count, c.presented);
        } else {
            EXPECT_NE(error, "");
        }
    }
}

TEST(Registers, EraseFieldsDescribeTheCardsEraseUnit) {
    CardRegisters sd;
    CardRegisters mmc;
    CardRegisters hc;
    std::string error;
    std::string note;
    ASSERT_TRUE(registers_derive(CardKind::SD_SC, 262144, sd, error, note));
    ASSERT_TRUE(registers_derive(CardKind::MMC, 262144, mmc, error, note));
    ASSERT_TRUE(registers_derive(CardKind::SD_HC, 262144, hc, error, note));
    EXPECT_EQ(bits(sd.csd, 46, 46), 1u);   // ERASE_BLK_EN
    EXPECT_EQ(bits(sd.csd, 45, 39), 127u); // SECTOR_SIZE: 128 blocks
    EXPECT_EQ(bits(mmc.csd, 46, 42), 31u); // ERASE_GRP_SIZE
    EXPECT_EQ(bits(mmc.csd, 41, 37), 0u);  // ERASE_GRP_MULT
    // SD status: AU_SIZE (bits 431..428) 1 MiB for a 128 MiB card.
    EXPECT_EQ(hc.sd_status[10] >> 4, 7);
    EXPECT_EQ(mmc.sd_status, (std::array<uint8_t, 64>{}));
}

} // namespace
