// Replays the seeds and crash reproducers of fuzz_card_replies in the ordinary test build.
#include "tests/fuzz/card_replies_harness.h"
#include "tests/fuzz/corpus_replay.h"

TEST(CardRepliesCorpus, EverySeedRunsClean) {
    EXPECT_GE(replay_corpus(TAVREK_FUZZ_CORPUS, fuzz_card_replies), 3);
}
