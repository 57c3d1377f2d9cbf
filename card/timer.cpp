#include "card/timer.h"

#include "platform/clock.h"

namespace {
int64_t timer_deadline[2] = {0, 0}; // in clock ticks; 0 (long past) counts as expired
}

void timer_start(int slot, uint32_t length_ms) {
    int64_t ticks_per_ms = clock_ticks_per_second() / 1000;
    timer_deadline[slot] = clock_ticks() + ticks_per_ms * static_cast<int64_t>(length_ms);
}

int timer_running(int slot) {
    return clock_ticks() < timer_deadline[slot] ? 1 : 0;
}
