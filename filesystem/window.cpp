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

uint32_t fs_fat_read(Volume* volume, uint32_t cluster) {
    if (!fs_cluster_valid(volume, cluster)) {
        return 1;
    }
    switch (volume->fat_type) {
    case TYPE_FAT12: {
        const uint32_t offset = cluster * 3 / 2;
        if (!fs_window_load(volume, volume->fat_start + offset / FS_SECTOR_SIZE)) {
            return 1;
        }
        const uint32_t lo = volume->window[offset % FS_SECTOR_SIZE];
        if (!fs_window_load(volume, volume->fat_start + (offset + 1) / FS_SECTOR_SIZE)) {
            return 1;
        }
        const uint32_t word =
            lo | static_cast<uint32_t>(volume->window[(offset + 1) % FS_SECTOR_SIZE]) << 8;
        return (cluster & 1) ? word >> 4 : word & 0x0FFF;
    }
    case TYPE_FAT16:
        if (!fs_window_load(volume, volume->fat_start + cluster / 256)) {
            return 1;
        }
        return load16(volume->window + cluster * 2 % FS_SECTOR_SIZE);
    case TYPE_FAT32:
        if (!fs_window_load(volume, volume->fat_start + cluster / 128)) {
            return 1;
        }
        return load32(volume->window + cluster * 4 % FS_SECTOR_SIZE) & 0x0FFFFFFF;
    default:
        return 1;
    }
}

uint8_t fs_fat_write(Volume* volume, uint32_t cluster, uint32_t value) {
    // A cluster outside the volume has no entry inside the FAT: never write past it.
    if (!fs_cluster_valid(volume, cluster)) {
        return 0;
    }
    switch (volume->fat_type) {
    case TYPE_FAT12: {
        const uint32_t offset = cluster * 3 / 2;
        if (!fs_window_load(volume, volume->fat_start + offset / FS_SECTOR_SIZE)) {
            return 0;
        }
        uint8_t* first = &volume->window[offset % FS_SECTOR_SIZE];
        *first = (cluster & 1) ? static_cast<uint8_t>((*first & 0x0F) | ((value << 4) & 0xF0))
                               : static_cast<uint8_t>(value);
        volume->window_dirty = 1;
        // The second byte may lie in the next sector; moving there writes the first one back.
        if (!fs_window_load(volume, volume->fat_start + (offset + 1) / FS_SECTOR_SIZE)) {
            return 0;
        }
        uint8_t* second = &volume->window[(offset + 1) % FS_SECTOR_SIZE];
        *second = (cluster & 1) ? static_cast<uint8_t>(value >> 4)
                                : static_cast<uint8_t>((*second & 0xF0) | ((value >> 8) & 0x0F));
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
    const uint32_t candidate = fs_cluster_find_free(volume, start);
    if (candidate < 2) {
        return candidate;
    }
    return fs_cluster_link(volume, cluster, candidate) ? candidate : 1;
}

uint32_t fs_cluster_find_free(Volume* volume, uint32_t start) {
    if (!fs_cluster_valid(volume, start)) {
        start = 1; // no usable hint: search the whole FAT once from cluster 2
    }
    uint32_t candidate = start;
    for (;;) {
        ++candidate;
        if (candidate >= volume->cluster_limit) {
            if (start < 2) {
                return 0;
            }
            candidate = 2;
        }
        const uint32_t entry = fs_fat_read(volume, candidate);
        if (entry == 0) {
            return candidate;
        }
        if (entry == 1) {
            return 1;
        }
        if (candidate == start) {
            return 0;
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
