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
        answers({r1(0x00, block(pattern(7)))});
        Sectors buffer = filled(0xAA);
        EXPECT_EQ(card_read(0, buffer.data(), c.sector, 1), DR_OK);
        // Response, token, block, CRC and the byte after it come in one read-back: 2 + 2 + 512
        // + 2 + 1 bytes.
        EXPECT_EQ(scripted_bridge_trace(), std::string("D S rb2 ") + c.frame + " rb519 D FF");
        EXPECT_EQ(scripted_bridge.turnarounds, 2u);
        EXPECT_EQ(card_timing.idle_seen, 1) << "the byte after the CRC showed the card idle";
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

    answers({r1(0x00, block(pattern(1)))});
    EXPECT_EQ(card_read(0, buffer.data(), 8388607, 1), DR_OK);
    EXPECT_EQ(scripted_bridge_commands(), "CMD17");
    EXPECT_NE(scripted_bridge_trace().find(" 51 FF FF FE 00 00 "), std::string::npos);
}

// The answer to CMD12: the stuff byte, R1, a short busy time.
const Script stop_answer = Script{0x3F, 0xFF, 0x00} + busy(4);

TEST_F(CardTransfer, MultiBlockReadEndsWithCmd12WithoutAReadyWait) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00, block(pattern(1)) + block(pattern(2))), stop_answer});
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 40, 2), DR_OK);
    EXPECT_EQ(card_end_transfer(0), DR_OK);
    // One read-back per block: the first shares the response's, each reaches the next token,
    // the last ends at its CRC.
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 52 00 00 00 28 00 rb520 rb514 "
                                       "D S 4C 00 00 00 00 00 rb8 D FF");
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(1).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + SECTOR_SIZE, pattern(2).data(), SECTOR_SIZE), 0);
    EXPECT_TRUE(all_equal(buffer.data() + 2 * SECTOR_SIZE, 2 * SECTOR_SIZE, 0xAA));
    EXPECT_EQ(card_timing.idle_seen, 1) << "CMD12's busy time ended within its read-back";
}

// A multi-block read of data without a single 0xFF, with the card's tokens on time, late, or
// far later than the read-backs expect: every sector arrives, and exactly those sectors are
// clocked (nothing of a 5th block), whatever the grouping.
TEST_F(CardTransfer, MultiBlockReadOfDataWithout0xFFAtAnyLatency) {
    const int gaps[] = {1, 8, 300};
    for (int gap : gaps) {
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
        std::vector<uint8_t> data(SECTOR_SIZE, 0x55);
        Script stream;
        for (int i = 0; i < 4; ++i) {
            data[0] = uint8_t(i); // tells the sectors apart
            stream = stream + block(data, gap);
        }
        // What the card would stream next: a 5th block that must never be asked for whole.
        answers({r1(0x00, stream + idle(gap) + Script{TOKEN_DATA_START} + Script(514, 0x55)),
                 stop_answer});
        Sectors buffer = filled(0xAA);
        EXPECT_EQ(card_read(0, buffer.data(), 8, 4), DR_OK) << gap;
        EXPECT_EQ(card_end_transfer(0), DR_OK) << gap;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(buffer[size_t(i) * SECTOR_SIZE], i) << gap;
            EXPECT_TRUE(
                all_equal(buffer.data() + size_t(i) * SECTOR_SIZE + 1, SECTOR_SIZE - 1, 0x55))
                << gap;
        }
        EXPECT_EQ(scripted_bridge_commands(), "CMD18 CMD12") << gap;
        // Clocks read during the data phase: response delay and R1, then the four blocks; the
        // read-backs may run past the last CRC only by what the gaps taught them.
        const uint64_t needed = 2 + 4 * (uint64_t(gap) + 1 + SECTOR_SIZE + 2);
        const uint64_t read = scripted_bridge.clocks_read - 2 - 8; // less ready-wait and CMD12
        EXPECT_GE(read, needed) << gap;
        EXPECT_LT(read, needed + SECTOR_SIZE + 2) << gap << ": a 5th block was read";
    }
}

TEST_F(CardTransfer, MultiBlockReadWhoseSecondBlockTimesOut) {
    pretend_initialised(CARD_SD);
    // After the first block the card sends nothing but 0xFF: no token within 100 ms.
    answers({r1(0x00, block(pattern(1))), stop_answer});
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 0, 3), DR_ERROR);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(1).data(), SECTOR_SIZE), 0);
    EXPECT_TRUE(all_equal(buffer.data() + SECTOR_SIZE, 3 * SECTOR_SIZE, 0xAA));
    EXPECT_EQ(scripted_bridge_commands(), "CMD18 CMD12");
    // The failed read left nothing open: no second CMD12 for a card already stopped.
    const size_t end = scripted_bridge.wire.size();
    EXPECT_EQ(card_end_transfer(0), DR_OK);
    EXPECT_EQ(scripted_bridge.wire.size(), end);
}

TEST_F(CardTransfer, MultiBlockReadWhoseCmd12GetsNoAnswerFails) {
    // Every block arrived, but the card does not answer CMD12: it may still be streaming.
    pretend_initialised(CARD_SD);
    answers({r1(0x00, block(pattern(1)) + block(pattern(2))), Script{}});
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 0, 2), DR_OK); // both blocks arrived whole
    // Ending the transfer fails: CMD13, without a ready-wait, stops a card that ignored CMD12.
    EXPECT_EQ(card_end_transfer(0), DR_ERROR);
    EXPECT_EQ(scripted_bridge_commands(), "CMD18 CMD12 CMD13");
    EXPECT_EQ(card_timing.idle_seen, 0);
}

TEST_F(CardTransfer, RefusedCommandSendsNoDataPhase) {
    pretend_initialised(CARD_SD);
    answers({r1(0x20)}); // address error
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 9, 4), DR_ERROR);
    EXPECT_EQ(scripted_bridge_commands(), "CMD18");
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
        bool trailer_missing; // data, CRC and idle byte whole; the reply's last byte never comes
    };
    const Case cases[] = {
        {"ErrorToken", Script{0xFF, 0x08}, false},
        {"NoToken", Script{}, false},
        {"BlockCutShort", Script(whole.begin(), whole.begin() + 300) + Script{SCRIPT_SILENCE},
         false},
        {"CrcMissing", Script(whole.begin(), whole.end() - 2) + Script{SCRIPT_SILENCE}, false},
        {"DataByteGarbled", garbled_data, false},
        {"CrcByteGarbled", garbled_crc, false},
        {"TrailingFramingByteMissing", whole, true},
    };
    for (const Case& c : cases) {
        reset_card_layer();
        pretend_initialised(CARD_SD);
        if (c.trailer_missing) {
            scripted_bridge.trailer_missing = {2}; // the ready-wait's reply comes first
        }
        answers({r1(0x00, c.reply)});
        Sectors buffer = filled(0xAA);
        EXPECT_EQ(card_read(0, buffer.data(), 1, 1), DR_ERROR) << c.name;
        EXPECT_TRUE(all_equal(buffer.data(), buffer.size(), 0xAA)) << c.name;
        EXPECT_EQ(scripted_bridge_commands(), "CMD17") << c.name;
    }
}

TEST_F(CardTransfer, TokenAfter300BytesStillArrives) {
    pretend_initialised(CARD_SD);
    answers({r1(0x00, block(pattern(9), 300))});
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 1, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(9).data(), SECTOR_SIZE), 0);
    EXPECT_LE(scripted_bridge.turnarounds, 8u);
}

// A token later than the card showed last costs one read-back more, for the rest of the block,
// its CRC and the byte after it; the next read then expects the longer gap.
TEST_F(CardTransfer, LateTokenCostsOneMoreReadBack) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00, block(pattern(3), 8))});
    Sectors buffer = filled(0xAA);
    EXPECT_EQ(card_read(0, buffer.data(), 5, 1), DR_OK);
    // 519 bytes reach 4 bytes short of the CRC's end, and the byte after it: 7 more.
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 51 00 00 00 05 00 rb519 rb7 D FF");
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(3).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(card_timing.idle_seen, 1);

    answers({r1(0x00, block(pattern(4), 8))});
    const size_t second = scripted_bridge.wire.size();
    EXPECT_EQ(card_read(0, buffer.data(), 9, 1), DR_OK); // not the next sector: a CMD17 again
    EXPECT_EQ(scripted_bridge_trace(second), "D S FF 51 00 00 00 09 00 rb526 D FF");
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(4).data(), SECTOR_SIZE), 0);
}

struct WriteCase {
    const char* name;
    CardTypeFlags type;
    const char* trace;
    uint32_t turnarounds;
};

// The answer to a written block: the data response, busy bytes, then idle.
Script written(int response, int busy_bytes = 4) {
    return Script{response} + busy(busy_bytes);
}

TEST_F(CardTransfer, ThreeSectorWriteAnnouncesItsLengthOnSdOnly) {
    // Each block's data response and busy time come back in one read-back; the card is then
    // known idle, so the next token needs no wait. ACMD23's answer (ten bytes clocked for it)
    // is not examined; CMD55's (ten bytes as well) is.
    // The end of the transfer (here the one before a prompt) also waits out the programming
    // that the stop token starts: one trip more.
    const char* blocks =
        "FF FC [512] [2] rb6 FF FC [512] [2] rb6 FF FC [512] [2] rb6 FF FD rb2 D FF";
    const WriteCase cases[] = {
        {"Sd", CARD_SD,
         "D S rb2 77 00 00 00 00 00 rb10 D S FF 57 00 00 00 03 00 rb10 "
         "D S FF 59 00 00 0A 00 00 rb3 ",
         6},
        {"SdBlockAddressed", CARD_SD | CARD_BLOCK_ADDR,
         "D S rb2 77 00 00 00 00 00 rb10 D S FF 57 00 00 00 03 00 rb10 "
         "D S FF 59 00 00 00 05 00 rb3 ",
         6},
        {"Mmc", CARD_MMC, "D S rb2 59 00 00 0A 00 00 rb3 ", 6},
    };
    for (const WriteCase& c : cases) {
        reset_card_layer();
        pretend_initialised(c.type);
        if (c.type & CARD_SD) {
            answers({r1(0x00), r1(0x00)});
        }
        answers({r1(0x00), written(0xE5), written(0xE5), written(0xE5)});
        // Sectors that differ, each with 0xFF bytes to be doubled.
        std::vector<uint8_t> data = pattern(1, 3 * SECTOR_SIZE);
        data[SECTOR_SIZE + 7] = 0x42;
        data[2 * SECTOR_SIZE + 9] = 0x43;
        EXPECT_EQ(card_write(0, data.data(), 5, 3), DR_OK) << c.name;
        EXPECT_EQ(card_end_transfer(0), DR_OK) << c.name;
        EXPECT_EQ(scripted_bridge_trace(), std::string(c.trace) + blocks) << c.name;
        // CMD55, ACMD23 and CMD25 share one trip: the ready-wait, the three commands, one trip
        // for each block, and the wait after the stop token.
        EXPECT_EQ(scripted_bridge.turnarounds, c.turnarounds) << c.name;
        // The blocks go out in order, each from its own 512 bytes of the data.
        int seen = 0;
        for (const auto& write : scripted_bridge_writes()) {
            if (write.size() > 6 && write[1] != 0x09) {
                const uint8_t* sector = data.data() + seen * SECTOR_SIZE;
                EXPECT_EQ(write, escaped(std::vector<uint8_t>(sector, sector + SECTOR_SIZE)))
                    << c.name << " block " << seen;
                ++seen;
            }
        }
        EXPECT_EQ(seen, 3) << c.name;
    }
}

TEST_F(CardTransfer, SlowCardWaitsOutItsBusyTimeBeforeTheNextToken) {
    // Busy for 2000 bytes after each block: the token never goes out before the card is ready.
    pretend_initialised(CARD_MMC);
    answers({r1(0x00), written(0x05, 2000), written(0x05, 2000)});
    std::vector<uint8_t> data = pattern(0, 2 * SECTOR_SIZE);
    EXPECT_EQ(card_write(0, data.data(), 0, 2), DR_OK);
    EXPECT_EQ(card_end_transfer(0), DR_OK);
    EXPECT_EQ(scripted_bridge_commands(), "CMD25");
    // Before each token and the stop token, the reads since the last block covered its busy time.
    EXPECT_GE(scripted_bridge.clocks_read, 2u * 2001u);
    EXPECT_LE(scripted_bridge.turnarounds, 30u);
}

TEST_F(CardTransfer, BlockBytesFFAreDoubledAndTheCrcIsFourFF) {
    pretend_initialised(CARD_SD);
    answers({r1(0x00), written(0x05)});
    std::vector<uint8_t> data(SECTOR_SIZE, 0xFF);
    data[0] = 0x00;
    data[511] = 0xFE;
    EXPECT_EQ(card_write(0, data.data(), 2, 1), DR_OK);
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 58 00 00 04 00 00 rb3 FF FE [512] [2] rb6 D FF");
    auto writes = scripted_bridge_writes();
    std::vector<uint8_t> expected{0x00};
    expected.insert(expected.end(), 2 * 510, 0xFF);
    expected.push_back(0xFE);
    EXPECT_EQ(writes[writes.size() - 5], expected);
    EXPECT_EQ(writes[writes.size() - 4], (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(CardTransfer, RefusedWriteCommandGetsNoData) {
    // Data sent before R1 was seen would be parsed as commands by a card that refused.
    pretend_initialised(CARD_SD);
    answers({r1(0x40)});
    std::vector<uint8_t> data = pattern(3);
    EXPECT_EQ(card_write(0, data.data(), 2, 1), DR_ERROR);
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 58 00 00 04 00 00 rb3 D FF");
}

// CMD55 refused in the trip it shares with ACMD23 and CMD25: the frame meant as ACMD23 reached
// the card as CMD23, which may fix the length of the CMD25 behind it. No block goes out, the card
// is stopped, and the write fails.
TEST_F(CardTransfer, RefusedCmd55BeforeAMultiBlockWriteSendsNoBlock) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x05), r1(0x00), r1(0x00), busy(2)});
    std::vector<uint8_t> data = pattern(3, 2 * SECTOR_SIZE);
    EXPECT_EQ(card_write(0, data.data(), 2, 2), DR_ERROR);
    const std::string trace = scripted_bridge_trace();
    EXPECT_EQ(trace.find("FC"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("[512]"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" FD D FF"), std::string::npos) << trace;
    EXPECT_EQ(card_end_transfer(0), DR_OK);
    EXPECT_EQ(scripted_bridge_trace(), trace) << "nothing left open";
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
        answers({r1(0x00), written(c.response)});
        std::vector<uint8_t> data = pattern(3);
        EXPECT_EQ(card_write(0, data.data(), 2, 1), c.result) << int(c.response);
        EXPECT_EQ(drive_status, 0) << "a failed write leaves the card initialised";
    }
}

TEST_F(CardTransfer, RefusedBlockStillEndsTheMultiWriteWithTheStopToken) {
    pretend_initialised(CARD_MMC);
    answers({r1(0x00), written(0xE5), written(0x0D)});
    std::vector<uint8_t> data = pattern(0, 3 * SECTOR_SIZE);
    EXPECT_EQ(card_write(0, data.data(), 0, 3), DR_ERROR);
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 59 00 00 00 00 00 rb3 "
                                       "FF FC [512] [2] rb6 FF FC [512] [2] rb6 FF FD D FF");
}

TEST_F(CardTransfer, StopTokenThatCannotBeSentFailsTheEndOfTheTransfer) {
    pretend_initialised(CARD_MMC);
    answers({r1(0x00), written(0x05), CardAnswer{{0x05}, 0x00}.bytes});
    scripted_bridge.answers.back().then = 0x00; // busy for good after the second block
    std::vector<uint8_t> data = pattern(0, 2 * SECTOR_SIZE);
    // Both blocks were accepted: the write stands. Ending the transfer fails.
    EXPECT_EQ(card_write(0, data.data(), 0, 2), DR_OK);
    EXPECT_EQ(card_end_transfer(0), DR_ERROR);
    std::string trace = scripted_bridge_trace();
    EXPECT_EQ(trace.find("FD"), std::string::npos) << "the stop token needs a ready card";
    EXPECT_TRUE(trace.ends_with(" D FF")) << trace;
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
