// Offsets and signatures of the boot sector and FSInfo records that more than one part of the
// module reads or writes.
#pragma once

#include <cstdint>

#include "filesystem/bytes.h"

// Every boot record (and the FSInfo sector) ends in this signature.
constexpr uint32_t SIGNATURE_OFFSET = 510;
constexpr uint16_t BOOT_SIGNATURE = 0xAA55;

// FAT32 FSInfo record.
constexpr uint32_t FSINFO_LEAD_SIGNATURE = 0x41615252;   // "RRaA"
constexpr uint32_t FSINFO_STRUCT_SIGNATURE = 0x61417272; // "rrAa"
constexpr uint32_t FSINFO_STRUCT = 484;
constexpr uint32_t FSINFO_FREE_COUNT = 488;
constexpr uint32_t FSINFO_NEXT_FREE = 492;

// Writes the fields of an FSInfo record into `sector`; the other bytes are left as they are.
inline void fsinfo_store(uint8_t* sector, uint32_t free_count, uint32_t next_free) {
    store32(sector, FSINFO_LEAD_SIGNATURE);
    store32(sector + FSINFO_STRUCT, FSINFO_STRUCT_SIGNATURE);
    store32(sector + FSINFO_FREE_COUNT, free_count);
    store32(sector + FSINFO_NEXT_FREE, next_free);
    store16(sector + SIGNATURE_OFFSET, BOOT_SIGNATURE);
}
