// The on-disk layout the module reads and writes: offsets, signatures, codes and the cluster
// counts that decide the FAT type. Every part of the module takes them from here, so that a rule
// of the format has one home.
#pragma once

#include <cstdint>

#include "filesystem/bytes.h"
#include "filesystem/ombrel.h"

// Every boot record (and the FSInfo sector and the partition table) ends in this signature.
constexpr uint32_t SIGNATURE_OFFSET = 510;
constexpr uint16_t BOOT_SIGNATURE = 0xAA55;

// Boot record (BPB) fields shared by all FAT types.
constexpr uint32_t BS_JUMP = 0; // 3 bytes
constexpr uint32_t BPB_BYTES_PER_SECTOR = 11;
constexpr uint32_t BPB_SECTORS_PER_CLUSTER = 13;
constexpr uint32_t BPB_RESERVED_SECTORS = 14;
constexpr uint32_t BPB_FAT_COUNT = 16;
constexpr uint32_t BPB_ROOT_ENTRIES = 17;
constexpr uint32_t BPB_TOTAL_SECTORS16 = 19;
constexpr uint32_t BPB_MEDIA = 21;
constexpr uint32_t BPB_FAT_SECTORS16 = 22;
constexpr uint32_t BPB_SECTORS_PER_TRACK = 24;
constexpr uint32_t BPB_HEADS = 26;
constexpr uint32_t BPB_HIDDEN_SECTORS = 28;
constexpr uint32_t BPB_TOTAL_SECTORS32 = 32;
// FAT32 only.
constexpr uint32_t BPB_FAT_SECTORS32 = 36;
constexpr uint32_t BPB_EXT_FLAGS = 40;
constexpr uint32_t BPB_ROOT_CLUSTER = 44;
constexpr uint32_t BPB_FSINFO_SECTOR = 48;
constexpr uint32_t BPB_BACKUP_BOOT_SECTOR = 50;
constexpr uint8_t EXT_FLAGS_NO_MIRROR = 0x80; // only one FAT is active

// The extended boot record follows the BPB: at BS_TAIL16 on FAT12/16, at BS_TAIL32 on FAT32.
// Its fields are relative to that start.
constexpr uint32_t BS_TAIL16 = 36;
constexpr uint32_t BS_TAIL32 = 64;
constexpr uint32_t BS_DRIVE_NUMBER = 0;
constexpr uint32_t BS_EXTENDED_SIGNATURE = 2;
constexpr uint32_t BS_VOLUME_SERIAL = 3; // 4 bytes
constexpr uint32_t BS_VOLUME_LABEL = 7;  // 11 bytes, followed by the type text
constexpr uint32_t BS_TYPE_TEXT = 18;    // 8 bytes, "FAT12   " and so on; informative only
constexpr uint8_t EXTENDED_BOOT_SIGNATURE = 0x29;

// Partition table of a master boot record: four 16-byte entries, the first at MBR_ENTRY_1.
constexpr uint32_t MBR_ENTRY_1 = 446;
constexpr uint32_t PART_STATUS = 0;
constexpr uint32_t PART_START_CHS = 1; // head, sector with cylinder bits 8-9, cylinder bits 0-7
constexpr uint32_t PART_TYPE = 4;
constexpr uint32_t PART_END_CHS = 5; // as PART_START_CHS
constexpr uint32_t PART_START_LBA = 8;
constexpr uint32_t PART_SECTORS = 12;
constexpr uint8_t PART_STATUS_ACTIVE = 0x80;
constexpr uint8_t PART_TYPE_EMPTY = 0x00;
constexpr uint8_t PART_TYPE_FAT12_16_SMALL = 0x04; // fewer than 65536 sectors
constexpr uint8_t PART_TYPE_FAT16_LARGE = 0x06;
constexpr uint8_t PART_TYPE_FAT32_LBA = 0x0C;

// The FAT type follows from the cluster count alone, as the published FAT standard, fsck.fat
// and mtools decide it: fewer than FAT16_MIN_CLUSTERS is FAT12, fewer than FAT32_MIN_CLUSTERS
// is FAT16, the rest is FAT32.
constexpr uint32_t FAT16_MIN_CLUSTERS = 4085;
constexpr uint32_t FAT32_MIN_CLUSTERS = 65525;
// FAT32 entries above this are reserved marks, not cluster numbers.
constexpr uint32_t FAT32_MAX_CLUSTERS = 0x0FFFFFF5;

constexpr uint8_t fat_type_for_clusters(uint64_t clusters) {
    if (clusters < FAT16_MIN_CLUSTERS) {
        return TYPE_FAT12;
    }
    return clusters < FAT32_MIN_CLUSTERS ? TYPE_FAT16 : TYPE_FAT32;
}

// Written to end a chain; lands as 0xFFF, 0xFFFF or 0x0FFFFFFF depending on the FAT type.
constexpr uint32_t END_OF_CHAIN = 0x0FFFFFFF;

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

// Byte offsets of the fields of the 32-byte directory entry (little-endian). A timestamp is one
// 32-bit value: the time at DIR_*_TIME, the date in the two bytes after it.
constexpr uint32_t DIR_NAME = 0; // 11 bytes
constexpr uint32_t DIR_ATTRIBUTES = 11;
constexpr uint32_t DIR_CASE_FLAGS = 12;
constexpr uint32_t DIR_CREATE_TIME = 14;
constexpr uint32_t DIR_CREATE_DATE = 16;
constexpr uint32_t DIR_CLUSTER_HIGH = 20;
constexpr uint32_t DIR_WRITE_TIME = 22;
constexpr uint32_t DIR_WRITE_DATE = 24;
constexpr uint32_t DIR_CLUSTER_LOW = 26;
constexpr uint32_t DIR_SIZE = 28;
constexpr uint32_t DIR_ENTRY_SIZE = 32;
constexpr uint32_t DIR_ENTRIES_PER_SECTOR = FS_SECTOR_SIZE / DIR_ENTRY_SIZE;
constexpr uint32_t DIR_NAME_LENGTH = 11;
constexpr uint32_t DIR_BODY_LENGTH = 8; // the extension follows

// First name bytes with a meaning of their own.
constexpr uint8_t DIR_MARK_END = 0x00;
constexpr uint8_t DIR_MARK_DELETED = 0xE5;
constexpr uint8_t DIR_MARK_KANJI_E5 = 0x05; // stands for a real first byte 0xE5

// Attribute byte of a long-name entry, as other tools write them before a short entry.
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
// Byte of a long-name entry that holds the checksum of its short entry's 11 name bytes.
constexpr uint32_t LONG_NAME_CHECKSUM = 13;
