#include "platform/clock.h"

#include <windows.h>

int64_t clock_ticks() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}

// Read on every call, as a timer start asks for it; the counter's rate never changes while running.
int64_t clock_ticks_per_second() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

void clock_local_time(LocalTime* now) {
    SYSTEMTIME parts;
    GetLocalTime(&parts);
    now->year = parts.wYear;
    now->month = static_cast<uint8_t>(parts.wMonth);
    now->day = static_cast<uint8_t>(parts.wDay);
    now->hour = static_cast<uint8_t>(parts.wHour);
    now->minute = static_cast<uint8_t>(parts.wMinute);
    now->second = static_cast<uint8_t>(parts.wSecond);
}
