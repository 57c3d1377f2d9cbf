// Replays the seeds and crash reproducers of fuzz_monitor in the ordinary test build.
#include "tests/fuzz/corpus_replay.h"
#include "tests/fuzz/monitor_harness.h"

TEST(MonitorCorpus, EverySeedRunsClean) {
    EXPECT_GE(replay_corpus(TAVREK_FUZZ_CORPUS, fuzz_monitor_lines), 3);
}
