// Shared by the parts of the card model: the byte clock (card_model.cpp), command decoding
// (card_commands.cpp), registers (card_registers.cpp), data transfer (card_transfer.cpp) and erase
// (card_erase.cpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "card_model.h"

// R1 response bits.
constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ERASE_RESET = 0x02; // an erase selection was cleared by another command
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t R1_CRC_ERROR = 0x08;
constexpr uint8_t R1_ERASE_SEQUENCE = 0x10;  // an erase command out of its order
constexpr uint8_t R1_ADDRESS_ERROR = 0x20;   // address not aligned to the block length
constexpr uint8_t R1_PARAMETER_ERROR = 0x40; // argument (address, block length) out of range

// Second byte of R2 (CMD13, ACMD13): the causes of an earlier failure.
constexpr uint8_t STATUS_ERROR = 0x04;        // general error, e.g. a refused write
constexpr uint8_t STATUS_CC_ERROR = 0x08;     // the card's controller failed (the image did)
constexpr uint8_t STATUS_ECC_FAILED = 0x10;   // data could not be read back
constexpr uint8_t STATUS_ERASE_PARAM = 0x40;  // an invalid erase selection
constexpr uint8_t STATUS_OUT_OF_RANGE = 0x80; // a transfer ran past the end of the card

// A decoded command frame.
struct CardCommand {
    uint32_t index = 0;
    uint32_t argument = 0;
    bool app = false; // an application command: CMD55 came first and the index has one
    std::string name; // "CMD17", "ACMD41"
};

bool card_is_sd(const Card& card);
bool card_byte_addressed(const Card& card);
void card_note(Card& card, const char* kind, const std::string& text);
std::string card_hex8(uint32_t value);

// The R1 of a card without errors: the idle bit while the card is initialising.
uint8_t card_r1(const Card& card);
// Queues a response after the card's NCR delay; the first byte is R1 (plus `r1_extra`).
void card_respond(Card& card, std::initializer_list<uint8_t> bytes);
void card_respond_illegal(Card& card);

// Busy (data line low) for at least the configured busy bytes and `us` microseconds.
void card_start_busy(Card& card, uint64_t us);
// The access delay before a data token: the configured bytes and `ms` milliseconds.
void card_start_gap(Card& card, uint32_t ms);
// Sends `length` bytes as a data block (token, data, CRC16) after the access delay.
void card_start_register_read(Card& card, const uint8_t* data, size_t length);
void card_abort_transfer(Card& card);
void card_reset_to_idle(Card& card);

// Carries out the complete command frame in `card.frame` (card_commands.cpp).
void card_execute(Card& card);

// Register and status commands (card_registers.cpp): CMD6, CMD9, CMD10, CMD13, ACMD13, ACMD51.
bool register_command(Card& card, const CardCommand& command);

// Data transfer (card_transfer.cpp): the commands that start or shape one, the next block of a
// read, and the bytes of a write.
bool transfer_command(Card& card, const CardCommand& command);
void transfer_stop(Card& card); // CMD12 during a multi-block read
void transfer_produce_block(Card& card);
void transfer_take_write_byte(Card& card, uint8_t mosi);

// Erase (card_erase.cpp): CMD32/CMD33 on SD, CMD35/CMD36 on MMC, CMD38 on both.
bool erase_command(Card& card, const CardCommand& command);
bool erase_is_sequence_command(const Card& card, const CardCommand& command);
