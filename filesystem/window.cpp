#include "filesystem/window.h"

#include <cstring>

#include "card/card.h"
#include "filesystem/bytes.h"
#include "filesystem/fat_layout.h"

uint8_t fs_window_load(Volume* volume, uint32_t sector) {
    if (sector == volume->window_sector) {
        return 1;
    }
    if (volume->window_dirty) {
        const uint32_t held = volume->window_sector;
        // An untracked window (boot record, FSInfo, nothing) has no sector to go back to.
        if (held != 0) {
            if (card_write(volume->drive_number, volume->window, held, 1) != DR_OK) {
                return 0;
            }
            volume->window_dirty = 0;
            if (held >= volume->fat_start && held - volume->fat_start < volume->fat_sectors) {
                // Keep the other FAT copies in step. A copy that cannot be written is a failing
                // card and is reported; the first copy is on the card, so the window is clean.
                bool copies_written = true;
                for (uint32_t k = 1; k < volume->fat_count; ++k) {
                    copies_written &= card_write(volume->drive_number, volume->window,
                                                 held + k * volume->fat_sectors, 1) == DR_OK;
                }
                if (!copies_written) {
                    return 0;
                }
            }
        }
        volume->window_dirty = 0;
    }
    if (sector == 0) {
        return 1;
    }
    if (card_read(volume->drive_number, volume->window, sector, 1) != DR_OK) {
        return 0;
    }
    volume->window_sector = sector;
    return 1;
}

uint32_t fs_cluster_sector(const Volume* volume, uint32_t cluster) {
    if (!fs_cluster_valid(volume, cluster)) {
        return 0;
    }
    return volume->data_start + (cluster - 2) * volume->cluster_size;
}

uint8_t fs_fat_entry(Volume* volume, uint32_t cluster, uint32_t* value) {
    if (!fs_cluster_valid(volume, cluster)) {
        return 0;
    }
    switch (volume->fat_type) {
    case TYPE_FAT12: {
        const uint32_t offset = cluster * 3 / 2;
        if (!fs_window_load(volume, volume->fat_start + offset / FS_SECTOR_SIZE)) {
            return 0;
        }
        const uint32_t lo = volume->window[offset % FS_SECTOR_SIZE];
        if (!fs_window_load(volume, volume->fat_start + (offset + 1) / FS_SECTOR_SIZE)) {
            return 0;
        }
        const uint32_t word =
            lo | static_cast<uint32_t>(volume->window[(offset + 1) % FS_SECTOR_SIZE]) << 8;
        *value = (cluster & 1) ? word >> 4 : word & 0x0FFF;
        return 1;
    }
    case TYPE_FAT16:
        if (!fs_window_load(volume, volume->fat_start + cluster / 256)) {
            return 0;
        }
        *value = load16(volume->window + cluster * 2 % FS_SECTOR_SIZE);
        return 1;
    case TYPE_FAT32:
        if (!fs_window_load(volume, volume->fat_start + cluster / 128)) {
            return 0;
        }
        *value = load32(volume->window + cluster * 4 % FS_SECTOR_SIZE) & 0x0FFFFFFF;
        return 1;
    default:
        return 0;
    }
}

uint32_t fs_fat_read(Volume* volume, uint32_t cluster) {
    uint32_t value = 0;
    return fs_fat_entry(volume, cluster, &value) ? value : 1;
}

uint32_t fs_chain_run(const Volume* volume, uint32_t cluster) {
    const uint32_t held = volume->window_sector;
    uint32_t run = 0;
    for (uint32_t k = cluster; held != 0 && fs_cluster_valid(volume, k + 1); ++k) {
        uint32_t value;
        switch (volume->fat_type) {
        case TYPE_FAT12: {
            const uint32_t offset = k * 3 / 2;
            // A straddling entry lies in two sectors: the run ends before it.
            if (volume->fat_start + offset / FS_SECTOR_SIZE != held ||
                offset % FS_SECTOR_SIZE == FS_SECTOR_SIZE - 1) {
                return run;
            }
            const uint32_t word = load16(volume->window + offset % FS_SECTOR_SIZE);
            value = (k & 1) ? word >> 4 : word & 0x0FFF;
            break;
        }
        case TYPE_FAT16:
            if (volume->fat_start + k / 256 != held) {
                return run;
            }
            value = load16(volume->window + k * 2 % FS_SECTOR_SIZE);
            break;
        case TYPE_FAT32:
            if (volume->fat_start + k / 128 != held) {
                return run;
            }
            value = load32(volume->window + k * 4 % FS_SECTOR_SIZE) & 0x0FFFFFFF;
            break;
        default:
            return run;
        }
        if (value != k + 1) {
            return run;
        }
        ++run;
    }
    return run;
}

namespace {

constexpr uint32_t FAT12_MASK = 0x0FFF;
constexpr uint32_t FAT12_BAD_CLUSTER = 0x0FF7;

enum class HalfOrder : uint8_t { FirstByteFirst, SecondByteFirst, NoSafeOrder };

// The value a straddling FAT12 entry holds on the card when only one of its two sectors has been
// written: the sector of its first byte (`first_written`) or that of its second. The first byte
// holds the entry's low 8 bits for an even cluster, its low 4 bits for an odd one.
uint32_t fat12_torn(uint32_t cluster, uint32_t old, uint32_t value, bool first_written) {
    const uint32_t first_bits = (cluster & 1) ? 0x00F : 0x0FF;
    const uint32_t from_first = first_written ? value : old;
    const uint32_t from_second = first_written ? old : value;
    return (from_first & first_bits) | (from_second & ~first_bits & FAT12_MASK);
}

// A value left between the two sector writes is harmless when it is the old or the new value, or
// ends the chain: every reader takes a value past the last cluster as an end, none as a link.
// Not the bad-cluster mark: a chain that runs into it is damage to fsck.fat.
bool fat12_harmless(const Volume* volume, uint32_t torn, uint32_t old, uint32_t value) {
    return torn == old || torn == value ||
           (torn >= volume->cluster_limit && torn != FAT12_BAD_CLUSTER);
}

// Which sector of a straddling entry to write first so that a cut between the two writes leaves
// a harmless value.
HalfOrder fat12_order(const Volume* volume, uint32_t cluster, uint32_t old, uint32_t value) {
    if (fat12_harmless(volume, fat12_torn(cluster, old, value, true), old, value)) {
        return HalfOrder::FirstByteFirst;
    }
    if (fat12_harmless(volume, fat12_torn(cluster, old, value, false), old, value)) {
        return HalfOrder::SecondByteFirst;
    }
    return HalfOrder::NoSafeOrder;
}

// Stores the part of a FAT12 entry that lies in its first byte, or in its second, keeping the
// neighbouring entry's nibble.
void fat12_store_byte(uint8_t* byte, uint32_t cluster, uint32_t value, bool first) {
    if (first) {
        *byte = (cluster & 1) ? static_cast<uint8_t>((*byte & 0x0F) | ((value << 4) & 0xF0))
                              : static_cast<uint8_t>(value);
    } else {
        *byte = (cluster & 1) ? static_cast<uint8_t>(value >> 4)
                              : static_cast<uint8_t>((*byte & 0xF0) | ((value >> 8) & 0x0F));
    }
}

// Writes one byte of a FAT12 entry into its sector and that sector to the card (all FAT copies).
uint8_t fat12_put_half(Volume* volume, uint32_t cluster, uint32_t value, bool first) {
    const uint32_t offset = cluster * 3 / 2 + (first ? 0 : 1);
    if (!fs_window_load(volume, volume->fat_start + offset / FS_SECTOR_SIZE)) {
        return 0;
    }
    fat12_store_byte(&volume->window[offset % FS_SECTOR_SIZE], cluster, value, first);
    volume->window_dirty = 1;
    return fs_window_load(volume, 0);
}

uint8_t fat12_put_straddling(Volume* volume, uint32_t cluster, uint32_t old, uint32_t value) {
    const bool first = fat12_order(volume, cluster, old, value) != HalfOrder::SecondByteFirst;
    return fat12_put_half(volume, cluster, value, first) &&
           fat12_put_half(volume, cluster, value, !first);
}

// A FAT12 entry whose bytes lie in two FAT sectors. Both sectors reach the card before this
// returns, so losing the window later cannot leave half an entry; they are written in the order
// that leaves a harmless value between them. Where no order does (a chain being freed), the entry
// goes through an end of chain first when both of those steps have a safe order.
uint8_t fat12_write_straddling(Volume* volume, uint32_t cluster, uint32_t value) {
    uint32_t old = 0;
    if (!fs_fat_entry(volume, cluster, &old)) {
        return 0;
    }
    value &= FAT12_MASK;
    if (old == value) {
        return 1;
    }
    if (fat12_order(volume, cluster, old, value) == HalfOrder::NoSafeOrder &&
        fat12_order(volume, cluster, old, FAT12_MASK) != HalfOrder::NoSafeOrder &&
        fat12_order(volume, cluster, FAT12_MASK, value) != HalfOrder::NoSafeOrder) {
        if (!fat12_put_straddling(volume, cluster, old, FAT12_MASK)) {
            return 0;
        }
        old = FAT12_MASK;
    }
    return fat12_put_straddling(volume, cluster, old, value);
}

bool fat12_straddles(uint32_t cluster) {
    return cluster * 3 / 2 % FS_SECTOR_SIZE == FS_SECTOR_SIZE - 1;
}

// Whether changing the entry of `cluster` from `old` to `value` can be cut between its two sector
// writes without leaving a link to some other cluster (always so on FAT16/32 and for an entry
// within one sector).
bool fat_change_safe(const Volume* volume, uint32_t cluster, uint32_t old, uint32_t value) {
    return volume->fat_type != TYPE_FAT12 || !fat12_straddles(cluster) ||
           fat12_order(volume, cluster, old, value) != HalfOrder::NoSafeOrder;
}

} // namespace

uint8_t fs_fat_write(Volume* volume, uint32_t cluster, uint32_t value) {
    // A cluster outside the volume has no entry inside the FAT: never write past it.
    if (!fs_cluster_valid(volume, cluster)) {
        return 0;
    }
    switch (volume->fat_type) {
    case TYPE_FAT12: {
        if (fat12_straddles(cluster)) {
            return fat12_write_straddling(volume, cluster, value);
        }
        const uint32_t offset = cluster * 3 / 2;
        if (!fs_window_load(volume, volume->fat_start + offset / FS_SECTOR_SIZE)) {
            return 0;
        }
        // Both bytes lie in this sector: straddling entries went their own way above.
        uint8_t* first = &volume->window[offset % FS_SECTOR_SIZE];
        fat12_store_byte(first, cluster, value, true);
        fat12_store_byte(first + 1, cluster, value, false);
        volume->window_dirty = 1;
        return 1;
    }
    case TYPE_FAT16:
        if (!fs_window_load(volume, volume->fat_start + cluster / 256)) {
            return 0;
        }
        store16(volume->window + cluster * 2 % FS_SECTOR_SIZE, static_cast<uint16_t>(value));
        volume->window_dirty = 1;
        return 1;
    case TYPE_FAT32:
        if (!fs_window_load(volume, volume->fat_start + cluster / 128)) {
            return 0;
        }
        store32(volume->window + cluster * 4 % FS_SECTOR_SIZE, value);
        volume->window_dirty = 1;
        return 1;
    default:
        return 0;
    }
}

uint8_t fs_chain_free(Volume* volume, uint32_t cluster) {
    // Open files may have noted runs of this chain: those notes no longer hold.
    ++volume->chain_frees;
    while (fs_cluster_valid(volume, cluster)) {
        const uint32_t next = fs_fat_read(volume, cluster);
        if (next == 1) {
            return 0;
        }
        // Already free: the chain ends here. This also ends a chain that loops back on itself.
        if (next == 0) {
            return 1;
        }
        if (!fs_fat_write(volume, cluster, 0)) {
            return 0;
        }
        if (volume->free_clusters != FREE_UNKNOWN) {
            ++volume->free_clusters;
            volume->fsinfo_dirty = 1;
        }
        cluster = next;
    }
    return 1;
}

uint32_t fs_chain_extend(Volume* volume, uint32_t cluster) {
    // New chains continue where the last allocation ended; a chain grows from its own end.
    uint32_t start = volume->last_cluster;
    if (cluster != 0) {
        const uint32_t next = fs_fat_read(volume, cluster);
        if (next < 2) {
            return 1;
        }
        if (next < volume->cluster_limit) {
            return next;
        }
        start = cluster;
    }
    const uint32_t candidate = fs_cluster_find_free(volume, start, cluster);
    if (candidate < 2) {
        return candidate;
    }
    return fs_cluster_link(volume, cluster, candidate) ? candidate : 1;
}

uint32_t fs_cluster_find_free(Volume* volume, uint32_t start, uint32_t previous) {
    if (!fs_cluster_valid(volume, start)) {
        start = 1; // no usable hint: search the whole FAT once from cluster 2
    }
    // The end mark the link to the new cluster will replace, when that link straddles sectors.
    uint32_t previous_end = 0;
    if (previous != 0 && volume->fat_type == TYPE_FAT12 && fat12_straddles(previous) &&
        !fs_fat_entry(volume, previous, &previous_end)) {
        return 1;
    }
    // A free cluster whose end mark or link could be cut into a link to another cluster is
    // taken only when the volume has no other.
    uint32_t fallback = 0;
    uint32_t candidate = start;
    for (;;) {
        ++candidate;
        if (candidate >= volume->cluster_limit) {
            if (start < 2) {
                return fallback;
            }
            candidate = 2;
        }
        const uint32_t entry = fs_fat_read(volume, candidate);
        if (entry == 0) {
            if (fat_change_safe(volume, candidate, 0, END_OF_CHAIN & FAT12_MASK) &&
                (previous_end == 0 || fat_change_safe(volume, previous, previous_end, candidate))) {
                return candidate;
            }
            if (fallback == 0) {
                fallback = candidate;
            }
        }
        if (entry == 1) {
            return 1;
        }
        if (candidate == start) {
            return fallback;
        }
    }
}

uint8_t fs_cluster_clear(Volume* volume, uint32_t cluster, uint32_t first) {
    if (!fs_window_load(volume, 0)) {
        return 0;
    }
    const uint32_t sector = fs_cluster_sector(volume, cluster);
    volume->window_sector = sector;
    std::memset(volume->window, 0, sizeof(volume->window));
    for (uint32_t k = first; k < volume->cluster_size; ++k) {
        if (card_write(volume->drive_number, volume->window, sector + k, 1) != DR_OK) {
            // The cluster is not all zeros on the card: the window must not claim to hold it.
            volume->window_sector = 0;
            return 0;
        }
    }
    return 1;
}

uint8_t fs_cluster_link(Volume* volume, uint32_t previous, uint32_t cluster) {
    // Mark the new cluster before linking it, so a cut leaves no link to a free cluster.
    if (!fs_fat_write(volume, cluster, END_OF_CHAIN)) {
        return 0;
    }
    if (previous != 0 && !fs_fat_write(volume, previous, cluster)) {
        return 0;
    }
    volume->last_cluster = cluster;
    if (volume->free_clusters != FREE_UNKNOWN) {
        --volume->free_clusters;
        volume->fsinfo_dirty = 1;
    }
    return 1;
}
