// Host clocks: a monotonic tick counter for time-outs and the local calendar time for timestamps.
#pragma once

#include <cstdint>

// Ticks of a monotonic clock; never goes backwards, unaffected by changes of the calendar time.
int64_t clock_ticks();

// Ticks per second of clock_ticks().
int64_t clock_ticks_per_second();

struct LocalTime {
    uint16_t year;  // e.g. 2026
    uint8_t month;  // 1 to 12
    uint8_t day;    // 1 to 31
    uint8_t hour;   // 0 to 23
    uint8_t minute; // 0 to 59
    uint8_t second; // 0 to 60 (60 only in a leap second)
};

void clock_local_time(LocalTime* now);
