// Bit-rate setting kept apart: the kernel's termios2 header clashes with <termios.h>.
#pragma once

#include <cstdint>

// Sets any input and output bit rate on an open serial device. Returns 1 on success.
int32_t serial_set_rate(int32_t fd, uint32_t bit_rate);
