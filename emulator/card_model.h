// An SD or MMC card in SPI mode, seen byte by byte: every byte the bridge clocks in (MOSI) gives
// the byte the card drives at the same time (MISO).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image.h"
#include "notes.h"
#include "registers.h"

// Delays of the card, in bytes clocked (8 clocks each) and milliseconds of wall time.
struct CardTiming {
    uint32_t response_delay = 1; // NCR: 0xFF bytes before a command response (1 to 8)
    uint32_t access_bytes = 1;   // NAC: 0xFF bytes before a data token (at least 1)
    uint32_t access_ms = 0;      // further wait before the data token of a sector read
    uint32_t busy_bytes = 4;     // busy (0x00) bytes after a written block, a stop token, CMD12
    uint32_t init_attempts = 3;  // ACMD41 or CMD1 attempts until the card leaves idle
    uint32_t init_ms = 0;        // and the least time since the first attempt
};

// Card faults of --fault.
struct CardFaults {
    std::set<uint32_t> read_error;   // error token in place of the start token for these sectors
    std::set<uint32_t> no_token;     // no token at all for these sectors
    std::set<uint32_t> write_refuse; // data response 0x0D for blocks written to these sectors
    std::set<uint32_t> reject_cmd;   // command indices answered as illegal
    uint32_t busy_ms = 0;            // extra busy time after each written block and stop token
    bool init_never = false;
    int64_t vanish_after_commands = -1; // -1: never
    int64_t vanish_after_writes = -1;
};

struct CardConfig {
    CardKind kind = CardKind::SD_HC;
    CardTiming timing;
    CardFaults faults;
    bool ocr_given = false; // the OCR was given verbatim: only bit 31 follows the power-up state
    bool trace = false;     // note every command and its response
};

enum class Transfer : uint8_t {
    NONE,
    READ_REGISTER, // a register block waits for its access delay
    READ_SINGLE,
    READ_MULTI,
    READ_HALTED, // a multi-block read that stopped on an error and waits for CMD12
    WRITE_SINGLE,
    WRITE_MULTI,
};

struct Card {
    CardConfig config;
    CardRegisters regs;
    Image* image = nullptr;

    uint64_t now_us = 0;
    bool selected = false;
    bool spi_mode = false; // false: native mode after power-up, silent on the SPI data line
    uint32_t powerup_clocks = 0;
    bool idle = true;
    bool app_command = false;   // the last command was CMD55
    bool crc_on = false;        // CMD59: CRC7 of every command and CRC16 of written blocks
    bool cmd8_accepted = false; // since the last CMD0: the host announced SD version 2
    bool init_started = false;
    bool init_refused =
        false; // the first ACMD41 (or CMD1) lacked what this card needs to leave idle
    uint32_t init_count = 0;
    uint64_t init_start_us = 0;
    bool vanished = false;
    bool vanish_after_response = false;
    bool card_detect_pullup = true; // ACMD42: the pull-up on DAT3, connected after power-up

    std::array<uint8_t, 6> frame = {};
    uint32_t frame_length = 0;
    uint8_t r1_extra = 0; // R1 bits the next response carries besides its own (erase reset)

    std::deque<uint8_t> response; // a command response; dropped when the card is deselected
    std::deque<uint8_t> block;    // a data block on its way out
    uint32_t block_left = 0;      // bytes of a sector block still to go (counts whole sectors)

    Transfer transfer = Transfer::NONE;
    uint32_t block_length = 512; // CMD16; below 512 only for reads of byte-addressed SD cards
    uint64_t read_offset = 0;    // byte offset in the image of the next block a read sends
    uint32_t next_sector = 0;    // sector the next written block goes to
    uint32_t gap_bytes = 0;
    uint64_t gap_until_us = 0;
    std::vector<uint8_t> register_block;

    bool write_in_block = false;
    uint32_t write_count = 0;
    std::array<uint8_t, 514> write_buffer = {}; // 512 data bytes and the CRC
    uint32_t well_written = 0;                  // blocks the last write command stored (ACMD22)

    bool erase_start_set = false; // CMD32 (SD) or CMD35 (MMC) seen
    bool erase_end_set = false;   // CMD33 (SD) or CMD36 (MMC) seen after it
    uint32_t erase_start = 0;     // first and last sector of the selection
    uint32_t erase_end = 0;

    uint8_t status = 0; // R2 second byte: error bits reported, then cleared, by CMD13 and ACMD13

    bool busy = false;
    uint32_t busy_bytes = 0;
    uint64_t busy_until_us = 0;

    std::string last_name;    // the last command as decoded ("CMD17", "ACMD41")
    uint16_t last_r1 = 0x100; // first byte of the last response queued; 0x100: none
    uint64_t commands_seen = 0;
    uint64_t sectors_read = 0;
    uint64_t sectors_written = 0;
    uint64_t sectors_erased = 0;
    uint32_t pre_erase_count = 0;
    std::map<std::string, uint64_t> command_counts;
    std::vector<Note> notes; // diagnostics for standard error, drained by the caller
};

// A powered-up card in native mode over `image`, which must outlive it.
void card_power_on(Card& card, const CardConfig& config, const CardRegisters& regs, Image* image);

// Chip select: true is active (the control port's bit 4 clear).
void card_set_selected(Card& card, bool selected);

// Clocks one byte: `mosi` goes to the card, the result is what the card drove meanwhile (0xFF
// while deselected). `now_us` is a monotonic time in microseconds.
uint8_t card_clock(Card& card, uint8_t mosi, uint64_t now_us);
