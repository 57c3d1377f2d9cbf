// One fuzz input run against the module: the input describes a card image, the harness mounts
// it, walks a path, lists every directory, claims an entry, then opens, reads, writes, seeks,
// stretches and closes files (the first one listed, the input's path, a new one), makes, renames,
// re-attributes and removes objects, and counts free space. It aborts when the module writes
// outside the volume's FATs, FSInfo record and data area, moves more bytes than asked, lets a
// directory move into its own subtree, or reads a new file back wrong.
//
// Input: a path to walk up to the first '\n' (at most 64 bytes), then records of a 32-bit
// little-endian sector number (taken modulo the card's size) and 512 bytes of that sector.
// Sectors no record names read as zeros.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FUZZ_CARD_SECTORS = 1u << 17; // 64 MiB: room for a FAT32 volume

void fuzz_one_image(const uint8_t* data, size_t size);
