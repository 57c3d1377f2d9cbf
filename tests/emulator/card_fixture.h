// A card over a temporary image, driven byte by byte as a bridge would, with a fake clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/card_model.h"
#include "emulator/image.h"
#include "emulator/registers.h"

struct CardBench {
    std::string path;
    Image image;
    Card card;
    uint64_t now_us = 1000;
};

// Creates an image of `sectors` zero sectors and powers a card of `config.kind` on over it (a
// fresh card, whatever the bench held before).
void bench_start(CardBench& bench, const CardConfig& config, uint64_t sectors = 4096);
// Removes the image; the bench can be started again.
void bench_stop(CardBench& bench);

uint8_t bench_clock(CardBench& bench, uint8_t mosi = 0xFF);
void bench_deselected_clocks(CardBench& bench, int bytes);
void bench_select(CardBench& bench, bool selected);

// Sends a command frame; `crc` is the last byte (0x00 is what the host sends for most commands).
void bench_frame(CardBench& bench, uint8_t index, uint32_t argument, uint8_t crc = 0x00);
// Sends a frame with the correct CRC7 in its last byte.
void bench_frame_crc(CardBench& bench, uint8_t index, uint32_t argument);
// Polls up to 10 bytes for a response byte (bit 7 clear); 0xFF when none came.
uint8_t bench_response(CardBench& bench);
// Frame and response in one.
uint8_t bench_command(CardBench& bench, uint8_t index, uint32_t argument, uint8_t crc = 0x00);
uint8_t bench_app_command(CardBench& bench, uint8_t index, uint32_t argument);

// Power-up clocks, CMD0, then the card's own initialisation (CMD8/ACMD41 or CMD1 and CMD16).
// Returns false when the card did not leave idle within `attempts`.
bool bench_initialise(CardBench& bench, int attempts = 50);

// Polls for a data token within `limit` bytes; returns the token or 0xFF.
uint8_t bench_token(CardBench& bench, int limit = 64);
std::vector<uint8_t> bench_bytes(CardBench& bench, size_t count);

// Reads a data block after a read command: the token, the data and the CRC16 that follows it
// (checked).
std::vector<uint8_t> bench_read_block(CardBench& bench, size_t length);

// Writes one data block (token, 512 bytes, two CRC bytes) and returns the data response.
uint8_t bench_write_block(CardBench& bench, uint8_t token, const std::vector<uint8_t>& data);
// The same with `crc` in place of the FF FF a host sends while CRCs are off.
uint8_t bench_write_block_crc(CardBench& bench, uint8_t token, const std::vector<uint8_t>& data,
                              uint16_t crc);
// Clocks until the card stops signalling busy; returns how many busy bytes it took (limit: -1).
int bench_busy_bytes(CardBench& bench, int limit = 10000);

std::vector<uint8_t> bench_image_sector(const CardBench& bench, uint32_t sector);
void bench_fill_sector(CardBench& bench, uint32_t sector, uint8_t seed);
std::vector<uint8_t> pattern(uint8_t seed);
