// Small helpers shared by every monitor command.
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t LINE_SIZE = 120;

using LineBuffer = std::array<char, LINE_SIZE>;

// The current input line, NUL-terminated, without its newline.
extern LineBuffer line_buffer;

// Options of scripted runs. echo_input: each line read is written after its prompt (--echo).
extern uint8_t echo_input;
// Set once a command reported a failure: an rc line other than rc=0, a result other than FR_OK,
// a short fr or fw (read by --check).
extern uint8_t command_failed;

// Reads one line of standard input into line_buffer (at most 119 characters; the rest of a
// longer line is dropped, a trailing CR stripped). Returns 0 at the end of input.
int read_line();

// Whether a read_line has met the end of input with no line left, so that no prompt is due.
int input_exhausted();

// Reads one number at *position (decimal, 0x hex, 0b binary, leading-0 octal, optional '-').
// Returns 1 and writes *result when a number was read; 0 otherwise, *result untouched.
int parse_number(char** position, int32_t* result);

// Prints one hex dump line of `count` bytes (at most 16) with `address` in its first column.
void dump_line(const uint8_t* bytes, uint32_t address, uint32_t count);

// Whether the operator interrupted the running command (Ctrl-C). Long commands look between
// pieces and stop there; an interrupted command counts as a failure for --check.
int interrupt_requested();

// The line of a command stopped by an interrupt: "Interrupted." or, for a transfer,
// "Interrupted after <done> bytes.".
void print_interrupted();
void print_interrupted_transfer(uint32_t done);

// Prints "rc=<n> FR_<name>" for a file-system result.
void print_result(unsigned int result);

// Field of `width` bits (0 to 32) starting at bit `position` of a register image sent most
// significant byte first; position 0 is bit 7 of byte 0.
uint32_t get_bits(const uint8_t* image, uint32_t position, uint32_t width);
