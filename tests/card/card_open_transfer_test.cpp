// The transfer left open between calls: a call that goes on at the next sector in the same
// direction continues the CMD25 or CMD18 without a stop or a new command; anything else ends it
// first, with its stop token or CMD12 and the card's busy time, before the next frame.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "card/card_protocol.h"
#include "tests/card/card_script.h"

namespace {

class CardOpenTransfer : public ::testing::Test {
  protected:
    void SetUp() override { reset_card_layer(); }
};

// The answer to a written block (data response, busy, idle), to CMD12 (stuff byte, R1, busy),
// and to the stop token (busy, then idle).
Script written(int response) {
    return Script{response} + busy(4);
}
const Script stop_answer = Script{0x3F, 0xFF, 0x00} + busy(4);
const Script stop_token_busy = busy(3);

// Sectors `first`, `first` + 1, ... as the card streams them after CMD18's R1.
Script blocks_from(uint8_t first, int count) {
    Script stream;
    for (int i = 0; i < count; ++i) {
        stream = stream + block(pattern(uint8_t(first + i)));
    }
    return stream;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(CardOpenTransfer, WriteContinuedAcrossCallsSendsNoStopAndNoNewCommand) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00), r1(0x00), r1(0x00)}); // CMD55, ACMD23, CMD25
    answers({written(0x05), written(0x05), written(0x05), written(0x05), written(0x05)});
    answers({stop_token_busy});
    std::vector<uint8_t> data = pattern(1, 5 * SECTOR_SIZE);
    EXPECT_EQ(card_write(0, data.data(), 100, 2), DR_OK);
    const size_t second = scripted_bridge.wire.size();
    EXPECT_EQ(card_write(0, data.data() + 2 * SECTOR_SIZE, 102, 1), DR_OK);
    EXPECT_EQ(card_write(0, data.data() + 3 * SECTOR_SIZE, 103, 2), DR_OK);
    // Between the calls: tokens and blocks only, each behind the busy time of the one before.
    EXPECT_EQ(scripted_bridge_trace(second),
              "FF FC [512] [2] rb6 FF FC [512] [2] rb6 FF FC [512] [2] rb6");
    EXPECT_EQ(card_end_transfer(0), DR_OK);
    const std::string trace = scripted_bridge_trace();
    EXPECT_EQ(scripted_bridge_commands(), "CMD55 CMD23 CMD25");
    // ACMD23 announces the two blocks of the first call, the only count known.
    EXPECT_NE(trace.find(" 57 00 00 00 02 00 "), std::string::npos) << trace;
    EXPECT_EQ(count_of(trace, "FD"), 1u);
    // The end waits out the programming the stop token starts.
    EXPECT_NE(trace.find(" FF FD rb"), std::string::npos) << trace;
    EXPECT_TRUE(trace.ends_with(" D FF")) << trace;
    // Every block went out once, in order.
    int seen = 0;
    for (const auto& write : scripted_bridge_writes()) {
        if (write.size() >= SECTOR_SIZE && write[1] != 0x09) { // a block, not a read-back
            EXPECT_EQ(write[0], data[size_t(seen) * SECTOR_SIZE]) << seen;
            ++seen;
        }
    }
    EXPECT_EQ(seen, 5);
}

TEST_F(CardOpenTransfer, ReadContinuedAcrossCallsSendsNoCmd12AndReadsAhead) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00, blocks_from(10, 12)), stop_answer});
    std::array<uint8_t, 4 * SECTOR_SIZE> buffer{};
    EXPECT_EQ(card_read(0, buffer.data(), 40, 2), DR_OK);
    EXPECT_EQ(card_read(0, buffer.data() + 2 * SECTOR_SIZE, 42, 2), DR_OK);
    // A reader that goes on finds the next blocks asked for during the call before: three
    // blocks' read-backs are on their way when the call returns.
    EXPECT_GE(stream_outstanding(), 3 * (SECTOR_SIZE + 2));
    EXPECT_EQ(card_read(0, buffer.data(), 44, 3), DR_OK);
    EXPECT_GE(stream_outstanding(), 3 * (SECTOR_SIZE + 2));
    EXPECT_LT(stream_outstanding(), 4 * (SECTOR_SIZE + 2)) << "read-ahead is bounded";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(buffer.data() + i * SECTOR_SIZE, pattern(uint8_t(14 + i)).data(),
                              SECTOR_SIZE),
                  0)
            << i;
    }
    EXPECT_EQ(scripted_bridge_commands(), "CMD18");
    EXPECT_EQ(card_end_transfer(0), DR_OK);
    EXPECT_EQ(scripted_bridge_commands(), "CMD18 CMD12");
    EXPECT_TRUE(scripted_bridge_trace().ends_with("4C 00 00 00 00 00 rb8 D FF"));
    EXPECT_EQ(card_timing.idle_seen, 1);
}

// The first frame byte of each command that may follow the end of a transfer.
const char* const FRAME_STARTS[] = {"58 00", "51 00", "49 00", "40 00", "52 00", "59 00"};

// Where the first command frame of `trace` begins; npos when there is none.
size_t first_frame(const std::string& trace) {
    size_t first = std::string::npos;
    for (const char* start : FRAME_STARTS) {
        first = std::min(first, trace.find(start));
    }
    return first;
}

struct Ender {
    const char* name;
    std::function<Script()> answers_after_stop; // what the card answers the ender's own events
    std::function<bool()> run;                  // true when it succeeded
};

std::array<uint8_t, SECTOR_SIZE> landing_buffer;

const Ender enders[] = {
    {"another sector", [] { return r1(0x00, block(pattern(9))); },
     [] { return card_read(0, landing_buffer.data(), 77, 1) == DR_OK; }},
    {"a control query", [] { return r1(0x00, block(pattern(3, CSD_SIZE))); },
     [] { return card_control(0, DC_READ_CSD, landing_buffer.data()) == DR_OK; }},
    {"sync", [] { return Script{}; }, [] { return card_control(0, DC_SYNC, nullptr) == DR_OK; }},
    {"the end of a command", [] { return Script{}; }, [] { return card_end_transfer(0) == DR_OK; }},
    {"di", [] { return Script{}; },
     [] {
         card_init(0); // the card then answers nothing: the result does not matter
         return true;
     }},
};

// What the wire carries while `ender` runs, which must succeed.
std::string trace_of(const Ender& ender) {
    const size_t from = scripted_bridge.wire.size();
    EXPECT_TRUE(ender.run());
    return scripted_bridge_trace(from);
}

// Each of these ends an open write with the stop token and waits out the busy time it starts
// before anything else goes out; the write in the other direction included.
TEST_F(CardOpenTransfer, EveryOtherUseEndsAnOpenWriteFirst) {
    for (const Ender& ender : enders) {
        SCOPED_TRACE(ender.name);
        reset_card_layer();
        pretend_initialised(CARD_MMC);
        answers(
            {r1(0x00), written(0x05), written(0x05), stop_token_busy, ender.answers_after_stop()});
        std::vector<uint8_t> data = pattern(1, 2 * SECTOR_SIZE);
        ASSERT_EQ(card_write(0, data.data(), 10, 2), DR_OK);
        const std::string trace = trace_of(ender);
        ASSERT_TRUE(trace.starts_with("FF FD ")) << trace;
        const size_t frame = first_frame(trace);
        // The stop token's busy time is read through before the next frame (or the end).
        const std::string between = trace.substr(6, frame == std::string::npos ? frame : frame - 6);
        EXPECT_NE(between.find("rb"), std::string::npos) << trace;
        EXPECT_EQ(count_of(trace, "FD"), 1u) << trace;
    }
}

// The same for an open read, with CMD12 (its busy time in its own reply), and a write.
TEST_F(CardOpenTransfer, EveryOtherUseEndsAnOpenReadFirst) {
    for (const Ender& ender : enders) {
        SCOPED_TRACE(ender.name);
        reset_card_layer();
        pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
        answers({r1(0x00, blocks_from(1, 8)), stop_answer, ender.answers_after_stop()});
        std::array<uint8_t, 2 * SECTOR_SIZE> buffer{};
        ASSERT_EQ(card_read(0, buffer.data(), 10, 2), DR_OK);
        ASSERT_EQ(card_read(0, buffer.data(), 12, 2), DR_OK); // blocks now read ahead
        const std::string trace = trace_of(ender);
        ASSERT_TRUE(trace.starts_with("D S 4C 00 00 00 00 00 rb8 D FF")) << trace;
        EXPECT_EQ(count_of(trace, "4C 00"), 1u) << trace;
    }
    // Writing: the read is stopped before CMD24 goes out.
    reset_card_layer();
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00, blocks_from(1, 8)), stop_answer, r1(0x00), written(0x05)});
    std::array<uint8_t, 2 * SECTOR_SIZE> buffer{};
    ASSERT_EQ(card_read(0, buffer.data(), 10, 2), DR_OK);
    const size_t from = scripted_bridge.wire.size();
    EXPECT_EQ(card_write(0, buffer.data(), 12, 1), DR_OK);
    EXPECT_EQ(scripted_bridge_commands(from), "CMD12 CMD24");
}

// A read that goes elsewhere: the blocks read ahead are thrown away unseen, and the sector asked
// for is the one delivered.
TEST_F(CardOpenTransfer, BlocksReadAheadAreThrownAwayWhenTheReaderGoesElsewhere) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00, blocks_from(1, 10)), stop_answer, r1(0x00, block(pattern(200)))});
    std::array<uint8_t, 2 * SECTOR_SIZE> buffer{};
    ASSERT_EQ(card_read(0, buffer.data(), 10, 2), DR_OK);
    ASSERT_EQ(card_read(0, buffer.data(), 12, 2), DR_OK);
    EXPECT_EQ(card_read(0, buffer.data(), 500, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(200).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(std::memcmp(buffer.data() + SECTOR_SIZE, pattern(4).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(scripted_bridge_commands(), "CMD18 CMD12 CMD17");
    EXPECT_EQ(stream_outstanding(), 0u);
    EXPECT_EQ(stream_queued(), 0u);
}

// A block refused in a continued write fails the call that sent it, and stops the card: the
// next write starts a transfer of its own.
TEST_F(CardOpenTransfer, RefusedBlockInAContinuedWriteFailsThatCallAndStopsTheCard) {
    pretend_initialised(CARD_MMC);
    answers({r1(0x00), written(0x05), written(0x05), written(0x05), written(0x0D), stop_token_busy,
             r1(0x00), written(0x05)});
    std::vector<uint8_t> data = pattern(1, 2 * SECTOR_SIZE);
    ASSERT_EQ(card_write(0, data.data(), 0, 2), DR_OK);
    const size_t from = scripted_bridge.wire.size();
    EXPECT_EQ(card_write(0, data.data(), 2, 2), DR_ERROR);
    EXPECT_EQ(scripted_bridge_trace(from), "FF FC [512] [2] rb6 FF FC [512] [2] rb6 FF FD D FF");
    const size_t after = scripted_bridge.wire.size();
    EXPECT_EQ(card_write(0, data.data(), 4, 1), DR_OK);
    EXPECT_EQ(scripted_bridge_commands(after), "CMD24");
    EXPECT_EQ(card_end_transfer(0), DR_OK);
}

// A block that fails in a continued read (no token in time) fails that call and stops the card.
TEST_F(CardOpenTransfer, MissingBlockInAContinuedReadFailsThatCallAndStopsTheCard) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00, blocks_from(1, 3)), stop_answer});
    std::array<uint8_t, 2 * SECTOR_SIZE> buffer{};
    ASSERT_EQ(card_read(0, buffer.data(), 10, 2), DR_OK);
    EXPECT_EQ(card_read(0, buffer.data(), 12, 2), DR_ERROR);
    EXPECT_EQ(scripted_bridge_commands(), "CMD18 CMD12");
    EXPECT_TRUE(scripted_bridge_trace().ends_with(" D FF"));
    const size_t from = scripted_bridge.wire.size();
    EXPECT_EQ(card_end_transfer(0), DR_OK);
    EXPECT_EQ(scripted_bridge.wire.size(), from) << "nothing left open to end";
}

// Single sectors read one after the other (a directory, the FAT for the free count): the second
// starts a transfer that reads on, and from then on the blocks are on their way before they are
// asked for. A single sector read elsewhere stays a CMD17.
TEST_F(CardOpenTransfer, SingleSectorsReadInARowBecomeOneTransfer) {
    pretend_initialised(CARD_SD | CARD_BLOCK_ADDR);
    answers({r1(0x00, block(pattern(50))), r1(0x00, blocks_from(51, 10)), stop_answer,
             r1(0x00, block(pattern(90)))});
    std::array<uint8_t, SECTOR_SIZE> buffer{};
    for (uint32_t s = 50; s < 56; ++s) {
        ASSERT_EQ(card_read(0, buffer.data(), s, 1), DR_OK) << s;
        EXPECT_EQ(std::memcmp(buffer.data(), pattern(uint8_t(s)).data(), SECTOR_SIZE), 0) << s;
        if (s > 50) {
            EXPECT_GE(stream_outstanding(), 3 * (SECTOR_SIZE + 2)) << s;
        }
    }
    EXPECT_EQ(card_read(0, buffer.data(), 90, 1), DR_OK);
    EXPECT_EQ(std::memcmp(buffer.data(), pattern(90).data(), SECTOR_SIZE), 0);
    EXPECT_EQ(scripted_bridge_commands(), "CMD17 CMD18 CMD12 CMD17");
}

} // namespace
