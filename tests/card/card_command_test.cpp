// Command framing and card initialisation, checked on the bytes the host writes to the bridge.
#include <gtest/gtest.h>

#include "card/card_protocol.h"
#include "tests/card/card_script.h"

namespace {

class CardCommand : public ::testing::Test {
  protected:
    void SetUp() override { reset_card_layer(); }
};

using Writes = std::vector<std::vector<uint8_t>>;

// The read-back message of n bytes as the link writes it.
std::vector<uint8_t> readback(size_t n) {
    std::vector<uint8_t> message(2 * n + 6, 0xFF);
    message[1] = 0x09;
    message[2] = 0x01;
    message[2 * n + 4] = 0x09;
    message[2 * n + 5] = 0x00;
    return message;
}

TEST_F(CardCommand, Cmd0GoesOutByteForByte) {
    // Ready-wait: the discarded byte, two busy bytes, then ready; R1 after one byte of delay.
    scripted_card_now({0xFF, 0x00, 0x00, 0xFF});
    answers({r1(0x01)});
    EXPECT_EQ(card_command(CMD0, 0), 0x01);
    const Writes expected = {
        {0xFF, 0x0A, 0x1F},
        {0xFF, 0x0A, 0x0F},
        readback(2),                // the discarded byte and one poll: busy
        readback(STREAM_BURST_MAX), // after a miss the longest poll: busy, then ready
        {0x40},
        {0x00},
        {0x00},
        {0x00},
        {0x00},
        {0x95},
        readback(3), // response delay, R1, and the byte that shows the card idle again
    };
    EXPECT_EQ(scripted_bridge_writes(), expected);
    EXPECT_EQ(card_timing.idle_seen, 1);
}

TEST_F(CardCommand, FrameTrailersAndArgumentOrder) {
    struct Case {
        uint8_t code;
        uint32_t argument;
        const char* frame;
    };
    const Case cases[] = {
        {CMD8, 0x1AA, "48 00 00 01 AA 87"},
        {CMD16, 512, "50 00 00 02 00 00"},
        {CMD17, 0x12345678, "51 12 34 56 78 00"},
        {CMD58, 0, "7A 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        reset_card_layer();
        answers({r1(0x00)});
        EXPECT_EQ(card_command(c.code, c.argument), 0x00);
        EXPECT_EQ(scripted_bridge_trace(), std::string("D S rb2 ") + c.frame + " rb3") << c.frame;
    }
}

TEST_F(CardCommand, KnownIdleCardNeedsNoReplyBeforeItsFrame) {
    answers({r1(0x00), r1(0x00)});
    EXPECT_EQ(card_command(CMD16, 512), 0x00);
    const size_t second = scripted_bridge.wire.size();
    const uint32_t turnarounds = scripted_bridge.turnarounds;
    EXPECT_EQ(card_command(CMD16, 512), 0x00);
    // The ready-wait's byte is clocked as a data byte: nothing to wait for before the frame.
    EXPECT_EQ(scripted_bridge_trace(second), "D S FF 50 00 00 02 00 00 rb3");
    EXPECT_EQ(scripted_bridge.turnarounds - turnarounds, 1u);
}

TEST_F(CardCommand, ResponsePollingStopsAtBit7ClearOrAfterTenBytes) {
    answers({idle(7) + Script{0x05}}); // R1 at the 8th byte
    EXPECT_EQ(card_command(CMD9, 0), 0x05);
    // Ten polls in all, and the byte asked for behind the response.
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 49 00 00 00 00 00 rb3 rb8");
    EXPECT_EQ(scripted_bridge.clocks_read, 2u + 11u);

    reset_card_layer();
    answers({Script(12, 0xFE)}); // never a response byte
    EXPECT_EQ(card_command(CMD9, 0), 0xFE);
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 49 00 00 00 00 00 rb3 rb8");

    // The delay the card showed is where the next response is looked for.
    reset_card_layer();
    answers({idle(7) + Script{0x00}, idle(7) + Script{0x00}});
    card_command(CMD9, 0);
    const size_t second = scripted_bridge.wire.size();
    EXPECT_EQ(card_command(CMD9, 0), 0x00);
    EXPECT_EQ(scripted_bridge_trace(second), "D S rb2 49 00 00 00 00 00 rb9");
}

TEST_F(CardCommand, Cmd12GoesOutWithoutTheReadyWaitWhileTheCardStreams) {
    // The card streams data bytes without 0xFF: a ready-wait would never end.
    scripted_card_now({}, 0x55);
    answers({Script{0x55, 0xFF, 0x00} + busy(4)}); // stuff byte, R1, busy; then idle
    EXPECT_EQ(card_command_ahead(CMD12, 0, 5), 0x00);
    EXPECT_EQ(scripted_bridge_trace(), "D S 4C 00 00 00 00 00 rb8");
    EXPECT_EQ(card_note_ready_in_stream(), 4u);
    EXPECT_EQ(card_timing.idle_seen, 1);
}

TEST_F(CardCommand, ApplicationCommandGoesBehindCmd55) {
    answers({r1(0x01), r1(0x00)});
    EXPECT_EQ(card_command(ACMD13, 0), 0x00);
    EXPECT_EQ(scripted_bridge_trace(),
              "D S rb2 77 00 00 00 00 00 rb3 D S FF 4D 00 00 00 00 00 rb3");
    EXPECT_EQ(scripted_bridge_commands(), "CMD55 CMD13");
}

// ACMD41 goes out right behind CMD55, whose answer (ten bytes clocked for the longest delay)
// comes back in the same trip and still decides: a refused CMD55 is the result.
TEST_F(CardCommand, Acmd41SharesItsTripWithCmd55) {
    const struct {
        int cmd55, acmd41, result;
    } cases[] = {{0x01, 0x00, 0x00}, {0x01, 0x01, 0x01}, {0x05, 0x05, 0x05}, {0x05, 0x00, 0x05}};
    for (const auto& c : cases) {
        reset_card_layer();
        answers({r1(c.cmd55), r1(c.acmd41)});
        EXPECT_EQ(card_command(ACMD41, 0x40000000), c.result) << c.cmd55 << " " << c.acmd41;
        EXPECT_EQ(scripted_bridge_trace(),
                  "D S rb2 77 00 00 00 00 00 rb10 D S FF 69 40 00 00 00 00 rb3");
        EXPECT_EQ(scripted_bridge.turnarounds, 2u) << "the ready-wait, then both answers";
    }
    // A CMD55 answered only at the tenth byte is still found, and ACMD41's answer behind it.
    reset_card_layer();
    answers({Script(9, 0xFF) + Script{0x01}, r1(0x00)});
    EXPECT_EQ(card_command(ACMD41, 0x40000000), 0x00);
}

TEST_F(CardCommand, RefusedCmd55EndsTheApplicationCommand) {
    answers({r1(0x05)});
    EXPECT_EQ(card_command(ACMD13, 0), 0x05);
    EXPECT_EQ(scripted_bridge_trace(), "D S rb2 77 00 00 00 00 00 rb3");
}

TEST_F(CardCommand, BusyCardGivesFFWithoutAFrame) {
    scripted_card_now({}, 0x00); // holds the data line low: still programming
    EXPECT_EQ(card_command(CMD17, 0), 0xFF);
    EXPECT_EQ(scripted_bridge_commands(), "");
    // The polls grow to the longest read-back, so a long busy time costs few trips.
    EXPECT_NE(scripted_bridge_trace().find("rb765"), std::string::npos);
}

TEST_F(CardCommand, CardBusyFor2000BytesIsWaitedOutInAFewTrips) {
    scripted_card_now(busy(2000));
    answers({r1(0x00)});
    EXPECT_EQ(card_command(CMD24, 0), 0x00);
    EXPECT_EQ(scripted_bridge_commands(), "CMD24");
    EXPECT_LE(scripted_bridge.turnarounds, 12u);
    EXPECT_LE(scripted_bridge.clocks_read, 2u * 2000u);
}

TEST_F(CardCommand, FrameByteFFIsDoubledOnTheWire) {
    answers({r1(0x00)});
    card_command(CMD17, 32767u * 512u);
    const Writes writes = scripted_bridge_writes();
    const Writes frame(writes.begin() + 3, writes.begin() + 9);
    const Writes expected = {{0x51}, {0x00}, {0xFF, 0xFF}, {0xFE}, {0x00}, {0x00}};
    EXPECT_EQ(frame, expected);
}

// card_init, one case per card family: the card's answers to each command in turn.
struct InitCase {
    const char* name;
    std::vector<Script> answers;
    DiskStatus status;
    CardTypeFlags type;
    const char* commands;
};

const Script r7_ok = {0x00, 0x00, 0x01, 0xAA};

const InitCase init_cases[] = {
    {"SdV2BlockAddressed",
     {r1(0x01), r1(0x01, r7_ok), r1(0x01), r1(0x01), r1(0x01), r1(0x00),
      r1(0x00, {0xC0, 0xFF, 0x80, 0x00})},
     0x00,
     0x06,
     "CMD0 CMD8 CMD55 CMD41 CMD55 CMD41 CMD58"},
    {"SdV2ByteAddressed",
     {r1(0x01), r1(0x01, r7_ok), r1(0x01), r1(0x00), r1(0x00, {0x80, 0xFF, 0x80, 0x00})},
     0x00,
     0x02,
     "CMD0 CMD8 CMD55 CMD41 CMD58"},
    {"SdV1",
     {r1(0x01), r1(0x05), r1(0x01), r1(0x01), r1(0x01), r1(0x01), r1(0x01), r1(0x00), r1(0x00)},
     0x00,
     0x02,
     "CMD0 CMD8 CMD55 CMD41 CMD55 CMD41 CMD55 CMD41 CMD16"},
    {"MmcRefusesApplicationCommands",
     {r1(0x01), r1(0x05), r1(0x05), r1(0x05), r1(0x01), r1(0x00), r1(0x00)},
     0x00,
     0x01,
     "CMD0 CMD8 CMD55 CMD41 CMD1 CMD1 CMD16"},
    {"MmcRefusesAcmd41",
     {r1(0x01), r1(0x05), r1(0x01), r1(0x05), r1(0x00), r1(0x00)},
     0x00,
     0x01,
     "CMD0 CMD8 CMD55 CMD41 CMD1 CMD16"},
    {"NoCardAnswersCmd0", {}, 0x01, 0x00, "CMD0 CMD8"}, // CMD8 rides behind CMD0 unawaited
    // The card refuses the voltage (R7 voltage nibble 0), or garbles the check pattern: no
    // ACMD41 follows, and the v1 and MMC path is not tried either.
    {"V2CardRefusingTheVoltageFails",
     {r1(0x01), r1(0x01, {0x00, 0x00, 0x00, 0xAA})},
     0x01,
     0x00,
     "CMD0 CMD8"},
    {"V2CardWithAWrongPatternFails",
     {r1(0x01), r1(0x01, {0x00, 0x00, 0x01, 0x55})},
     0x01,
     0x00,
     "CMD0 CMD8"},
    {"V2CardRejectingCmd58Fails",
     {r1(0x01), r1(0x01, r7_ok), r1(0x01), r1(0x00), r1(0x04)},
     0x01,
     0x00,
     "CMD0 CMD8 CMD55 CMD41 CMD58"},
    {"V1CardRejectingCmd16Fails",
     {r1(0x01), r1(0x05), r1(0x01), r1(0x00), r1(0x01), r1(0x00), r1(0x04)},
     0x01,
     0x00,
     "CMD0 CMD8 CMD55 CMD41 CMD55 CMD41 CMD16"},
};

class CardInit : public ::testing::TestWithParam<InitCase> {
  protected:
    void SetUp() override { reset_card_layer(); }
};

TEST_P(CardInit, TypeFoundWithTheExpectedCommands) {
    const InitCase& c = GetParam();
    for (const Script& answer : c.answers) {
        scripted_card_answer(answer);
    }
    EXPECT_EQ(card_init(0), c.status);
    EXPECT_EQ(card_type, c.type);
    EXPECT_EQ(card_status(0), c.status);
    EXPECT_EQ(scripted_bridge_commands(), c.commands);
    EXPECT_TRUE(scripted_bridge.answers.empty()) << "script not used up";
    // The 80 power-up clocks go out first, as data bytes nobody reads; the card ends deselected.
    const std::string trace = scripted_bridge_trace();
    EXPECT_EQ(trace.rfind("[10] D S rb2 40 00 00 00 00 95 rb10", 0), 0u) << trace;
    EXPECT_TRUE(trace.ends_with(" D FF")) << trace;
}

INSTANTIATE_TEST_SUITE_P(Families, CardInit, ::testing::ValuesIn(init_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardCommand, InitOfAReadyCardCostsFewTrips) {
    for (const Script& answer : init_cases[0].answers) {
        scripted_card_answer(answer);
    }
    EXPECT_EQ(card_init(0), 0x00);
    // CMD8 rides behind CMD0, and each ACMD41 behind its CMD55: the ready-wait, then one trip
    // for each pair and one for CMD58.
    EXPECT_EQ(scripted_bridge_trace(),
              "[10] D S rb2 40 00 00 00 00 95 rb10 D S FF 48 00 00 01 AA 87 rb7 "
              "D S FF 77 00 00 00 00 00 rb10 D S FF 69 40 00 00 00 00 rb3 "
              "D S FF 77 00 00 00 00 00 rb10 D S FF 69 40 00 00 00 00 rb3 "
              "D S FF 7A 00 00 00 00 00 rb7 D FF");
    EXPECT_EQ(scripted_bridge.turnarounds, 5u);
}

TEST_F(CardCommand, OtherDrivesAreNeverInitialised) {
    EXPECT_EQ(card_status(0), ST_NOT_INITIALISED);
    EXPECT_EQ(card_init(1), ST_NOT_INITIALISED);
    EXPECT_EQ(card_status(1), ST_NOT_INITIALISED);
    pretend_initialised(CARD_SD);
    EXPECT_EQ(card_status(1), ST_NOT_INITIALISED);
    EXPECT_EQ(card_init(7), ST_NOT_INITIALISED);
    EXPECT_EQ(card_type, CARD_SD);
    EXPECT_TRUE(scripted_bridge.wire.empty());
}

// A silent bridge fails the first wait whose reply does not come: a missing byte is no sign of a
// ready card, and nothing is sent to a card nobody hears.
TEST_F(CardCommand, SilentBridgeFailsAtTheFirstMissingReply) {
    scripted_card_now({}, SCRIPT_SILENCE);
    EXPECT_EQ(card_init(0), ST_NOT_INITIALISED);
    EXPECT_EQ(scripted_bridge_trace(), "[10] D S rb2 D FF");
}

TEST_F(CardCommand, FailedInitAfterSuccessMakesTheDriveNotReady) {
    drive_status = ST_WRITE_PROTECTED; // other status bits are left alone
    for (const Script& answer : init_cases[0].answers) {
        scripted_card_answer(answer);
    }
    EXPECT_EQ(card_init(0), ST_WRITE_PROTECTED);
    scripted_bridge_reset();
    scripted_card_now({}, SCRIPT_SILENCE);
    EXPECT_EQ(card_init(0), ST_NOT_INITIALISED | ST_WRITE_PROTECTED);
    EXPECT_EQ(card_type, 0);
    scripted_bridge_reset();
    uint8_t sector[SECTOR_SIZE];
    EXPECT_EQ(card_read(0, sector, 0, 1), DR_NOT_READY);
    EXPECT_TRUE(scripted_bridge.wire.empty());
}

TEST_F(CardCommand, CardThatStaysIdleFailsWhenTheWindowCloses) {
    // CMD0 and CMD8 answered as by a v2 card, then CMD55 and CMD55 CMD41 answered "idle" for ever.
    answers({r1(0x01), r1(0x01, r7_ok)});
    for (int i = 0; i < 200000; ++i) {
        scripted_card_answer(r1(0x01));
    }
    EXPECT_EQ(card_init(0), ST_NOT_INITIALISED);
    EXPECT_EQ(card_type, 0);
    const std::string commands = scripted_bridge_commands();
    EXPECT_EQ(commands.find("CMD58"), std::string::npos) << "no CMD58 after the time-out";
    EXPECT_EQ(commands.rfind("CMD0 CMD8 CMD55 CMD41", 0), 0u);
    EXPECT_TRUE(scripted_bridge_trace().ends_with(" D FF"));
}

TEST_F(CardCommand, CardReadyInTheAttemptThatCrossesTheDeadlineIsReady) {
    // Each clock reading takes 400 ms: the window opened at CMD8 closes while the first ACMD41
    // attempt runs (CMD55's and ACMD41's ready-waits each read the clock). The card answers
    // 0x00 to that attempt, so it is ready: the answer decides, not the clock read after it.
    for (const Script& answer : init_cases[1].answers) {
        scripted_card_answer(answer);
    }
    stepping_clock_set_step(400);
    EXPECT_EQ(card_init(0), 0x00);
    EXPECT_EQ(card_type, CARD_SD);
    EXPECT_EQ(scripted_bridge_commands(), "CMD0 CMD8 CMD55 CMD41 CMD58");
}

} // namespace
