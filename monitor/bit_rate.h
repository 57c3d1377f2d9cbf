// The bridge's bit rate when -pb names none: the one home of that number, for the monitor, its
// help text and the benchmarks.
#pragma once

#include <cstdint>

constexpr uint32_t DEFAULT_BIT_RATE = 312500;
