/*
 * Decodes a FAT volume from raw image bytes without changing them. fat_layout_at turns the boot
 * record into a FatLayout, and the other functions take that layout together with the same image
 * to find FAT entries, chains, sectors and root entries. Sector numbers in the layout count from
 * the start of the image, not of the volume, so they can be turned into byte offsets directly. No
 * state is kept between calls.
 */
#include "tests/support/fat_image.h"

#include <cstring>

namespace {

constexpr uint32_t SECTOR = 512;

uint32_t load16(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

uint32_t load32(const uint8_t* p) {
    return load16(p) | load16(p + 2) << 16;
}

} // namespace

FatLayout fat_layout_at(const std::vector<uint8_t>& image, uint32_t volume_start) {
    FatLayout g;
    if (uint64_t{volume_start} * SECTOR + SECTOR > image.size()) {
        return g;
    }
    const uint8_t* boot = image.data() + uint64_t{volume_start} * SECTOR;
    g.volume_start = volume_start;
    g.cluster_size = boot[13];
    g.reserved = load16(boot + 14);
    g.fat_count = boot[16];
    g.root_entries = load16(boot + 17);
    // The 16-bit field holds 0 when the count does not fit or the volume is FAT32, and the 32-bit
    // field then applies. The FAT size below works the same way.
    g.total = load16(boot + 19) != 0 ? load16(boot + 19) : load32(boot + 32);
    g.fat_sectors = load16(boot + 22) != 0 ? load16(boot + 22) : load32(boot + 36);
    // Also keeps a zero cluster size away from the division below.
    if (load16(boot + 11) != SECTOR || g.cluster_size == 0 || g.fat_count == 0) {
        return FatLayout{};
    }
    g.fat_start = volume_start + g.reserved;
    // A sector holds 16 entries of 32 bytes, rounded up: 512 entries take 32 sectors, and the 0 of
    // a FAT32 volume takes none.
    g.root_sectors = (g.root_entries + 15) / 16;
    // Summed in 64 bits, as the FAT count times the FAT size of a damaged record can exceed 32
    // bits.
    const uint64_t fixed_root = g.fat_start + uint64_t{g.fat_count} * g.fat_sectors;
    const uint64_t data_start = fixed_root + g.root_sectors;
    // Leaves at least one data sector, so the subtraction for the cluster count cannot wrap.
    if (data_start - volume_start >= g.total) {
        return FatLayout{};
    }
    g.data_start = uint32_t(data_start);
    g.clusters = (g.total - (g.data_start - volume_start)) / g.cluster_size;
    // The cluster count alone decides the type: 4084 clusters are FAT12, 4085 are FAT16, and 65525
    // are FAT32.
    g.fat_bits = g.clusters < 4085 ? 12 : g.clusters < 65525 ? 16 : 32;
    if (g.fat_bits == 32) {
        g.root_cluster = load32(boot + 44);
        // Data clusters are numbered from 2, so a root at cluster 2 starts exactly at data_start.
        g.root_start = g.data_start + (g.root_cluster - 2) * g.cluster_size;
        g.root_sectors = g.cluster_size;
    } else {
        g.root_start = uint32_t(fixed_root);
    }
    return g;
}

FatLayout fat_layout(const std::vector<uint8_t>& image) {
    if (image.size() < SECTOR) {
        return FatLayout{};
    }
    const uint8_t* first = image.data();
    const bool boot_at_0 = (first[0] == 0xEB || first[0] == 0xE9) && load16(first + 11) == SECTOR;
    // The partition table starts at byte 446, and the first sector of a partition is 8 bytes into
    // its entry.
    return fat_layout_at(image, boot_at_0 ? 0 : load32(first + 446 + 8));
}

uint32_t fat_entry(const std::vector<uint8_t>& image, const FatLayout& layout, uint32_t cluster) {
    const uint64_t fat = uint64_t{layout.fat_start} * SECTOR;
    if (layout.fat_bits == 12) {
        // Two FAT12 entries share three bytes. Cluster 4 starts at byte 6 and takes the low 12
        // bits of the pair; cluster 5 starts at byte 7 and takes the high 12.
        const uint64_t at = fat + uint64_t{cluster} * 3 / 2;
        if (at + 2 > image.size()) {
            return 0xFFFFFFFF;
        }
        const uint32_t pair = load16(image.data() + at);
        return cluster % 2 != 0 ? pair >> 4 : pair & 0xFFF;
    }
    const uint32_t width = layout.fat_bits == 16 ? 2 : 4;
    const uint64_t at = fat + uint64_t{cluster} * width;
    if (layout.fat_bits == 0 || at + width > image.size()) {
        return 0xFFFFFFFF;
    }
    return width == 2 ? load16(image.data() + at) : load32(image.data() + at) & 0x0FFFFFFF;
}

bool fat_end_mark(const FatLayout& layout, uint32_t value) {
    // The 0xFFFFFFFF that fat_entry gives for an entry outside the image passes as an end mark
    // too, so a walk stops there.
    return value >= (layout.fat_bits == 12   ? 0xFF8u
                     : layout.fat_bits == 16 ? 0xFFF8u
                                             : 0x0FFFFFF8u);
}

std::vector<uint32_t> fat_chain(const std::vector<uint8_t>& image, const FatLayout& layout,
                                uint32_t first) {
    std::vector<uint32_t> clusters;
    uint32_t cluster = first;
    // The size test ends a chain that loops. Free links and bad marks fail the range test on the
    // next round.
    while (cluster >= 2 && cluster < layout.clusters + 2 && clusters.size() <= layout.clusters) {
        clusters.push_back(cluster);
        const uint32_t next = fat_entry(image, layout, cluster);
        if (fat_end_mark(layout, next)) {
            break;
        }
        cluster = next;
    }
    return clusters;
}

std::vector<uint32_t> fat_cluster_sectors(const FatLayout& layout,
                                          const std::vector<uint32_t>& clusters) {
    std::vector<uint32_t> sectors;
    for (uint32_t c : clusters) {
        for (uint32_t s = 0; s < layout.cluster_size; ++s) {
            // With data_start 100 and 4 sectors per cluster, cluster 5 covers sectors 112 to 115.
            // Cluster numbers below 2 would wrap, so callers must pass valid ones.
            sectors.push_back(layout.data_start + (c - 2) * layout.cluster_size + s);
        }
    }
    return sectors;
}

std::vector<uint8_t> fat_root_entry(const std::vector<uint8_t>& image, const FatLayout& layout,
                                    const std::string& name) {
    std::vector<uint32_t> sectors;
    if (layout.fat_bits == 32) {
        sectors = fat_cluster_sectors(layout, fat_chain(image, layout, layout.root_cluster));
    } else {
        for (uint32_t s = 0; s < layout.root_sectors; ++s) {
            sectors.push_back(layout.root_start + s);
        }
    }
    for (uint32_t s : sectors) {
        if (uint64_t{s} * SECTOR + SECTOR > image.size()) {
            return {};
        }
        for (uint32_t e = 0; e < SECTOR; e += 32) {
            const uint8_t* entry = image.data() + uint64_t{s} * SECTOR + e;
            if (entry[0] == 0) {
                return {};
            }
            // The length test keeps memcmp inside the name; a name shorter than 11 characters
            // matches nothing.
            if (entry[11] != 0x0F && name.size() >= 11 &&
                std::memcmp(entry, name.data(), 11) == 0) {
                return std::vector<uint8_t>(entry, entry + 32);
            }
        }
    }
    return {};
}

uint32_t fat_entry_cluster(const FatLayout& layout, const uint8_t* entry) {
    return load16(entry + 26) | (layout.fat_bits == 32 ? load16(entry + 20) << 16 : 0);
}
