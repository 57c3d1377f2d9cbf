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

TEST_F(CardCommand, Cmd0GoesOutByteForByte) {
    // Ready-wait: the discarded byte, two busy bytes, then ready; the response at the 3rd poll.
    scripted_bridge_reply({0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x01});
    EXPECT_EQ(card_command(CMD0, 0), 0x01);
    const Writes expected = {
        {0xFF, 0x0A, 0x1F},
        {0xFF, 0x0A, 0x0F},
        {0xFF, 0x03, 0xFF},
        {0xFF, 0x03, 0xFF},
        {0xFF, 0x03, 0xFF},
        {0xFF, 0x03, 0xFF},
        {0x40},
        {0x00},
        {0x00},
        {0x00},
        {0x00},
        {0x95},
        {0xFF, 0x03, 0xFF},
        {0xFF, 0x03, 0xFF},
        {0xFF, 0x03, 0xFF},
    };
    EXPECT_EQ(scripted_bridge_writes(), expected);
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
        scripted_bridge_reset();
        scripted_bridge_reply(cmd(0x00));
        EXPECT_EQ(card_command(c.code, c.argument), 0x00);
        EXPECT_EQ(scripted_bridge_trace(), std::string("D S x2 ") + c.frame + " x") << c.frame;
    }
}

TEST_F(CardCommand, ResponsePollingStopsAtBit7ClearOrAfterTenBytes) {
    scripted_bridge_reply(idle(2) + Script{0x80, 0xC0, 0x05});
    EXPECT_EQ(card_command(CMD9, 0), 0x05);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 49 00 00 00 00 00 x3");

    scripted_bridge_reset();
    scripted_bridge_reply(idle(2) + Script(12, 0xFE)); // never a response byte
    EXPECT_EQ(card_command(CMD9, 0), 0xFE);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 49 00 00 00 00 00 x10");
}

TEST_F(CardCommand, Cmd12ClocksOneStuffByteBeforeItsResponse) {
    scripted_bridge_reply(idle(2) + Script{0x00, 0x00}); // the stuff byte happens to read 0x00
    EXPECT_EQ(card_command(CMD12, 0), 0x00);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 4C 00 00 00 00 00 x2");
    EXPECT_TRUE(scripted_bridge.script.empty());
}

TEST_F(CardCommand, ApplicationCommandGoesBehindCmd55) {
    scripted_bridge_reply(acmd(0x00));
    EXPECT_EQ(card_command(ACMD41, 0x40000000), 0x00);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 77 00 00 00 00 00 x D S x2 69 40 00 00 00 00 x");
}

TEST_F(CardCommand, RefusedCmd55EndsTheApplicationCommand) {
    scripted_bridge_reply(cmd(0x05));
    EXPECT_EQ(card_command(ACMD13, 0), 0x05);
    EXPECT_EQ(scripted_bridge_trace(), "D S x2 77 00 00 00 00 00 x");
}

TEST_F(CardCommand, BusyCardGivesFFWithoutAFrame) {
    scripted_bridge.when_exhausted = {0x00}; // holds the data line low: still programming
    EXPECT_EQ(card_command(CMD17, 0), 0xFF);
    std::string trace = scripted_bridge_trace();
    EXPECT_EQ(trace.rfind("D S x", 0), 0u) << trace;
    EXPECT_EQ(trace.find(' ', 5), std::string::npos) << "nothing after the ready-wait: " << trace;
}

TEST_F(CardCommand, FrameByteFFIsDoubledOnTheWire) {
    scripted_bridge_reply(cmd(0x00));
    card_command(CMD17, 32767u * 512u);
    const Writes writes = scripted_bridge_writes();
    const Writes frame(writes.begin() + 4, writes.begin() + 10);
    const Writes expected = {{0x51}, {0x00}, {0xFF, 0xFF}, {0xFE}, {0x00}, {0x00}};
    EXPECT_EQ(frame, expected);
}

// card_init, one case per card family.
struct InitCase {
    const char* name;
    Script script;
    DiskStatus status;
    CardTypeFlags type;
    const char* trace_after_power_up;
};

const Script r7_ok = {0x00, 0x00, 0x01, 0xAA};

const InitCase init_cases[] = {
    {"SdV2BlockAddressed",
     idle(10) + cmd(0x01) + cmd(0x01) + r7_ok + acmd(0x01) + acmd(0x00) + cmd(0x00) +
         Script{0xC0, 0xFF, 0x80, 0x00},
     0x00, 0x06,
     "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x5 "
     "D S x2 77 00 00 00 00 00 x D S x2 69 40 00 00 00 00 x "
     "D S x2 77 00 00 00 00 00 x D S x2 69 40 00 00 00 00 x "
     "D S x2 7A 00 00 00 00 00 x5 D x"},
    {"SdV2ByteAddressed",
     idle(10) + cmd(0x01) + cmd(0x01) + r7_ok + acmd(0x00) + cmd(0x00) +
         Script{0x80, 0xFF, 0x80, 0x00},
     0x00, 0x02,
     "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x5 "
     "D S x2 77 00 00 00 00 00 x D S x2 69 40 00 00 00 00 x "
     "D S x2 7A 00 00 00 00 00 x5 D x"},
    {"SdV1", idle(10) + cmd(0x01) + cmd(0x05) + acmd(0x01) + acmd(0x01) + acmd(0x00) + cmd(0x00),
     0x00, 0x02,
     "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x "
     "D S x2 77 00 00 00 00 00 x D S x2 69 00 00 00 00 00 x "
     "D S x2 77 00 00 00 00 00 x D S x2 69 00 00 00 00 00 x "
     "D S x2 77 00 00 00 00 00 x D S x2 69 00 00 00 00 00 x "
     "D S x2 50 00 00 02 00 00 x D x"},
    {"MmcRefusesApplicationCommands",
     idle(10) + cmd(0x01) + cmd(0x05) + cmd(0x05) + cmd(0x01) + cmd(0x00) + cmd(0x00), 0x00, 0x01,
     "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x "
     "D S x2 77 00 00 00 00 00 x "
     "D S x2 41 00 00 00 00 00 x D S x2 41 00 00 00 00 00 x "
     "D S x2 50 00 00 02 00 00 x D x"},
    {"MmcRefusesAcmd41", idle(10) + cmd(0x01) + cmd(0x05) + acmd(0x05) + cmd(0x00) + cmd(0x00),
     0x00, 0x01,
     "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x "
     "D S x2 77 00 00 00 00 00 x D S x2 69 00 00 00 00 00 x "
     "D S x2 41 00 00 00 00 00 x D S x2 50 00 00 02 00 00 x D x"},
    {"NoCardAnswersCmd0", idle(10) + idle(2) + Script(10, 0xFF), 0x01, 0x00,
     "D S x2 40 00 00 00 00 95 x10 D x"},
    {"V2CardWithoutEchoFails", idle(10) + cmd(0x01) + cmd(0x01) + Script{0x00, 0x00, 0x01, 0x55},
     0x01, 0x00, "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x5 D x"},
    {"V2CardRejectingCmd58Fails", idle(10) + cmd(0x01) + cmd(0x01) + r7_ok + acmd(0x00) + cmd(0x04),
     0x01, 0x00,
     "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x5 "
     "D S x2 77 00 00 00 00 00 x D S x2 69 40 00 00 00 00 x "
     "D S x2 7A 00 00 00 00 00 x D x"},
    {"V1CardRejectingCmd16Fails",
     idle(10) + cmd(0x01) + cmd(0x05) + acmd(0x00) + acmd(0x00) + cmd(0x04), 0x01, 0x00,
     "D S x2 40 00 00 00 00 95 x D S x2 48 00 00 01 AA 87 x "
     "D S x2 77 00 00 00 00 00 x D S x2 69 00 00 00 00 00 x "
     "D S x2 77 00 00 00 00 00 x D S x2 69 00 00 00 00 00 x "
     "D S x2 50 00 00 02 00 00 x D x"},
};

class CardInit : public ::testing::TestWithParam<InitCase> {
  protected:
    void SetUp() override { reset_card_layer(); }
};

TEST_P(CardInit, TypeFoundWithTheExpectedCommands) {
    const InitCase& c = GetParam();
    scripted_bridge_reply(c.script);
    EXPECT_EQ(card_init(0), c.status);
    EXPECT_EQ(card_type, c.type);
    EXPECT_EQ(card_status(0), c.status);
    // The ten power-up exchanges are written before anything else.
    EXPECT_EQ(scripted_bridge_trace(), std::string("x10 ") + c.trace_after_power_up);
    EXPECT_TRUE(scripted_bridge.script.empty()) << "script not used up";
}

INSTANTIATE_TEST_SUITE_P(Families, CardInit, ::testing::ValuesIn(init_cases),
                         [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(CardCommand, SilentBridgeFailsAfterTenResponsePolls) {
    scripted_bridge.when_exhausted = {SCRIPT_SILENCE};
    EXPECT_EQ(card_init(0), ST_NOT_INITIALISED);
    EXPECT_EQ(scripted_bridge_trace(), "x10 D S x2 40 00 00 00 00 95 x10 D x");
}

TEST_F(CardCommand, FailedInitAfterSuccessMakesTheDriveNotReady) {
    drive_status = ST_WRITE_PROTECTED; // other status bits are left alone
    scripted_bridge_reply(init_cases[0].script);
    EXPECT_EQ(card_init(0), ST_WRITE_PROTECTED);
    scripted_bridge_reset();
    scripted_bridge.when_exhausted = {SCRIPT_SILENCE};
    EXPECT_EQ(card_init(0), ST_NOT_INITIALISED | ST_WRITE_PROTECTED);
    EXPECT_EQ(card_type, 0);
    scripted_bridge_reset();
    uint8_t sector[SECTOR_SIZE];
    EXPECT_EQ(card_read(0, sector, 0, 1), DR_NOT_READY);
    EXPECT_TRUE(scripted_bridge.wire.empty());
}

TEST_F(CardCommand, CardThatStaysIdleFailsWhenTheWindowCloses) {
    // CMD0 and CMD8 answered as by a v2 card, then ACMD41 answered "idle" for ever. The clock
    // moves 10 ms a reading, so the window closes after a hundred or so polls.
    stepping_clock_set_step(10);
    scripted_bridge_reply(idle(10) + cmd(0x01) + cmd(0x01) + r7_ok);
    scripted_bridge.when_exhausted = acmd(0x01);
    EXPECT_EQ(card_init(0), ST_NOT_INITIALISED);
    EXPECT_EQ(card_type, 0);
    std::string trace = scripted_bridge_trace();
    EXPECT_EQ(trace.find("7A"), std::string::npos) << "no CMD58 after the time-out";
    EXPECT_NE(trace.find("69 40 00 00 00 00"), std::string::npos);
    EXPECT_TRUE(trace.ends_with(" D x")) << trace;
}

} // namespace
