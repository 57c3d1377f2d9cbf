// Card layer: the SD/MMC card behind the SPI bridge, offered as drive 0 of 512-byte sectors.
#pragma once

#include <cstdint>

// Drive status flags, returned by card_init and card_status.
using DiskStatus = uint8_t;
constexpr DiskStatus ST_NOT_INITIALISED = 0x01;
constexpr DiskStatus ST_WRITE_PROTECTED = 0x04;

// Result of card_read, card_write and card_control.
using DiskResult = unsigned int;
constexpr DiskResult DR_OK = 0;
constexpr DiskResult DR_ERROR = 1;
constexpr DiskResult DR_WRITE_PROTECTED = 2;
constexpr DiskResult DR_NOT_READY = 3;
constexpr DiskResult DR_BAD_PARAMETER = 4;

// What card_init found.
using CardTypeFlags = uint8_t;
constexpr CardTypeFlags CARD_MMC = 0x01;
constexpr CardTypeFlags CARD_SD = 0x02;
constexpr CardTypeFlags CARD_BLOCK_ADDR = 0x04;

// Control codes served by card_control, with the buffer each one fills.
using DiskControlCode = uint8_t;
constexpr DiskControlCode DC_SYNC = 0;            // none
constexpr DiskControlCode DC_SECTOR_COUNT = 1;    // uint32_t
constexpr DiskControlCode DC_SECTOR_SIZE = 2;     // uint16_t
constexpr DiskControlCode DC_ERASE_BLOCK = 3;     // uint32_t, in sectors
constexpr DiskControlCode DC_CARD_TYPE = 10;      // uint8_t
constexpr DiskControlCode DC_READ_CSD = 11;       // 16 bytes
constexpr DiskControlCode DC_READ_CID = 12;       // 16 bytes
constexpr DiskControlCode DC_READ_OCR = 13;       // 4 bytes
constexpr DiskControlCode DC_READ_SD_STATUS = 14; // 64 bytes

// Data tokens of the card protocol.
constexpr uint8_t TOKEN_DATA_START = 0xFE;  // starts a block read, or written with CMD24
constexpr uint8_t TOKEN_MULTI_WRITE = 0xFC; // starts each block written with CMD25
constexpr uint8_t TOKEN_STOP = 0xFD;        // ends a CMD25 transfer

constexpr uint32_t SECTOR_SIZE = 512;

// Opens the serial port `port_number` at `bit_rate` and shakes hands with the bridge. 1 on
// success; 0 (port closed again and the drive status set to ST_NOT_INITIALISED) on failure.
int bridge_open(uint32_t port_number, uint32_t bit_rate);

DiskStatus card_init(uint8_t drive);
DiskStatus card_status(uint8_t drive);
DiskResult card_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint8_t count);
DiskResult card_write(uint8_t drive, const uint8_t* data, uint32_t sector, uint8_t count);
DiskResult card_control(uint8_t drive, DiskControlCode code, void* buffer);

// Ends the multi-block transfer that the last card_read or card_write left open for a call that
// continues it, if there is one; nothing is sent when none is open. The monitor calls it before
// every prompt, so that the card is never left mid-transfer while the operator types. DR_OK
// when nothing was open or the transfer ended cleanly.
DiskResult card_end_transfer(uint8_t drive);

// Writes one line for the operator on why the last bridge_open failed: the device it tried
// ("TAVREK_COM1=/dev/pts/3", "/dev/ttyS0", "\\.\COM1") and the reason ("port in use", the
// system's error text, "no answer to the handshake" or "wrong answer: 01 00").
void bridge_failure_text(char* text, uint32_t size);
