// Replays the seeds and crash reproducers of fuzz_card_replies in the ordinary test build, and
// holds the harness to its promise that a card gone silent costs little time.
#include <vector>

#include "tests/fuzz/card_replies_harness.h"
#include "tests/fuzz/corpus_replay.h"
#include "tests/support/stepping_clock.h"

TEST(CardRepliesCorpus, EverySeedRunsClean) {
    EXPECT_GE(replay_corpus(TAVREK_FUZZ_CORPUS, fuzz_card_replies), 3);
}

// Inputs that end right after the header, or after CMD0 was accepted, leave every wait of the
// card layer to its time limit: the stepping clock must end each within a few hundred polls.
TEST(CardRepliesCorpus, SilentCardEndsEveryWaitQuickly) {
    const std::vector<uint8_t> cmd0_then_silence = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    for (uint8_t setup : {0, 1, 2, 3}) {
        for (uint8_t operation : {0x01, 0xF1, 0x03, 0xF3, 0x07, 0x09, 0x0A, 0x0C, 0x7E}) {
            std::vector<uint8_t> input(9, operation);
            input[0] = setup;
            input.insert(input.end(), cmd0_then_silence.begin(), cmd0_then_silence.end());
            const uint64_t before = stepping_clock_readings();
            fuzz_card_replies(input.data(), input.size());
            EXPECT_LT(stepping_clock_readings() - before, 1000u)
                << "set-up " << int(setup) << ", operation " << int(operation);
        }
    }
}
