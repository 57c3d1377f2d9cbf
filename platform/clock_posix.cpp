/*
 * Provides the host clocks through POSIX calls, counting ticks as nanoseconds of the monotonic
 * clock.
 */
#include "platform/clock.h"

#include <ctime>

int64_t clock_ticks() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widening the seconds first keeps the product in 64 bits even where time_t is narrower.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t clock_ticks_per_second() {
    return 1000000000;
}

void clock_local_time(LocalTime* now) {
    time_t seconds = time(nullptr);
    tm parts{};
    if (localtime_r(&seconds, &parts) == nullptr) {
        // No usable calendar: report the epoch of the FAT date range rather than garbage.
        *now = LocalTime{1980, 1, 1, 0, 0, 0};
        return;
    }
    // tm counts years from 1900 and months from 0: 126 and 0 become 2026 and 1.
    now->year = static_cast<uint16_t>(parts.tm_year + 1900);
    now->month = static_cast<uint8_t>(parts.tm_mon + 1);
    now->day = static_cast<uint8_t>(parts.tm_mday);
    now->hour = static_cast<uint8_t>(parts.tm_hour);
    now->minute = static_cast<uint8_t>(parts.tm_min);
    now->second = static_cast<uint8_t>(parts.tm_sec);
}
