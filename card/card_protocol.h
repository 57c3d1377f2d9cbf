// Internal operations of the card layer: command exchange, data blocks and register arithmetic.
#pragma once

#include <cstdint>

#include "card/card.h"

// Command codes: 0x40 + the command index is the frame's first byte; bit 7 marks an application
// command, which goes out behind CMD55.
constexpr uint8_t CMD0 = 0x40;   // go to idle state
constexpr uint8_t CMD1 = 0x41;   // MMC initialisation
constexpr uint8_t CMD8 = 0x48;   // interface condition
constexpr uint8_t CMD9 = 0x49;   // read CSD
constexpr uint8_t CMD10 = 0x4A;  // read CID
constexpr uint8_t CMD12 = 0x4C;  // stop transmission
constexpr uint8_t CMD13 = 0x4D;  // send status: any answer shows a card that takes commands
constexpr uint8_t CMD16 = 0x50;  // set block length
constexpr uint8_t CMD17 = 0x51;  // read one block
constexpr uint8_t CMD18 = 0x52;  // read several blocks
constexpr uint8_t CMD24 = 0x58;  // write one block
constexpr uint8_t CMD25 = 0x59;  // write several blocks
constexpr uint8_t CMD55 = 0x77;  // application command follows
constexpr uint8_t CMD58 = 0x7A;  // read OCR
constexpr uint8_t ACMD13 = 0xCD; // SD status
constexpr uint8_t ACMD23 = 0xD7; // pre-erase block count
constexpr uint8_t ACMD41 = 0xE9; // SD initialisation

constexpr uint8_t APP_COMMAND = 0x80;

// Time limits of the protocol's waits, in milliseconds.
constexpr uint32_t INIT_WINDOW_MS = 1000; // the whole initialisation after CMD0
constexpr uint32_t READY_WAIT_MS = 500;   // card busy before a command or a written block
constexpr uint32_t TOKEN_WAIT_MS = 100;   // start token of a data block

constexpr uint32_t CSD_SIZE = 16;
constexpr uint32_t CID_SIZE = 16;
constexpr uint32_t OCR_SIZE = 4;
constexpr uint32_t SD_STATUS_SIZE = 64;

// Sends one command (CMD55 first for an application command) and returns its R1 response;
// 0xFF when the card stayed busy. The card is left selected. The response is polled with
// read-backs that reach one byte past where the last response came.
uint8_t card_command(uint8_t code, uint32_t argument);

// The same, clocking `ahead` bytes past where the response is expected, for the step that reads
// next (R7, OCR, a data token); they wait in the stream.
uint8_t card_command_ahead(uint8_t code, uint32_t argument, uint32_t ahead);

// The same, and writes read-backs of the `follow_count` sizes at `follow` right behind the
// response's, before any reply is read: the data phase of a read command.
uint8_t card_command_then(uint8_t code, uint32_t argument, uint32_t ahead, const uint32_t* follow,
                          uint32_t follow_count);

// A command that goes out ahead of another in the same trip (card_command_behind). It must be one
// whose answer is R1 alone and after which the card is not busy (CMD0, CMD55, ACMD23), so that
// the next frame may follow at once. An answer that is not examined (ACMD23's: a refusal only
// costs the card its pre-erase) is read away unseen.
struct CardLead {
    uint8_t code;
    uint32_t argument;
    bool examined;
};

// `leads` and then `code`, all in one trip: ten bytes are clocked behind each lead for its answer
// (the longest response delay), and every answer comes back together. *lead_response is the R1
// of the first examined lead (0xFF when none came); when an examined lead's R1 is above R1_IDLE,
// that is the result, and `code`'s answer is read away behind the next command's. Otherwise the
// result is `code`'s R1, with `ahead` bytes clocked past it as for card_command_ahead.
uint8_t card_command_behind(const CardLead* leads, uint32_t lead_count, uint8_t code,
                            uint32_t argument, uint32_t ahead, uint8_t* lead_response);

// The same with one exchange for each response poll and nothing clocked ahead.
uint8_t card_command_polled(uint8_t code, uint32_t argument);

// Takes the next byte clocked ahead, when there is one, and notes whether the card is idle.
void card_note_idle();

// Looks through the bytes clocked ahead for the 0xFF that ends a busy time, noting the card idle
// when it is there; returns the busy bytes before it.
uint32_t card_note_ready_in_stream();

// Clocks the card until it releases the data line (0xFF) or 500 ms pass; returns the last byte.
uint8_t card_wait_ready();

// Releases chip select and clocks one more byte so that the card lets go of the data line.
void card_deselect();

// Receives one data block of `length` bytes (512, 64 or 16) from the stream. Returns 1 when the
// start token, the whole block and its CRC bytes arrived and the CRC matches; only then is
// `buffer` written. `after` bytes past the CRC are wanted by the caller: a token later than the
// read-backs expected brings them in the same read-back as the rest of the block.
int card_receive_data(uint8_t* buffer, uint32_t length, uint32_t after);

// Sends the 512 bytes at `data` behind `token`, or the stop token alone (data unused).
// Returns 1 when the card was ready and, for a block, accepted it.
int card_transmit_data(const uint8_t* data, uint8_t token);

// Ends the multi-block transfer that card_read or card_write left open, if any: a write with its
// stop token, a read with CMD12, then the deselect. Every other use of the card calls it first.
// 1 when nothing was open or the card took the stop; 0 when it could not be stopped.
int card_transfer_end();

// Sectors on the card from its CSD, either structure version.
uint32_t csd_sector_count(const uint8_t* csd);

// Erase block in sectors from the CSD of a byte-addressed SD card or an MMC card.
uint32_t csd_erase_block(const uint8_t* csd, CardTypeFlags type);

// Erase block in sectors from the AU_SIZE field of the SD status (byte 10, high nibble).
uint32_t sd_status_erase_block(uint8_t status_byte_10);
