// Small helpers shared by every monitor command.
#pragma once

#include <cstdint>

// Reads one number at *position (decimal, 0x hex, 0b binary, leading-0 octal, optional '-').
// Returns 1 and writes *result when a number was read; 0 otherwise, *result untouched.
int parse_number(char** position, int32_t* result);

// Prints one hex dump line of `count` bytes (at most 16) with `address` in its first column.
void dump_line(const uint8_t* bytes, uint32_t address, uint32_t count);

// Prints "rc=<n> FR_<name>" for a file-system result.
void print_result(unsigned int result);

// Field of `width` bits (0 to 32) starting at bit `position` of a register image sent most
// significant byte first; position 0 is bit 7 of byte 0.
uint32_t get_bits(const uint8_t* image, uint32_t position, uint32_t width);
