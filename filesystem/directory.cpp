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
    // Entries 0 and 1 are reserved: zeroed on a damaged volume, they would make the count exceed
    // the number of clusters. A sector that cannot be read fails the count; taken as used, it
    // would be reported, and kept, as the volume's free space.
    uint32_t count = 0;
    for (uint32_t cluster = 2; cluster < volume->cluster_limit; ++cluster) {
        uint32_t entry = 0;
        if (!fs_fat_entry(volume, cluster, &entry)) {
            return FR_RW_ERROR;
        }
        if (entry == 0) {
            ++count;
        }
    }
    volume->free_clusters = count;
    if (volume->fat_type == TYPE_FAT32) {
        volume->fsinfo_dirty = 1;
    }
    *free_clusters = count;
    return FR_OK;
}
