#include "tests/support/stepping_clock.h"

namespace {
int64_t now_ms = 1; // above 0, so that a timer never started reads as expired
int64_t step = 1;
uint64_t readings = 0;
} // namespace

void stepping_clock_set_step(int64_t step_ms) {
    step = step_ms;
}

uint64_t stepping_clock_readings() {
    return readings;
}

int64_t clock_ticks() {
    ++readings;
    now_ms += step;
    return now_ms;
}

int64_t clock_ticks_per_second() {
    return 1000;
}

void clock_local_time(LocalTime* now) {
    *now = LocalTime{2024, 1, 1, 0, 0, 0};
}
