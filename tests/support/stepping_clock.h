// Double of the platform clock (platform/clock.h) whose monotonic ticks move on by a fixed step
// at every reading, so that each bounded wait of the card layer ends after a known number of
// polls however fast the host runs and whatever the card answers. Link it in place of
// tavrek_platform's clock. The calendar time is fixed.
#pragma once

#include <cstdint>

#include "platform/clock.h"

// Ticks are milliseconds; every clock_ticks() call advances the clock by `step_ms` (default 1).
void stepping_clock_set_step(int64_t step_ms);

// clock_ticks() calls so far.
uint64_t stepping_clock_readings();
