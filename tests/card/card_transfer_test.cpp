// Sector reads and writes: frames, data tokens, read-backs, and what reaches the caller's buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "card/card_protocol.h"
#include "tests/card/card_script.h"

namespace {

class CardTransfer : public ::testing::Test {
  protected:
    void SetUp() override { reset_card_layer(); }
};

using Sectors = std::array<uint8_t, 4 * SECTOR_SIZE>;

Sectors filled(uint8_t value) {
    Sectors sectors;
    sectors.fill(value);
    return sectors;
}

bool all_equal(const uint8_t* bytes, size_t count, uint8_t value) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

// The bytes of a data block as the link writes them: every 0xFF doubled.
std::vector<uint8_t> escaped(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> wire;
    for (uint8_t byte : data) {
        wire.push_back(byte);
        if (byte == 0xFF) {
            wire.push_back(0xFF);
        }
    }
    return wire;
}

struct AddressCase {
    CardTypeFlags type;
    uint32_t sector;
    const char* frame;
};

TEST_F(CardTransfer, SingleReadAddressesBytesOrBlocks) {
    const AddressCase cases[] = {
        {CARD_SD, 255, "51 00 01 FE 00 00"},
        {CARD_SD, 32767, "51 00 FF FE 00 00"},
        {CARD_MMC, 3, "51 00 00 06 00 00"},
        {CARD_SD | CARD_BLOCK_ADDR, 3, "51 00 00 00 03 00"},
        {CARD_SD | CARD_BLOCK_ADDR, 0xFFFFFFFF, "51 FF FF FF FF 00"},
    };
    for (const AddressCase& c : cases) {
        reset_card_layer();
        pretend_initialised(c.type);
        scripted_bridge_reply(cmd(0x00) + block(pattern(7)));
        Sectors buffer = filled(0xAA);
        EXPECT_EQ(card_read(0, buffer.data(), c.sector, 1), DR_OK);
        EXPECT_EQ(scripted_bridge_trace(), std::string("D S x2 ") + c.frame + " x2 rb512 rb2 D x");
        EXPECT_EQ(std::memcmp(buffer.data(), pattern(7).data(), SECTOR_SIZE), 0);
        EXPECT_TRUE(all_equal(buffer.data() + SECTOR_SIZE, SECTOR_SIZE, 0xAA));
    }
}

TEST_F(CardTransfer, SectorWithoutAByteAddressIsRefusedUntouched) {
    // 8388608 × 512 would wrap to byte 0: a write there would land on the boot sector.
    pretend_initialised(CARD_SD);
    Sectors buffer = filled(0x11);
    EXPECT_EQ(card_read(0, buffer.data(), 8388608, 1), DR_BAD_PARAMETER);
    EXPECT_EQ(card_write(0, buffer.data(), 0xFFFFFFFF, 2), DR_BAD_PARAMETER);
    EXPECT_TRUE(scripted_bridge.wire.empty());

    scripted_bridge_reply(cmd(0x00) + block(pattern(1)));
    EXPECT_EQ(card_read(0, buffer.data(), 8388607, 1), DR_OK);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 51 FF FF FE 00 00 x2 rb512 rb2 D x");
}

TEST_F(CardTransfer, MultiBlockReadEndsWithCmd12AndItsStuffByte) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    scripted_bridge_reply(cmd(0x00) + block(pattern(1)) + block(pattern(2)) + idle(2) +
                          Script{0x3F, 0x00});
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 40, 2), DR_OK);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 52 00 00 00 28 00 x2 rb512 rb2 x rb512 rb2 "
                                       "D S x2 4C 00 00 00 00 00 x2 D x");
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(1).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + SECTOR_SIZE, pattern(2).data(), SECTOR_SIZE), 0);
    EXPECT_TRUE(all_equal(buffer.data() + 2 * SECTOR_SIZE, 2 * SECTOR_SIZE, 0xAA));
}

TEST_F(CardTransfer, MultiBlockReadWhoseSecondBlockTimesOut) {
    pretend_initialised(CARD_SD);
    // After the first block the card sends nothing but 0xFF: no token within 100 ms.
    scripted_bridge_reply(cmd(0x00) + block(pattern(1)));
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 0, 3), DR_ERROR);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(1).data(), SECTOR_SIZE), 0);
    EXPECT_TRUE(all_equal(buffer.data() + SECTOR_SIZE, 3 * SECTOR_SIZE, 0xAA));
    std::string trace = scripted_bridge_trace();
    EXPECT_EQ(trace.rfind("D S x2 52 00 00 00 00 00 x2 rb512 rb2 x", 0), 0u) << trace;
    // Only one more block was asked for, and CMD12 still ended the transfer.
    EXPECT_EQ(scripted_bridge.readbacks, 2u);
    // The silent card gives CMD12 no response: the stuff byte and ten polls.
    EXPECT_TRUE(trace.ends_with(" D S x2 4C 00 00 00 00 00 x11 D x")) << trace;
}

TEST_F(CardTransfer, RefusedCommandSendsNoDataPhase) {
    pretend_initialised(CARD_SD);
    scripted_bridge_reply(cmd(0x20)); // address error
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 9, 4), DR_ERROR);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 52 00 00 12 00 00 x D x");
    EXPECT_TRUE(all_equal(buffer.data(), buffer.size(), 0xAA));
}

// A single-sector read that fails leaves the caller's buffer as it was.
TEST_F(CardTransfer, FailedSingleReadLeavesTheBufferUntouched) {
    std::vector<uint8_t> data = pattern(5);
    Script whole = block(data);
    // One bit changed on the way, in the data or in the CRC that follows it.
    Script garbled_data = whole;
    garbled_data[2 + 100] ^= 0x10;
    Script garbled_crc = whole;
    garbled_crc[whole.size() - 2] ^= 0x01;
    struct Case {
        const char* name;
        Script reply;
        const char* trace_tail;
    };
    const Case cases[] = {
        {"ErrorToken", Script{0x08}, "x2 D x"},
        {"BlockCutShort", Script(whole.begin(), whole.begin() + 300) + Script{SCRIPT_SILENCE},
         "x2 rb512 rb2 D x"},
        {"CrcMissing", Script(whole.begin(), whole.end() - 2) + Script{SCRIPT_SILENCE},
         "x2 rb512 rb2 D x"},
        {"DataByteGarbled", garbled_data, "x2 rb512 rb2 D x"},
        {"CrcByteGarbled", garbled_crc, "x2 rb512 rb2 D x"},
    };
    for (const Case& c : cases) {
        reset_card_layer();
        pretend_initialised(CARD_SD);
        scripted_bridge_reply(cmd(0x00) + c.reply);
        Sectors buffer = filled(0xAA);
        EXPECT_EQ(card_read(0, buffer.data(), 1, 1), DR_ERROR) << c.name;
        EXPECT_TRUE(all_equal(buffer.data(), buffer.size(), 0xAA)) << c.name;
        EXPECT_EQ(scripted_bridge_trace(), std::string("D S x2 51 00 00 02 00 00 ") + c.trace_tail)
            << c.name;
    }
}

TEST_F(CardTransfer, ReceivedBlockSurvivesTheCrcReadBack) {
    // The CRC read-back reuses the link's message buffer; the block must come through intact.
    pretend_initialised(CARD_SD);
    std::vector<uint8_t> data(SECTOR_SIZE, 0xFF);
    for (size_t i = 0; i < 16; ++i) {
        data[i] = uint8_t(i); // what the CRC message would overwrite
    }
    scripted_bridge_reply(block(data));
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_receive_data(buffer.data(), SECTOR_SIZE), 1);
    EXPECT_EQ(std::memcmp(buffer.data(), data.data(), SECTOR_SIZE), 0);
}

struct WriteCase {
    const char* name;
    CardTypeFlags type;
    const char* trace;
};

TEST_F(CardTransfer, ThreeSectorWriteAnnouncesItsLengthOnSdOnly) {
    const char* blocks = "x3 FC [512] [2] x3 FC [512] [2] x3 FC [512] [2] x3 FD D x";
    const WriteCase cases[] = {
        {"Sd", CARD_SD,
         "D S x2 77 00 00 00 00 00 x D S x2 57 00 00 00 03 00 x "
         "D S x2 59 00 00 0A 00 00 "},
        {"SdBlockAddressed", CARD_SD | CARD_BLOCK_ADDR,
         "D S x2 77 00 00 00 00 00 x D S x2 57 00 00 00 03 00 x "
         "D S x2 59 00 00 00 05 00 "},
        {"Mmc", CARD_MMC, "D S x2 59 00 00 0A 00 00 "},
    };
    for (const WriteCase& c : cases) {
        reset_card_layer();
        pretend_initialised(c.type);
        Script reply = (c.type & CARD_SD) ? acmd(0x00) + cmd(0x00) : cmd(0x00);
        for (int i = 0; i < 3; ++i) {
            reply = reply + Script{0xFF, 0xFF, 0xE5}; // ready-wait, then the data response
        }
        scripted_bridge_reply(reply);
        // Sectors that differ, each with 0xFF bytes to be doubled.
        std::vector<uint8_t> data = pattern(1, 3 * SECTOR_SIZE);
        data[SECTOR_SIZE + 7] = 0x42;
        data[2 * SECTOR_SIZE + 9] = 0x43;
        EXPECT_EQ(card_write(0, data.data(), 5, 3), DR_OK) << c.name;
        EXPECT_EQ(scripted_bridge_trace(), std::string(c.trace) + blocks) << c.name;
        // The blocks go out in order, each from its own 512 bytes of the data.
        int seen = 0;
        for (const auto& write : scripted_bridge_writes()) {
            if (write.size() > 4) {
                const uint8_t* sector = data.data() + seen * SECTOR_SIZE;
                EXPECT_EQ(write, escaped(std::vector<uint8_t>(sector, sector + SECTOR_SIZE)))
                    << c.name << " block " << seen;
                ++seen;
            }
        }
        EXPECT_EQ(seen, 3) << c.name;
    }
}

TEST_F(CardTransfer, BlockBytesFFAreDoubledAndTheCrcIsFourFF) {
    pretend_initialised(CARD_SD);
    scripted_bridge_reply(cmd(0x00) + Script{0xFF, 0xFF, 0x05});
    std::vector<uint8_t> data(SECTOR_SIZE, 0xFF);
    data[0] = 0x00;
    data[511] = 0xFE;
    EXPECT_EQ(card_write(0, data.data(), 2, 1), DR_OK);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 58 00 00 04 00 00 x3 FE [512] [2] x D x");
    auto writes = scripted_bridge_writes();
    std::vector<uint8_t> expected{0x00};
    expected.insert(expected.end(), 2 * 510, 0xFF);
    expected.push_back(0xFE);
    EXPECT_EQ(writes[writes.size() - 5], expected);
    EXPECT_EQ(writes[writes.size() - 4], (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(CardTransfer, DataResponseLowFiveBitsDecide) {
    const struct {
        uint8_t response;
        DiskResult result;
    } cases[] = {
        {0x05, DR_OK}, {0xE5, DR_OK}, {0x0B, DR_ERROR}, {0x0D, DR_ERROR}, {0xFF, DR_ERROR}};
    for (const auto& c : cases) {
        reset_card_layer();
        pretend_initialised(CARD_SD);
        scripted_bridge_reply(cmd(0x00) + Script{0xFF, 0xFF, c.response});
        std::vector<uint8_t> data = pattern(3);
        EXPECT_EQ(card_write(0, data.data(), 2, 1), c.result) << int(c.response);
        EXPECT_EQ(drive_status, 0) << "a failed write leaves the card initialised";
    }
}

TEST_F(CardTransfer, RefusedBlockStillEndsTheMultiWriteWithTheStopToken) {
    pretend_initialised(CARD_MMC);
    scripted_bridge_reply(cmd(0x00) + Script{0xFF, 0xFF, 0xE5} + Script{0xFF, 0xFF, 0x0D});
    std::vector<uint8_t> data = pattern(0, 3 * SECTOR_SIZE);
    EXPECT_EQ(card_write(0, data.data(), 0, 3), DR_ERROR);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 59 00 00 00 00 00 "
                                       "x3 FC [512] [2] x3 FC [512] [2] x3 FD D x");
}

TEST_F(CardTransfer, StopTokenThatCannotBeSentFailsTheWrite) {
    pretend_initialised(CARD_MMC);
    scripted_bridge_reply(cmd(0x00) + Script{0xFF, 0xFF, 0x05} + Script{0xFF, 0xFF, 0x05});
    scripted_bridge.when_exhausted = {0x00}; // busy for good after the second block
    std::vector<uint8_t> data = pattern(0, 2 * SECTOR_SIZE);
    EXPECT_EQ(card_write(0, data.data(), 0, 2), DR_ERROR);
    std::string trace = scripted_bridge_trace();
    EXPECT_EQ(trace.find("FD"), std::string::npos) << "the stop token needs a ready card";
    EXPECT_TRUE(trace.ends_with(" D x")) << trace;
}

TEST_F(CardTransfer, ParameterAndStatusChecksSendNothing) {
    Sectors buffer = filled(0);
    EXPECT_EQ(card_read(0, buffer.data(), 0, 1), DR_NOT_READY);
    EXPECT_EQ(card_write(0, buffer.data(), 0, 1), DR_NOT_READY);
    EXPECT_EQ(card_read(1, buffer.data(), 0, 1), DR_BAD_PARAMETER);
    EXPECT_EQ(card_read(0, buffer.data(), 0, 0), DR_BAD_PARAMETER);
    pretend_initialised(CARD_SD);
    EXPECT_EQ(card_read(1, buffer.data(), 0, 1), DR_BAD_PARAMETER);
    EXPECT_EQ(card_read(0, buffer.data(), 0, 0), DR_BAD_PARAMETER);
    EXPECT_EQ(card_write(1, buffer.data(), 0, 1), DR_BAD_PARAMETER);
    EXPECT_EQ(card_write(0, buffer.data(), 0, 0), DR_BAD_PARAMETER);
    drive_status = ST_WRITE_PROTECTED;
    EXPECT_EQ(card_write(0, buffer.data(), 0, 2), DR_WRITE_PROTECTED);
    EXPECT_TRUE(scripted_bridge.wire.empty());
}

} // namespace
