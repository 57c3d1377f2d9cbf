// Replays every seed and crash reproducer kept in tests/fuzz/corpus/fuzz_mount through the fuzz
// harness, so the ordinary (sanitised) test build checks them too.
#include "tests/fuzz/corpus_replay.h"
#include "tests/fuzz/fuzz_harness.h"

TEST(FuzzCorpus, EverySeedRunsClean) {
    EXPECT_GE(replay_corpus(TAVREK_FUZZ_CORPUS, fuzz_one_image), 3);
}
