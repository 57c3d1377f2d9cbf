// Opening, creating and truncating files.
#include <cstring>

#include "filesystem/bytes.h"
#include "filesystem/dir_entry.h"
#include "filesystem/fat_layout.h"
#include "filesystem/file_sync.h"
#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "filesystem/path.h"
#include "filesystem/window.h"

namespace {

constexpr uint8_t MODE_BITS = 0x1F;
constexpr uint8_t WRITE_INTENT_BITS =
    MODE_WRITE | MODE_CREATE_NEW | MODE_CREATE_ALWAYS | MODE_OPEN_ALWAYS;
constexpr uint8_t CREATION_BITS = MODE_CREATE_NEW | MODE_CREATE_ALWAYS | MODE_OPEN_ALWAYS;

// A created or truncated file: archive bit alone, creation and write time now.
void stamp_entry(Volume* volume, uint8_t* entry) {
    entry[DIR_ATTRIBUTES] = ATTR_ARCHIVE;
    const uint32_t now = fat_timestamp();
    store32(entry + DIR_CREATE_TIME, now);
    store32(entry + DIR_WRITE_TIME, now);
    volume->window_dirty = 1;
}

// Empties the file of `entry`: the entry first, then the old chain. The window ends on the
// entry's sector again.
FsResult truncate_entry(Volume* volume, uint8_t* entry) {
    const uint32_t old_start = entry_cluster(entry);
    entry_set_cluster(entry, 0);
    store32(entry + DIR_SIZE, 0);
    volume->window_dirty = 1;
    const uint32_t entry_sector = volume->window_sector;
    if (!fs_chain_free(volume, old_start)) {
        return FR_RW_ERROR;
    }
    if (!fs_window_load(volume, entry_sector)) {
        return FR_RW_ERROR;
    }
    // The next allocation starts at the freed cluster; 0xFFFFFFFF (no cluster) means no hint.
    volume->last_cluster = old_start - 1;
    return FR_OK;
}

// Finds or makes the entry the mode asks for; *mode gains MODE_CREATE_ALWAYS when the file was
// created or truncated.
FsResult find_or_create_entry(Volume* volume, const char* path, uint8_t* mode, uint8_t** entry) {
    DirObject dir{};
    dir.volume = volume;
    ShortName name{};
    FsResult result = dir_walk_path(&dir, &name, path, entry);
    if (!(*mode & CREATION_BITS)) {
        if (result != FR_OK) {
            return result;
        }
        if (*entry == nullptr || ((*entry)[DIR_ATTRIBUTES] & ATTR_DIRECTORY)) {
            return FR_NO_FILE;
        }
        if ((*mode & MODE_WRITE) && ((*entry)[DIR_ATTRIBUTES] & ATTR_READ_ONLY)) {
            return FR_DENIED;
        }
        return FR_OK;
    }
    if (result == FR_OK) {
        if (*mode & MODE_CREATE_NEW) {
            return FR_EXIST;
        }
        if (*entry == nullptr || ((*entry)[DIR_ATTRIBUTES] & (ATTR_READ_ONLY | ATTR_DIRECTORY))) {
            return FR_DENIED;
        }
        if (*mode & MODE_CREATE_ALWAYS) {
            result = truncate_entry(volume, *entry);
            if (result != FR_OK) {
                return result;
            }
            stamp_entry(volume, *entry);
        }
        return FR_OK;
    }
    if (result != FR_NO_FILE) {
        return result;
    }
    result = dir_claim_entry(&dir, entry);
    if (result != FR_OK) {
        return result;
    }
    std::memset(*entry, 0, DIR_ENTRY_SIZE);
    entry_set_name(*entry, name);
    *mode = static_cast<uint8_t>(*mode | MODE_CREATE_ALWAYS);
    stamp_entry(volume, *entry);
    return FR_OK;
}

} // namespace

FsResult file_open(FileObject* file, const char* path, uint8_t mode) {
    file->volume = nullptr;
    uint8_t m = static_cast<uint8_t>(mode & MODE_BITS);
    Volume* volume = nullptr;
    FsResult result = fs_ensure_mounted(&path, &volume, m & WRITE_INTENT_BITS);
    if (result != FR_OK) {
        return result;
    }
    uint8_t* entry = nullptr;
    result = find_or_create_entry(volume, path, &m, &entry);
    if (result != FR_OK) {
        return result;
    }
    file->dir_entry = entry;
    file->dir_sector = volume->window_sector;
    file->flags = m;
    file->start_cluster = entry_cluster(entry);
    file->file_size = load32(entry + DIR_SIZE);
    file->fptr = 0;
    file->sectors_left = 1;
    file->current_cluster = 0;
    file->current_sector = 0;
    file->chain_run = 0;
    // A new or emptied entry and the freed chain reach the card before the caller hears FR_OK,
    // so they stand even when the file is then closed unwritten.
    if ((m & MODE_CREATE_ALWAYS) && fs_sync_volume(volume) != FR_OK) {
        return FR_RW_ERROR;
    }
    file->mount_id = volume->mount_id;
    file->volume = volume;
    return FR_OK;
}
