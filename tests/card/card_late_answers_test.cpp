// Cards that answer late, wrongly or not at all where a control code reads a register, and the
// stream of read-back replies when many are on their way at once: the caller gets an error or
// the card's bytes in their order, never bytes of the wrong reply.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "card/card_protocol.h"
#include "tests/card/card_script.h"

namespace {

class CardLateAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    }
};

// The OCR is polled a byte at a time: an R1 at the tenth poll still counts, one at the eleventh
// is no answer, and no OCR byte is read from a card that did not answer.
TEST_F(CardLateAnswers, OcrAnswerAfterTenPollsIsNoAnswer) {
    const struct {
        int delay; // idle bytes before R1
        DiskResult result;
        uint32_t exchanges;
    } cases[] = {
        {9, DR_OK, 10 + 4 + 1},
        {10, DR_ERROR, 10},
        {40, DR_ERROR, 10},
    };
    for (const auto& c : cases) {
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
        answers({idle(c.delay) + Script{0x00, 1, 2, 3, 4}});
        std::array<uint8_t, 8> ocr;
        ocr.fill(0xEE);
        EXPECT_EQ(card_control(0, DC_READ_OCR, ocr.data()), c.result) << c.delay;
        EXPECT_EQ(scripted_bridge.exchanges, c.exchanges) << c.delay;
        EXPECT_EQ(scripted_bridge_commands(), "CMD58");
        if (c.result == DR_OK) {
            EXPECT_EQ(ocr[0], 1);
            EXPECT_EQ(ocr[3], 4);
        } else {
            EXPECT_EQ(ocr[0], 0xEE) << c.delay;
        }
        EXPECT_EQ(ocr[4], 0xEE);
        EXPECT_EQ(drive_status, 0); // a late answer is an error, not a lost card
    }
}

// A card still busy after its OCR is waited for before the next command goes out: a frame sent
// to a busy card is ignored, and its "answer" would be whatever the card drives meanwhile.
TEST_F(CardLateAnswers, CardBusyAfterItsOcrIsWaitedForBeforeTheNextCommand) {
    const struct {
        Script after_ocr;
        const char* next_frame;
    } cases[] = {
        {{0x00, 0x00, 0x00}, "D S rb"}, // busy: a ready wait reads the line first
        {{0xFF}, "D S FF 50"},          // idle: the frame goes out at once
    };
    for (const auto& c : cases) {
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
        answers({r1(0x00, Script{1, 2, 3, 4} + c.after_ocr), r1(0x00)});
        std::array<uint8_t, 4> ocr;
        ASSERT_EQ(card_control(0, DC_READ_OCR, ocr.data()), DR_OK);
        const size_t from = scripted_bridge.wire.size();
        EXPECT_EQ(card_command(CMD16, 512), 0x00);
        EXPECT_TRUE(scripted_bridge_trace(from).starts_with(c.next_frame))
            << scripted_bridge_trace(from);
        EXPECT_EQ(scripted_bridge_commands(from), "CMD16");
    }
}

// A card whose data token came after more idle bytes than one read-back holds: the next read
// asks for more than a read-back takes before its token, gets the rest in later read-backs, and
// both sectors arrive whole.
TEST_F(CardLateAnswers, SectorAfterAVeryLateTokenStillArrivesWhole) {
    const std::vector<uint8_t> first = pattern(3);
    const std::vector<uint8_t> second = pattern(77);
    answers({r1(0x00, block(first, 900)), r1(0x00, block(second, 900))});
    std::array<uint8_t, SECTOR_SIZE> buffer;
    for (const auto* expected : {&first, &second}) {
        buffer.fill(0xEE);
        ASSERT_EQ(card_read(0, buffer.data(), 5, 1), DR_OK);
        EXPECT_EQ(std::memcmp(buffer.data(), expected->data(), SECTOR_SIZE), 0);
        EXPECT_EQ(stream_short(), 0);
    }
    EXPECT_EQ(scripted_bridge_commands(), "CMD17 CMD17");
}

// Bytes the card sends, numbered so that a byte of the wrong reply shows.
Script numbered(size_t count) {
    Script bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = int((i * 7 + i / 256) % 256);
    }
    return bytes;
}

// Many read-backs requested before any reply is read: the bytes come out in the card's order,
// also when the queue has to move what it holds to make room for the next reply.
TEST_F(CardLateAnswers, ManyRepliesOnTheirWayComeOutInOrder) {
    constexpr uint32_t REQUESTS = 11;
    const Script card = numbered(REQUESTS * STREAM_BURST_MAX);
    scripted_card_now(card);
    std::vector<int> taken;
    uint32_t requested = 0;
    for (uint32_t r = 0; r < REQUESTS; ++r) {
        stream_request(STREAM_BURST_MAX - r); // sizes that differ, so that a swapped one shows
        requested += STREAM_BURST_MAX - r;
        if (r == 9) {
            for (int i = 0; i < 800; ++i) { // make the queue's head move before the next reply
                uint8_t byte;
                stream_next(&byte, 1);
                taken.push_back(byte);
            }
        }
    }
    while (taken.size() < requested) {
        uint8_t byte;
        stream_next(&byte, 1);
        taken.push_back(byte);
    }
    EXPECT_EQ(stream_short(), 0);
    EXPECT_EQ(stream_outstanding(), 0u);
    EXPECT_TRUE(taken == Script(card.begin(), card.begin() + requested)) << "bytes out of order";
}

// Read ahead further than the queue holds (no caller does): what cannot be kept is read away and
// the stream reports itself short, so the operation fails instead of taking later bytes for them.
TEST_F(CardLateAnswers, ReadAheadBeyondTheQueueIsReportedShort) {
    constexpr uint32_t REQUESTS = 24;
    const Script card = numbered(REQUESTS * STREAM_BURST_MAX);
    scripted_card_now(card);
    for (uint32_t r = 0; r < REQUESTS; ++r) {
        stream_request(STREAM_BURST_MAX);
    }
    std::vector<int> taken;
    while (stream_queued() > 0 || stream_outstanding() > 0) {
        uint8_t byte;
        stream_next(&byte, 1);
        taken.push_back(byte);
    }
    ASSERT_FALSE(taken.empty());
    const bool in_order = taken == Script(card.begin(), card.begin() + long(taken.size()));
    EXPECT_TRUE(in_order || stream_short()) << "bytes lost without a report";
    EXPECT_TRUE(Script(taken.begin(), taken.begin() + STREAM_BURST_MAX) ==
                Script(card.begin(), card.begin() + STREAM_BURST_MAX));
}

} // namespace
