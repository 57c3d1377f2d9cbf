// The test monitor's state and command handlers. Everything here lives for the whole process.
#pragma once

#include <array>
#include <cstdint>

#include "filesystem/ombrel.h"
#include "monitor/bit_rate.h"
#include "monitor/console.h"

constexpr uint32_t WORK_SIZE = 4096;

using WorkBuffer = std::array<uint8_t, WORK_SIZE>;

extern uint32_t port_number;
extern uint32_t bit_rate;
extern uint8_t check_exit; // --check: exit status 3 at the end of input after a failure
extern WorkBuffer work_buffer;
extern uint32_t next_dump_sector;

// State of the file commands.
extern Volume drive0_volume;
extern FileObject work_file;   // the file of fo, fc, fd, fe, fr, fw; fx's source
extern FileObject copy_target; // fx's destination
extern FileInfo entry_info;    // the item dir_read fills for fl and fs
extern uint16_t tree_files;
extern uint16_t tree_folders;
extern uint64_t tree_bytes; // 64 bits: a tree can hold more than 4 GiB of files

int monitor_main(int argc, char** argv);
// Reads -pb<n>:<bps> into port_number and bit_rate, and the switches --echo and --check.
// Returns 1 when every argument is valid, 0 otherwise.
int parse_options(int argc, char** argv);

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

void command_fa(char* args);
void command_fc(char* args);
void command_fd(char* args);
void command_fe(char* args);
void command_fi(char* args);
void command_fk(char* args);
void command_fl(char* args);
void command_fm(char* args);
void command_fn(char* args);
void command_fo(char* args);
void command_fr(char* args);
void command_fs(char* args);
void command_fu(char* args);
void command_fw(char* args);
void command_fx(char* args);

// Counts the files, folders and bytes below `path` into tree_files, tree_folders and tree_bytes.
// The path is extended in place by "/" and each folder's name; `room` is the size of the space
// it lives in, NUL included. A folder whose path would not fit ends the walk (FR_INVALID_NAME);
// an interrupt ends it early with FR_OK (the caller asks terminal_interrupted).
FsResult scan_tree(char* path, uint32_t room);

// The register part of ds: CSD, CID, OCR and SD status, each left out when it cannot be read.
void report_registers();
