/*
 * Computes FAT geometry and writes the matching on-disk structures straight into the RAM card. A
 * Layout from layout_for, possibly adjusted by the test, goes to build_volume, which resets the
 * card; FAT entries, directory entries and deliberate damage therefore have to be added after it.
 * Writes end in patch, which reads a sector, changes some bytes and stores it again, so the card
 * itself is the state the functions share.
 */
#include "tests/filesystem/volume_builder.h"

#include <cstring>

#include "tests/support/ram_card.h"

namespace {

// Rounds up for FAT12, where two entries share three bytes: 1002 entries take (3006 + 1) / 2 =
// 1503 bytes, thus three sectors.
uint32_t fat_bytes(int fat_bits, uint32_t entries) {
    switch (fat_bits) {
    case 12:
        return (entries * 3 + 1) / 2;
    case 16:
        return entries * 2;
    default:
        return entries * 4;
    }
}

// Byte `offset` of FAT copy `copy`, across sector boundaries.
uint8_t fat_byte(const Layout& layout, uint32_t copy, uint32_t offset) {
    const auto bytes = sector_bytes(layout.fat_start() + copy * layout.fat_sectors + offset / 512);
    return bytes[offset % 512];
}

void set_fat_byte(const Layout& layout, uint32_t copy, uint32_t offset, uint8_t value) {
    patch8(layout.fat_start() + copy * layout.fat_sectors + offset / 512, offset % 512, value);
}

} // namespace

// Entries 0 and 1 belong to no cluster, hence the two extra. For FAT16 with 5000 one-sector
// clusters: 10004 bytes of FAT make 20 sectors, and the total is 1 + 2 * 20 + 32 + 5000 = 5073. A
// caller that changes fat_count or another size afterwards must correct total itself, or the
// cluster count shifts.
Layout layout_for(int fat_bits, uint32_t clusters, uint8_t cluster_size) {
    Layout layout;
    layout.fat_bits = fat_bits;
    layout.cluster_size = cluster_size;
    if (fat_bits == 32) {
        layout.reserved = 32;
        layout.root_entries = 0;
    }
    layout.fat_sectors = (fat_bytes(fat_bits, clusters + 2) + 511) / 512;
    layout.total = layout.reserved + layout.fat_count * layout.fat_sectors + layout.root_sectors() +
                   clusters * cluster_size;
    return layout;
}

std::array<uint8_t, 512> sector_bytes(uint32_t sector) {
    std::array<uint8_t, 512> bytes{};
    ram_card_peek(sector, bytes.data());
    return bytes;
}

// Rewrites one whole sector, keeping the bytes around the change. offset + count must not pass
// 512, as nothing here carries over into the next sector.
void patch(uint32_t sector, uint32_t offset, const void* data, uint32_t count) {
    auto bytes = sector_bytes(sector);
    std::memcpy(bytes.data() + offset, data, count);
    ram_card_poke(sector, bytes.data());
}

void patch8(uint32_t sector, uint32_t offset, uint8_t value) {
    patch(sector, offset, &value, 1);
}

void patch16(uint32_t sector, uint32_t offset, uint16_t value) {
    const uint8_t le[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    patch(sector, offset, le, 2);
}

void patch32(uint32_t sector, uint32_t offset, uint32_t value) {
    const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    patch(sector, offset, le, 4);
}

void set_fat(const Layout& layout, uint32_t cluster, uint32_t value) {
    for (uint32_t copy = 0; copy < layout.fat_count; ++copy) {
        switch (layout.fat_bits) {
        case 12: {
            // Goes byte by byte because the two bytes may lie in different sectors: cluster 341
            // gives o = 511, the last byte of the first FAT sector and the first byte of the
            // second.
            const uint32_t o = cluster * 3 / 2;
            uint32_t word = fat_byte(layout, copy, o) | fat_byte(layout, copy, o + 1) << 8;
            // An odd entry owns the upper 12 bits of the word and an even one the lower 12; the
            // remaining four bits belong to a neighbour and must survive.
            if (cluster & 1) {
                word = (word & 0x000F) | (value & 0xFFF) << 4;
            } else {
                word = (word & 0xF000) | (value & 0xFFF);
            }
            set_fat_byte(layout, copy, o, static_cast<uint8_t>(word));
            set_fat_byte(layout, copy, o + 1, static_cast<uint8_t>(word >> 8));
            break;
        }
        case 16:
            patch16(layout.fat_start() + copy * layout.fat_sectors + cluster / 256,
                    cluster % 256 * 2, static_cast<uint16_t>(value));
            break;
        default:
            // Stores all 32 bits, including the top four that are not part of the link, so a test
            // can plant values there.
            patch32(layout.fat_start() + copy * layout.fat_sectors + cluster / 128,
                    cluster % 128 * 4, value);
        }
    }
}

uint32_t get_fat(const Layout& layout, uint32_t cluster, uint32_t copy) {
    switch (layout.fat_bits) {
    case 12: {
        const uint32_t o = cluster * 3 / 2;
        const uint32_t word = fat_byte(layout, copy, o) | fat_byte(layout, copy, o + 1) << 8;
        return (cluster & 1) ? word >> 4 : word & 0xFFF;
    }
    case 16: {
        const uint32_t o = cluster * 2;
        return fat_byte(layout, copy, o) | fat_byte(layout, copy, o + 1) << 8;
    }
    default: {
        uint32_t value = 0;
        for (uint32_t k = 0; k < 4; ++k) {
            value |= static_cast<uint32_t>(fat_byte(layout, copy, cluster * 4 + k)) << (8 * k);
        }
        // Returned unmasked, so a test can see whether the top four bits were cleared.
        return value;
    }
    }
}

void build_volume(const Layout& layout) {
    ram_card_reset(layout.volume_start + layout.total);
    const uint32_t boot = layout.volume_start;
    // With volume_start 0 the boot record itself occupies sector 0 and there is no room for a
    // partition table.
    if (boot > 0) {
        patch8(0, 446 + 4, layout.fat_bits == 32 ? 0x0C : 0x06); // partition type
        patch32(0, 446 + 8, boot);
        patch32(0, 446 + 12, layout.total);
        patch16(0, 510, 0xAA55);
    }
    const uint8_t jump[3] = {0xEB, 0x58, 0x90};
    patch(boot, 0, jump, 3);
    patch(boot, 3, "BUILDER ", 8);
    patch16(boot, 11, 512);
    patch8(boot, 13, layout.cluster_size);
    patch16(boot, 14, layout.reserved);
    patch8(boot, 16, layout.fat_count);
    patch16(boot, 17, layout.root_entries);
    patch8(boot, 21, 0xF8);
    patch32(boot, 28, boot);
    if (layout.fat_bits == 32) {
        patch32(boot, 32, layout.total);
        patch32(boot, 36, layout.fat_sectors);
        patch32(boot, 44, layout.root_cluster);
        patch16(boot, 48, layout.fsinfo);
        patch16(boot, 50, 6);
        patch(boot, 82, "FAT32   ", 8);
        // An fsinfo of 0 would put these fields over the boot record, and one beyond the reserved
        // sectors over the FAT. The boot record still names the sector as given.
        if (layout.fsinfo != 0 && layout.fsinfo < layout.reserved) {
            const uint32_t info = boot + layout.fsinfo;
            patch32(info, 0, 0x41615252);
            patch32(info, 484, 0x61417272);
            patch32(info, 488, layout.fsinfo_free);
            patch32(info, 492, layout.fsinfo_next);
            patch16(info, 510, 0xAA55);
        }
    } else {
        // The 16-bit field holds at most 65535 sectors; a larger total goes into the 32-bit field
        // instead.
        if (layout.total < 65536) {
            patch16(boot, 19, static_cast<uint16_t>(layout.total));
        } else {
            patch32(boot, 32, layout.total);
        }
        patch16(boot, 22, static_cast<uint16_t>(layout.fat_sectors));
        patch(boot, 54, layout.fat_bits == 12 ? "FAT12   " : "FAT16   ", 8);
    }
    patch16(boot, 510, 0xAA55);
    // set_fat cuts the values to the entry width: 0x0FFFFFF8 becomes 0xFF8 on FAT12 and 0xFFF8 on
    // FAT16.
    set_fat(layout, 0, 0x0FFFFFF8);
    set_fat(layout, 1, 0x0FFFFFFF);
    if (layout.fat_bits == 32) {
        set_fat(layout, layout.root_cluster, 0x0FFFFFFF);
    }
}

void put_entry(uint32_t first_sector, uint32_t index, const EntryFields& entry) {
    uint8_t bytes[32] = {};
    // Shorter names end up padded with spaces and longer ones cut at 11 bytes.
    std::memset(bytes, ' ', 11);
    std::memcpy(bytes, entry.name11.data(), entry.name11.size() < 11 ? entry.name11.size() : 11);
    bytes[11] = entry.attributes;
    bytes[12] = entry.case_flags;
    // The cluster number is split: its upper half goes here, its lower half to bytes 26 and 27.
    bytes[20] = static_cast<uint8_t>(entry.cluster >> 16);
    bytes[21] = static_cast<uint8_t>(entry.cluster >> 24);
    bytes[22] = static_cast<uint8_t>(entry.time);
    bytes[23] = static_cast<uint8_t>(entry.time >> 8);
    bytes[24] = static_cast<uint8_t>(entry.date);
    bytes[25] = static_cast<uint8_t>(entry.date >> 8);
    bytes[26] = static_cast<uint8_t>(entry.cluster);
    bytes[27] = static_cast<uint8_t>(entry.cluster >> 8);
    for (uint32_t k = 0; k < 4; ++k) {
        bytes[28 + k] = static_cast<uint8_t>(entry.size >> (8 * k));
    }
    // Sixteen entries fill a sector, so index 17 lands in the second sector at byte 32. Sectors
    // are counted straight on without following a chain, so in a cluster directory the index must
    // stay within contiguous clusters.
    patch(first_sector + index / 16, index % 16 * 32, bytes, 32);
}

uint32_t root_sector(const Layout& layout) {
    return layout.fat_bits == 32 ? layout.cluster_sector(layout.root_cluster) : layout.root_start();
}

// Writes two entries and the end mark; the rest of the cluster keeps what it held.
void make_directory_cluster(const Layout& layout, uint32_t cluster, uint32_t parent) {
    const uint32_t sector = layout.cluster_sector(cluster);
    put_entry(sector, 0, {".          ", ATTR_DIRECTORY, cluster});
    put_entry(sector, 1, {"..         ", ATTR_DIRECTORY, parent});
    set_fat(layout, cluster, 0x0FFFFFFF);
}
