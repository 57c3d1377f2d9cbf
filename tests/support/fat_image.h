// Reading a FAT volume straight from the bytes of an image: the layout its boot record gives,
// FAT entries, chains and root directory entries. It shares no code with the module, so that
// the tests built on it (the checker of fat_check.h, the system tests' volume checks, the
// throughput benchmark's sector counts) catch the module's misreadings instead of repeating them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FatLayout {
    int fat_bits = 0;          // 12, 16 or 32; 0 when no usable boot record was found
    uint32_t volume_start = 0; // sector of the boot record
    uint32_t cluster_size = 0; // sectors
    uint32_t reserved = 0;
    uint32_t fat_count = 0;
    uint32_t root_entries = 0;
    uint32_t fat_sectors = 0;
    uint32_t total = 0;
    uint32_t fat_start = 0;  // absolute sectors from here on
    uint32_t root_start = 0; // FAT12/16: first root sector; FAT32: first sector of the root cluster
    uint32_t root_sectors = 0; // FAT32: the root's first cluster
    uint32_t data_start = 0;
    uint32_t clusters = 0;
    uint32_t root_cluster = 0; // FAT32
};

// The layout of the boot record at sector `volume_start`; fat_bits 0 when that sector lies
// outside the image or does not describe a volume (sector size not 512, no cluster size, no FAT,
// no room for data). The signature 0xAA55 is not required.
FatLayout fat_layout_at(const std::vector<uint8_t>& image, uint32_t volume_start);

// The volume at sector 0 when a boot record is there (a jump instruction and 512-byte sectors),
// otherwise the one the first partition entry points at.
FatLayout fat_layout(const std::vector<uint8_t>& image);

// The entry of `cluster` in the first FAT (FAT32: its low 28 bits); 0xFFFFFFFF when it lies
// outside the image.
uint32_t fat_entry(const std::vector<uint8_t>& image, const FatLayout& layout, uint32_t cluster);

// Whether a FAT entry marks the end of a chain.
bool fat_end_mark(const FatLayout& layout, uint32_t value);

// The clusters of the chain from `first`, in order: it stops after an end mark, before a cluster
// outside the volume (a free or damaged link), and after as many clusters as the volume has.
std::vector<uint32_t> fat_chain(const std::vector<uint8_t>& image, const FatLayout& layout,
                                uint32_t first);

// The absolute sectors of the clusters, in order.
std::vector<uint32_t> fat_cluster_sectors(const FatLayout& layout,
                                          const std::vector<uint32_t>& clusters);

// The 32-byte root directory entry whose name is `name` (8.3 form "NAME    EXT"); empty when
// missing. Long-name parts are passed over; the search ends at the first never-used entry.
std::vector<uint8_t> fat_root_entry(const std::vector<uint8_t>& image, const FatLayout& layout,
                                    const std::string& name);

// The first cluster an entry names (the high half only on FAT32).
uint32_t fat_entry_cluster(const FatLayout& layout, const uint8_t* entry);
