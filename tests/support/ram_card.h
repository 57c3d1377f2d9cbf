// A card double for the layers above the card: the functions of card/card.h served from sectors
// in memory (sparse, unwritten sectors read as zeros) or from an image file. It counts every call
// and sector moved, logs the transfers, can fail chosen transfers and can report the card as not
// initialised or write-protected. No access ever leaves its sectors: such a call is refused with
// DR_ERROR and counted in out_of_range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card/card.h"

enum class CardOp : uint8_t { Read, Write };

// One card_read or card_write call that reached the sectors.
struct CardEvent {
    CardOp op;
    uint32_t sector;
    uint32_t count;
};

struct RamCardCounters {
    uint64_t init_calls;
    uint64_t status_calls;
    uint64_t read_calls;
    uint64_t write_calls;
    uint64_t control_calls;
    uint64_t end_transfer_calls;
    uint64_t sectors_read;    // by successful reads
    uint64_t sectors_written; // by successful writes
    uint64_t failed_calls;    // reads and writes answered with an error
    uint64_t out_of_range;    // reads and writes that named a sector beyond the card
};

// A fresh memory card of `sector_count` zeroed sectors, not yet initialised, every switch off.
void ram_card_reset(uint32_t sector_count);
// A memory card holding a copy of an image file (its size rounded up to whole sectors).
bool ram_card_load_image(const std::string& path);
// Writes the memory card out as an image file.
bool ram_card_save_image(const std::string& path);
// A card whose sectors are the image file itself, read and written in place. A partial last
// sector counts as a sector, as in ram_card_load_image; a failing read of the file is a card
// error.
bool ram_card_use_image(const std::string& path);
// Closes an image opened with ram_card_use_image; the card is then empty.
void ram_card_close();

uint32_t ram_card_sector_count();
// Direct access to the sectors for the test itself: not counted, logged or failed.
bool ram_card_peek(uint32_t sector, uint8_t* out);
bool ram_card_poke(uint32_t sector, const uint8_t* data);

const RamCardCounters& ram_card_counters();
const std::vector<CardEvent>& ram_card_log();
// Clears the counters and the log.
void ram_card_clear_counters();

// Makes the nth read (or write) call from now fail with DR_ERROR; 1 = the next; 0 = never.
void ram_card_fail_read(uint32_t nth);
void ram_card_fail_write(uint32_t nth);
// The next read that touches this sector fails; later ones succeed (a passing error).
void ram_card_fail_sector_read_once(uint32_t sector);
// Drops the passing errors not yet met.
void ram_card_reset_once_failures();
// Every read (or write) that touches this sector fails until the next reset.
void ram_card_fail_sector_read(uint32_t sector);
void ram_card_fail_sector_write(uint32_t sector);
// After `sectors` more sectors were written, every further write fails (a power cut).
void ram_card_cut_power_after(uint64_t sectors);

// What card_status reports: not initialised until card_init (or until set back to true), and
// write-protected. card_init fails (stays not initialised) while init_fails is set.
void ram_card_set_initialised(bool initialised);
void ram_card_set_init_fails(bool fails);
void ram_card_set_write_protected(bool write_protected);

// Answers of card_control.
void ram_card_set_erase_block(uint32_t sectors);
void ram_card_set_card_type(CardTypeFlags type);
void ram_card_set_sync_fails(bool fails);
// The bytes a register read (DC_READ_CSD, _CID, _OCR or _SD_STATUS) copies out: `size` of them,
// the register's length. nullptr makes that read fail with DR_ERROR. Until set after a reset, the
// registers are not modelled and their reads answer DR_BAD_PARAMETER.
void ram_card_set_register(DiskControlCode code, const uint8_t* bytes, size_t size);
