// Card registers as the card presents them: CSD, CID, OCR and SD status, derived from the card
// type and the image size, plus the CRCs of the SPI-mode protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

enum class CardKind : uint8_t { MMC, SD_V1, SD_SC, SD_HC };

struct CardRegisters {
    std::array<uint8_t, 16> csd;
    std::array<uint8_t, 16> cid;
    uint32_t ocr; // the OCR of a card that finished power-up (bit 31 set)
    std::array<uint8_t, 64> sd_status;
    std::array<uint8_t, 8> scr; // SD only
    uint32_t sector_count;      // 512-byte sectors the card presents
};

// CRC7 of command frames and the CSD/CID (polynomial x^7 + x^3 + 1), as the 7 bits in 0..0x7F.
uint8_t crc7(const uint8_t* data, size_t length);

// CRC16-CCITT of data blocks (polynomial x^16 + x^12 + x^5 + 1, initial value 0).
uint16_t crc16(const uint8_t* data, size_t length);

// Reads a register field by the standard's bit numbering: bit 0 is the least significant bit of the
// last byte. `high` and `low` are inclusive.
uint64_t register_field(const uint8_t* reg, size_t size, uint32_t high, uint32_t low);
void register_set_field(uint8_t* reg, size_t size, uint32_t high, uint32_t low, uint64_t value);

// Fills `out` for a card of `kind` over an image of `image_sectors` sectors. Fails with a message
// when no register layout of that type can describe the image; `note` explains a card that presents
// fewer sectors than the image holds (the CSD cannot express the exact size).
bool registers_derive(CardKind kind, uint64_t image_sectors, CardRegisters& out, std::string& error,
                      std::string& note);

// The 64-byte status block of CMD6 (switch function) for `argument`, mode 0 or 1. The card offers
// the default function of each group only: asking for another one gives 0xF for that group,
// a maximum current of 0 and no switch. `v2` selects data structure version 1 (with busy status).
void switch_function_status(bool v2, uint32_t argument, std::array<uint8_t, 64>& out);

const char* card_kind_name(CardKind kind);
