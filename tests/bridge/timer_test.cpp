/*
 * Checks the timer slots against the steady clock. The slots keep their state between tests, so
 * the never-started test has to run first, as it does in gtest's default order.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "card/timer.h"

TEST(Timer, NeverStartedSlotsAreExpired) {
    EXPECT_EQ(timer_running(TIMER_OPERATION), 0);
    EXPECT_EQ(timer_running(TIMER_READY), 0);
}

TEST(Timer, RunsForItsLengthAndLeavesTheOtherSlotAlone) {
    timer_start(TIMER_OPERATION, 0);
    // Read before the timer starts, so the measured span covers its whole length.
    auto start = std::chrono::steady_clock::now();
    timer_start(TIMER_READY, 200);
    EXPECT_EQ(timer_running(TIMER_OPERATION), 0) << "0 ms expires at once";
    EXPECT_EQ(timer_running(TIMER_READY), 1);
    while (timer_running(TIMER_READY) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // One millisecond of slack for rounding to whole milliseconds.
    EXPECT_GE(ms, 199);
    EXPECT_EQ(timer_running(TIMER_OPERATION), 0);
}

TEST(Timer, RestartReplacesTheDeadline) {
    timer_start(TIMER_OPERATION, 60000);
    EXPECT_EQ(timer_running(TIMER_OPERATION), 1);
    // A restart must also be able to shorten a running time.
    timer_start(TIMER_OPERATION, 0);
    EXPECT_EQ(timer_running(TIMER_OPERATION), 0);
    timer_start(TIMER_OPERATION, 0xFFFFFFFFu); // the longest length must not wrap into the past
    EXPECT_EQ(timer_running(TIMER_OPERATION), 1);
}
