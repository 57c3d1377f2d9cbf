// Directory listing and the free-cluster count.
#include <cstring>

#include "filesystem/bytes.h"
#include "filesystem/dir_entry.h"
#include "filesystem/fat_layout.h"
#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "filesystem/path.h"
#include "filesystem/window.h"

namespace {

// Appends name bytes [from, to) up to the first space, folding letters when `lower` is set.
// The second byte of a double-byte character is never folded.
uint32_t append_name_part(char* out, uint32_t length, const uint8_t* entry, uint32_t from,
                          uint32_t to, bool lower) {
    bool lead = false;
    for (uint32_t i = from; i < to && entry[i] != ' '; ++i) {
        uint8_t b = entry[i];
        if (i == 0 && b == DIR_MARK_KANJI_E5) {
            b = DIR_MARK_DELETED;
        }
        if (lead) {
            lead = false;
        } else if (double_byte_lead(b)) {
            lead = true;
        } else if (lower && b >= 'A' && b <= 'Z') {
            b = static_cast<uint8_t>(b + 0x20);
        }
        out[length++] = static_cast<char>(b);
    }
    return length;
}

void fill_info(FileInfo* info, const uint8_t* entry) {
    const uint8_t case_flags = entry[DIR_CASE_FLAGS];
    uint32_t length = append_name_part(info->name, 0, entry, DIR_NAME, DIR_BODY_LENGTH,
                                       case_flags & CASE_LOWER_BASE);
    if (entry[DIR_BODY_LENGTH] != ' ') {
        info->name[length++] = '.';
        length = append_name_part(info->name, length, entry, DIR_BODY_LENGTH, DIR_NAME_LENGTH,
                                  case_flags & CASE_LOWER_EXT);
    }
    info->name[length] = 0;
    info->attributes = entry[DIR_ATTRIBUTES];
    info->size = load32(entry + DIR_SIZE);
    info->date = load16(entry + DIR_WRITE_DATE);
    info->time = load16(entry + DIR_WRITE_TIME);
}

// A FAT12 entry for the free count. fs_fat_read's 1 cannot tell a failed read from an entry
// that holds 1: a count that took an unreadable sector as used would be reported, and kept, as
// the volume's free space. False when a FAT sector could not be read.
bool fat12_entry(Volume* volume, uint32_t cluster, uint32_t* entry) {
    const uint32_t offset = cluster * 3 / 2;
    if (!fs_window_load(volume, volume->fat_start + offset / FS_SECTOR_SIZE)) {
        return false;
    }
    const uint32_t lo = volume->window[offset % FS_SECTOR_SIZE];
    if (!fs_window_load(volume, volume->fat_start + (offset + 1) / FS_SECTOR_SIZE)) {
        return false;
    }
    const uint32_t word = lo | static_cast<uint32_t>(volume->window[(offset + 1) % FS_SECTOR_SIZE])
                                   << 8;
    *entry = (cluster & 1) ? word >> 4 : word & 0x0FFF;
    return true;
}

// Counts the zero entries of clusters 2 to cluster_limit - 1, reading a FAT16 or FAT32 FAT
// sector by sector from its first sector. The reserved entries 0 and 1 are read but not counted:
// zeroed on a damaged volume, they would make the count exceed the number of clusters.
FsResult count_free_by_sector(Volume* volume, uint32_t* free_count) {
    const bool fat16 = volume->fat_type == TYPE_FAT16;
    const uint32_t per_sector = fat16 ? 256 : 128;
    uint32_t count = 0;
    for (uint32_t i = 0; i < volume->cluster_limit; ++i) {
        const uint32_t slot = i % per_sector;
        if (slot == 0 && !fs_window_load(volume, volume->fat_start + i / per_sector)) {
            return FR_RW_ERROR;
        }
        const uint32_t value =
            fat16 ? load16(volume->window + slot * 2) : load32(volume->window + slot * 4);
        if (value == 0 && i >= 2) {
            ++count;
        }
    }
    *free_count = count;
    return FR_OK;
}

} // namespace

FsResult dir_open(DirObject* dir, const char* path) {
    Volume* volume = nullptr;
    FsResult result = fs_ensure_mounted(&path, &volume, 0);
    if (result != FR_OK) {
        return result;
    }
    dir->volume = volume;
    ShortName name;
    uint8_t* entry = nullptr;
    result = dir_walk_path(dir, &name, path, &entry);
    if (result != FR_OK) {
        return result;
    }
    if (entry != nullptr) {
        if (!(entry[DIR_ATTRIBUTES] & ATTR_DIRECTORY)) {
            return FR_NO_FILE;
        }
        const uint32_t cluster = entry_cluster(entry);
        dir->start_cluster = dir->current_cluster = cluster;
        // A cluster outside the data area gives sector 0: the listing is empty.
        dir->current_sector = fs_cluster_sector(volume, cluster);
        dir->index = 2; // skip "." and ".."
    }
    dir->mount_id = volume->mount_id;
    return FR_OK;
}

FsResult dir_read(DirObject* dir, FileInfo* info) {
    const FsResult result = fs_object_check(dir->volume, dir->mount_id);
    if (result != FR_OK) {
        return result;
    }
    Volume* volume = dir->volume;
    info->name[0] = 0;
    while (dir->current_sector != 0) {
        if (!fs_window_load(volume, dir->current_sector)) {
            return FR_RW_ERROR;
        }
        const uint8_t* entry = entry_in_window(volume, dir->index);
        if (entry[DIR_NAME] == DIR_MARK_END) {
            break; // stays on the end mark, so every later call ends here too
        }
        if (entry_is_item(entry)) {
            fill_info(info, entry);
        }
        const uint8_t step = dir_step(dir);
        if (step == DIR_STEP_ERROR) {
            info->name[0] = 0; // not an end: the same item comes again once the FAT reads
            return FR_RW_ERROR;
        }
        if (step == DIR_STEP_END) {
            dir->current_sector = 0;
        }
        if (info->name[0] != 0) {
            break;
        }
    }
    return FR_OK;
}

FsResult fs_getfree(const char* path, uint32_t* free_clusters, Volume** volume_out) {
    Volume* volume = nullptr;
    FsResult result = fs_ensure_mounted(&path, &volume, 0);
    if (result != FR_OK) {
        return result;
    }
    *volume_out = volume;
    if (volume->free_clusters <= volume->cluster_limit - 2) {
        *free_clusters = volume->free_clusters;
        return FR_OK;
    }
    uint32_t count = 0;
    if (volume->fat_type == TYPE_FAT12) {
        for (uint32_t cluster = 2; cluster < volume->cluster_limit; ++cluster) {
            uint32_t entry = 0;
            if (!fat12_entry(volume, cluster, &entry)) {
                return FR_RW_ERROR;
            }
            if (entry == 0) {
                ++count;
            }
        }
    } else {
        result = count_free_by_sector(volume, &count);
        if (result != FR_OK) {
            return result;
        }
    }
    volume->free_clusters = count;
    if (volume->fat_type == TYPE_FAT32) {
        volume->fsinfo_dirty = 1;
    }
    *free_clusters = count;
    return FR_OK;
}
