// Two one-shot interval timers for the card protocol's bounded waits.
#pragma once

#include <cstdint>

constexpr int TIMER_OPERATION = 0; // initialisation window, data token wait
constexpr int TIMER_READY = 1;     // ready-wait before commands and written blocks

void timer_start(int slot, uint32_t length_ms);

// 1 while the slot's deadline lies ahead, 0 once it is reached; a slot never started is expired.
int timer_running(int slot);
