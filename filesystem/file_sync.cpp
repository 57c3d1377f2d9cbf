#include "filesystem/file_sync.h"

#include <cstring>

#include "card/card.h"
#include "filesystem/bytes.h"
#include "filesystem/dir_entry.h"
#include "filesystem/fat_layout.h"
#include "filesystem/mount.h"
#include "filesystem/window.h"

FsResult fs_sync_volume(Volume* volume) {
    // Callers change entries in the window without marking it; an untracked window has nothing
    // of the card in it and must never be written.
    if (volume->window_sector != 0) {
        volume->window_dirty = 1;
    }
    if (!fs_window_load(volume, 0)) {
        return FR_RW_ERROR;
    }
    if (volume->fat_type == TYPE_FAT32 && volume->fsinfo_dirty && volume->fsinfo_sector != 0) {
        volume->window_sector = 0;
        std::memset(volume->window, 0, sizeof(volume->window));
        fsinfo_store(volume->window, volume->free_clusters, volume->last_cluster);
        // Not reported, but kept pending: the next sync tries again.
        if (card_write(volume->drive_number, volume->window, volume->fsinfo_sector, 1) == DR_OK) {
            volume->fsinfo_dirty = 0;
        }
    }
    if (card_control(volume->drive_number, DC_SYNC, nullptr) != DR_OK) {
        return FR_RW_ERROR;
    }
    return FR_OK;
}

FsResult file_sync(FileObject* file) {
    const FsResult checked = fs_object_check(file->volume, file->mount_id);
    if (checked != FR_OK) {
        return checked;
    }
    if (!(file->flags & FILE_MODIFIED)) {
        return FR_OK;
    }
    Volume* volume = file->volume;
    if (file->flags & FILE_BUFFER_DIRTY) {
        if (card_write(volume->drive_number, file->buffer, file->current_sector, 1) != DR_OK) {
            return FR_RW_ERROR;
        }
        file->flags = static_cast<uint8_t>(file->flags & ~FILE_BUFFER_DIRTY);
    }
    if (!fs_window_load(volume, file->dir_sector)) {
        return FR_RW_ERROR;
    }
    uint8_t* entry = file->dir_entry;
    entry[DIR_ATTRIBUTES] |= ATTR_ARCHIVE;
    store32(entry + DIR_SIZE, file->file_size);
    entry_set_cluster(entry, file->start_cluster);
    store32(entry + DIR_WRITE_TIME, fat_timestamp());
    volume->window_dirty = 1;
    const FsResult result = fs_sync_volume(volume);
    // Only once the entry is on the card: a failed sync (or close) can then simply be repeated.
    if (result == FR_OK) {
        file->flags = static_cast<uint8_t>(file->flags & ~FILE_MODIFIED);
    }
    return result;
}

FsResult file_close(FileObject* file) {
    const FsResult result = file_sync(file);
    if (result == FR_OK) {
        file->volume = nullptr;
    }
    return result;
}
