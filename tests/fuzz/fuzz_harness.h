// One fuzz input run against the module: the input describes a card image, the harness mounts
// it, walks a path, lists every directory, claims an entry and counts free space, and aborts when
// the module writes outside the volume's FAT and data areas.
//
// Input: a path to walk up to the first '\n' (at most 64 bytes), then records of a 32-bit
// little-endian sector number (taken modulo the card's size) and 512 bytes of that sector.
// Sectors no record names read as zeros.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FUZZ_CARD_SECTORS = 1u << 17; // 64 MiB: room for a FAT32 volume

void fuzz_one_image(const uint8_t* data, size_t size);
