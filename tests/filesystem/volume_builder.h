// Builds small FAT volumes on the RAM card byte by byte, so that each test can state the exact
// geometry (or damage) it needs without any code of the module under test.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "filesystem/ombrel.h"

struct Layout {
    int fat_bits = 16;         // 12, 16 or 32: which entry width the builder writes
    uint32_t volume_start = 0; // > 0: an MBR in sector 0 points at the volume
    uint16_t reserved = 1;
    uint8_t fat_count = 2;
    uint8_t cluster_size = 1;
    uint16_t root_entries = 512; // 0 on FAT32
    uint32_t fat_sectors = 0;
    uint32_t total = 0;
    uint32_t root_cluster = 2; // FAT32
    uint16_t fsinfo = 1;       // FAT32, relative to the volume start
    uint32_t fsinfo_free = FREE_UNKNOWN;
    uint32_t fsinfo_next = 0xFFFFFFFF;

    uint32_t fat_start() const { return volume_start + reserved; }
    uint32_t root_sectors() const { return (root_entries + 15u) / 16u; }
    uint32_t root_start() const { return fat_start() + fat_count * fat_sectors; }
    uint32_t data_start() const { return root_start() + root_sectors(); }
    uint32_t clusters() const { return (total - (data_start() - volume_start)) / cluster_size; }
    uint32_t cluster_sector(uint32_t cluster) const {
        return data_start() + (cluster - 2) * cluster_size;
    }
};

// A layout of the given entry width with exactly `clusters` data clusters and a FAT just big
// enough for them.
Layout layout_for(int fat_bits, uint32_t clusters, uint8_t cluster_size = 1);

// Resets the RAM card to hold the volume (and its MBR) and writes boot record, FATs, FSInfo and
// an empty root directory.
void build_volume(const Layout& layout);

// Sector access without the module.
std::array<uint8_t, 512> sector_bytes(uint32_t sector);
void patch(uint32_t sector, uint32_t offset, const void* bytes, uint32_t count);
void patch8(uint32_t sector, uint32_t offset, uint8_t value);
void patch16(uint32_t sector, uint32_t offset, uint16_t value);
void patch32(uint32_t sector, uint32_t offset, uint32_t value);

// FAT entries in every copy, as the FAT type of the layout stores them.
void set_fat(const Layout& layout, uint32_t cluster, uint32_t value);
uint32_t get_fat(const Layout& layout, uint32_t cluster, uint32_t copy = 0);

struct EntryFields {
    std::string name11; // 11 bytes of directory form
    uint8_t attributes = ATTR_ARCHIVE;
    uint32_t cluster = 0;
    uint32_t size = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    uint8_t case_flags = 0;
};

// Writes a 32-byte entry at `index` of the directory that starts at `sector`.
void put_entry(uint32_t first_sector, uint32_t index, const EntryFields& entry);

// First sector of the root directory (the fixed area, or the FAT32 root cluster).
uint32_t root_sector(const Layout& layout);

// Makes `cluster` a directory whose "." and ".." entries are set; ends its chain.
void make_directory_cluster(const Layout& layout, uint32_t cluster, uint32_t parent);
