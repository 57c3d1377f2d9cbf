/*
 * Returns one stored time until a test sets another.
 */
#include "tests/filesystem/fake_clock.h"

namespace {
LocalTime fake_now{2024, 1, 1, 0, 0, 0};
}

void fake_clock_set(const LocalTime& now) {
    fake_now = now;
}

void clock_local_time(LocalTime* now) {
    *now = fake_now;
}
