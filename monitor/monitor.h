// The test monitor's state and command handlers. Everything here lives for the whole process.
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t LINE_SIZE = 120;
constexpr uint32_t WORK_SIZE = 4096;

using LineBuffer = std::array<char, LINE_SIZE>;
using WorkBuffer = std::array<uint8_t, WORK_SIZE>;

extern uint32_t port_number;
extern uint32_t bit_rate;
extern LineBuffer line_buffer;
extern WorkBuffer work_buffer;
extern uint32_t next_dump_sector;

int monitor_main(int argc, char** argv);
int parse_options(int argc, char** argv);

// Reads one line of standard input into line_buffer (at most 119 characters; the rest of a
// longer line is dropped, a trailing CR stripped). Returns 0 at the end of input.
int read_line();

// Runs one command line held in line_buffer.
void dispatch();

// Command handlers; `args` points into line_buffer just behind the two command letters.
// Prints the 512 bytes of work_buffer from offset (at most 3584) as 32 dump lines.
void dump_work_buffer(uint32_t offset);

void command_bd(char* args);
void command_be(char* args);
void command_bf(char* args);
void command_br(char* args);
void command_bw(char* args);
void command_dd(char* args);
void command_di(char* args);
void command_ds(char* args);

// The register part of ds: CSD, CID, OCR and SD status, each left out when it cannot be read.
void report_registers();
