// Removing, making, re-attributing and renaming directory entries by path.
#include <cstring>

#include "card/card.h"
#include "filesystem/bytes.h"
#include "filesystem/dir_entry.h"
#include "filesystem/fat_layout.h"
#include "filesystem/file_sync.h"
#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "filesystem/path.h"
#include "filesystem/window.h"

namespace {

constexpr uint8_t CHMOD_BITS = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;
constexpr uint32_t DOT_DOT_ENTRY = 1; // index of ".." in a subdirectory

// The cluster a ".." entry names for `parent`: 0 stands for the root on every FAT type.
uint32_t parent_reference(const Volume* volume, uint32_t parent) {
    return volume->fat_type == TYPE_FAT32 && parent == volume->dir_start ? 0 : parent;
}

bool is_root_cluster(const Volume* volume, uint32_t cluster) {
    return cluster == 0 || (volume->fat_type == TYPE_FAT32 && cluster == volume->dir_start);
}

// Walks `path` for an operation that changes the volume.
FsResult walk_for_change(const char** path, DirObject* dir, ShortName* name, uint8_t** entry,
                         LongNameRun* run) {
    Volume* volume = nullptr;
    const FsResult result = fs_ensure_mounted(path, &volume, 1);
    if (result != FR_OK) {
        return result;
    }
    dir->volume = volume;
    return dir_walk_path(dir, name, *path, entry, run);
}

// Marks deleted the long-name entries of `run` that still carry `checksum`. Other tools write
// them before a short entry; left behind, they are orphaned parts of a name.
FsResult erase_long_name(const LongNameRun& run, uint8_t checksum) {
    if (run.length == 0 || run.checksum != checksum) {
        return FR_OK;
    }
    DirObject at = run.start;
    Volume* volume = at.volume;
    for (uint32_t k = 0; k < run.length; ++k) {
        if (k != 0) {
            const uint8_t step = dir_step(&at);
            if (step == DIR_STEP_ERROR) {
                return FR_RW_ERROR;
            }
            if (step == DIR_STEP_END) {
                return FR_OK;
            }
        }
        if (!fs_window_load(volume, at.current_sector)) {
            return FR_RW_ERROR;
        }
        uint8_t* entry = entry_in_window(volume, at.index);
        if (entry[DIR_NAME] != DIR_MARK_DELETED && entry[DIR_NAME] != DIR_MARK_END &&
            entry[DIR_ATTRIBUTES] == ATTR_LONG_NAME && entry[LONG_NAME_CHECKSUM] == checksum) {
            entry[DIR_NAME] = DIR_MARK_DELETED;
            volume->window_dirty = 1;
        }
    }
    return FR_OK;
}

// Marks the entry at `at` deleted together with the long name before it. `checksum` is taken
// from the entry's name while it was known.
FsResult erase_entry(const DirObject& at, const LongNameRun& run, uint8_t checksum) {
    const FsResult result = erase_long_name(run, checksum);
    if (result != FR_OK) {
        return result;
    }
    Volume* volume = at.volume;
    if (!fs_window_load(volume, at.current_sector)) {
        return FR_RW_ERROR;
    }
    entry_in_window(volume, at.index)[DIR_NAME] = DIR_MARK_DELETED;
    volume->window_dirty = 1;
    return FR_OK;
}

// Whether the directory of `cluster` holds an item; FR_OK for empty, FR_DENIED for not.
FsResult check_directory_empty(Volume* volume, uint32_t cluster) {
    DirObject dir{};
    dir.volume = volume;
    dir.start_cluster = dir.current_cluster = cluster;
    dir.current_sector = fs_cluster_sector(volume, cluster);
    dir.index = 2; // "." and ".." do not count
    // A cluster outside the data area holds nothing the volume could list.
    if (dir.current_sector == 0) {
        return FR_OK;
    }
    for (;;) {
        if (!fs_window_load(volume, dir.current_sector)) {
            return FR_RW_ERROR;
        }
        const uint8_t* entry = entry_in_window(volume, dir.index);
        if (entry[DIR_NAME] == DIR_MARK_END) {
            return FR_OK;
        }
        if (entry_is_item(entry)) {
            return FR_DENIED;
        }
        const uint8_t step = dir_step(&dir);
        if (step == DIR_STEP_ERROR) {
            return FR_RW_ERROR;
        }
        if (step == DIR_STEP_END) {
            return FR_OK;
        }
    }
}

// Loads the ".." entry of the directory whose first cluster is `cluster`; null when that
// directory has none where it belongs, or when the cluster is outside the data area.
// *failed tells a card error apart.
uint8_t* load_dot_dot(Volume* volume, uint32_t cluster, bool* failed) {
    *failed = false;
    const uint32_t sector = fs_cluster_sector(volume, cluster);
    if (sector == 0) {
        return nullptr;
    }
    if (!fs_window_load(volume, sector)) {
        *failed = true;
        return nullptr;
    }
    uint8_t* entry = entry_in_window(volume, DOT_DOT_ENTRY);
    static const uint8_t dot_dot[DIR_NAME_LENGTH] = {'.', '.', ' ', ' ', ' ', ' ',
                                                     ' ', ' ', ' ', ' ', ' '};
    if (std::memcmp(entry + DIR_NAME, dot_dot, sizeof(dot_dot)) != 0 ||
        !(entry[DIR_ATTRIBUTES] & ATTR_DIRECTORY)) {
        return nullptr;
    }
    return entry;
}

// FR_OK when the directory `parent` (reached by a walk of `depth` levels) lies outside the
// directory `moved`; FR_DENIED when it is `moved` or lies below it. The ".." entries lead from
// `parent` to the root in `depth` steps on a sound volume; when they do not, nothing proves the
// move safe and it is refused as damage.
FsResult check_outside(Volume* volume, uint32_t parent, uint32_t moved, uint32_t depth) {
    // A damaged entry that names the FAT32 root cluster stands for the root: every directory
    // lies below it.
    if (is_root_cluster(volume, moved)) {
        return FR_DENIED;
    }
    for (uint32_t level = 0;; ++level) {
        if (parent == moved) {
            return FR_DENIED;
        }
        if (is_root_cluster(volume, parent)) {
            return FR_OK;
        }
        if (level == depth) {
            return FR_RW_ERROR;
        }
        bool failed = false;
        const uint8_t* dot_dot = load_dot_dot(volume, parent, &failed);
        if (dot_dot == nullptr) {
            return FR_RW_ERROR;
        }
        parent = entry_cluster(dot_dot);
    }
}

uint32_t count_levels(const char* path) {
    uint32_t slashes = 0;
    for (; *path != 0; ++path) {
        slashes += *path == '/';
    }
    return slashes;
}

} // namespace

FsResult fs_unlink(const char* path) {
    DirObject dir{};
    ShortName name{};
    uint8_t* entry = nullptr;
    LongNameRun run{};
    FsResult result = walk_for_change(&path, &dir, &name, &entry, &run);
    if (result != FR_OK) {
        return result;
    }
    if (entry == nullptr) {
        return FR_INVALID_NAME;
    }
    if (entry[DIR_ATTRIBUTES] & ATTR_READ_ONLY) {
        return FR_DENIED;
    }
    Volume* volume = dir.volume;
    uint32_t cluster = entry_cluster(entry);
    const uint8_t checksum = dir_name_checksum(entry + DIR_NAME);
    // A damaged entry that names the FAT32 root cluster goes alone: freeing that chain would
    // take the whole tree with it.
    if (volume->fat_type == TYPE_FAT32 && cluster == volume->dir_start) {
        cluster = 0;
    }
    if (entry[DIR_ATTRIBUTES] & ATTR_DIRECTORY) {
        result = check_directory_empty(volume, cluster);
        if (result != FR_OK) {
            return result;
        }
    }
    result = erase_entry(dir, run, checksum);
    if (result != FR_OK) {
        return result;
    }
    if (!fs_chain_free(volume, cluster)) {
        return FR_RW_ERROR;
    }
    return fs_sync_volume(volume);
}

FsResult fs_mkdir(const char* path) {
    DirObject dir{};
    ShortName name{};
    uint8_t* entry = nullptr;
    FsResult result = walk_for_change(&path, &dir, &name, &entry, nullptr);
    if (result == FR_OK) {
        return FR_EXIST;
    }
    if (result != FR_NO_FILE) {
        return result;
    }
    result = dir_claim_entry(&dir, &entry);
    if (result != FR_OK) {
        return result;
    }
    Volume* volume = dir.volume;
    const uint32_t entry_sector = volume->window_sector;
    const uint32_t entry_offset = static_cast<uint32_t>(entry - volume->window);
    const uint32_t cluster = fs_cluster_find_free(volume, volume->last_cluster, 0);
    if (cluster == 0) {
        return FR_DENIED;
    }
    if (cluster == 1) {
        return FR_RW_ERROR;
    }
    // The new cluster is cleared and given its "." and ".." on the card before the FAT claims
    // it, and the FAT before the entry names it: a cut in between loses nothing that was there.
    if (!fs_cluster_clear(volume, cluster, 1)) {
        return FR_RW_ERROR;
    }
    const uint32_t now = fat_timestamp();
    uint8_t* dot = volume->window;
    std::memset(dot + DIR_NAME, ' ', DIR_NAME_LENGTH);
    dot[DIR_NAME] = '.';
    dot[DIR_ATTRIBUTES] = ATTR_DIRECTORY;
    store32(dot + DIR_WRITE_TIME, now);
    uint8_t* dot_dot = dot + DIR_ENTRY_SIZE;
    std::memcpy(dot_dot, dot, DIR_ENTRY_SIZE);
    dot_dot[DIR_NAME + 1] = '.';
    entry_set_cluster(dot, cluster);
    entry_set_cluster(dot_dot, parent_reference(volume, dir.start_cluster));
    volume->window_dirty = 1;
    if (!fs_window_load(volume, 0)) {
        // Kept, the window would be written over the cluster once a file owns it.
        volume->window_sector = 0;
        volume->window_dirty = 0;
        return FR_RW_ERROR;
    }
    if (!fs_cluster_link(volume, 0, cluster) || !fs_window_load(volume, entry_sector)) {
        return FR_RW_ERROR;
    }
    entry = volume->window + entry_offset;
    std::memset(entry, 0, DIR_ENTRY_SIZE);
    entry_set_name(entry, name);
    entry[DIR_ATTRIBUTES] = ATTR_DIRECTORY;
    store32(entry + DIR_WRITE_TIME, now);
    entry_set_cluster(entry, cluster);
    volume->window_dirty = 1;
    return fs_sync_volume(volume);
}

FsResult fs_chmod(const char* path, uint8_t value, uint8_t mask) {
    DirObject dir{};
    ShortName name{};
    uint8_t* entry = nullptr;
    const FsResult result = walk_for_change(&path, &dir, &name, &entry, nullptr);
    if (result != FR_OK) {
        return result;
    }
    if (entry == nullptr) {
        return FR_INVALID_NAME;
    }
    const uint8_t bits = mask & CHMOD_BITS;
    entry[DIR_ATTRIBUTES] = static_cast<uint8_t>((entry[DIR_ATTRIBUTES] & ~bits) | (value & bits));
    dir.volume->window_dirty = 1;
    return fs_sync_volume(dir.volume);
}

FsResult fs_rename(const char* old_path, const char* new_path) {
    DirObject dir{};
    ShortName name{};
    uint8_t* entry = nullptr;
    LongNameRun run{};
    FsResult result = walk_for_change(&old_path, &dir, &name, &entry, &run);
    if (result != FR_OK) {
        return result;
    }
    if (entry == nullptr) {
        return FR_NO_FILE;
    }
    Volume* volume = dir.volume;
    uint8_t kept[DIR_ENTRY_SIZE - DIR_ATTRIBUTES];
    std::memcpy(kept, entry + DIR_ATTRIBUTES, sizeof(kept));
    const uint8_t checksum = dir_name_checksum(entry + DIR_NAME);
    const DirObject old_at = dir;
    const bool directory = (kept[0] & ATTR_DIRECTORY) != 0;
    const uint32_t cluster = entry_cluster(entry);

    result = dir_walk_path(&dir, &name, new_path, &entry);
    if (result == FR_OK) {
        // An empty new path names the root, which can never be a new name.
        return entry == nullptr ? FR_INVALID_NAME : FR_EXIST;
    }
    if (result != FR_NO_FILE) {
        return result;
    }
    const bool moved = dir.start_cluster != old_at.start_cluster;
    // A directory whose cluster lies outside the data area cannot be walked into, so nothing
    // can lie below it.
    if (directory && moved && fs_cluster_sector(volume, cluster) != 0) {
        // Inside itself the directory would leave the tree and take its contents along.
        result = check_outside(volume, dir.start_cluster, cluster, count_levels(new_path));
        if (result != FR_OK) {
            return result;
        }
    }
    const uint32_t new_parent = dir.start_cluster;
    result = dir_claim_entry(&dir, &entry);
    if (result != FR_OK) {
        return result;
    }
    std::memcpy(entry + DIR_ATTRIBUTES, kept, sizeof(kept));
    entry_set_name(entry, name);
    volume->window_dirty = 1;
    // New entry, then "..", then the old entry's end: a cut at any point leaves the directory
    // reachable with the right parent, at worst also under its old name.
    if (directory && moved) {
        bool failed = false;
        uint8_t* dot_dot = load_dot_dot(volume, cluster, &failed);
        if (failed) {
            return FR_RW_ERROR;
        }
        if (dot_dot != nullptr) {
            entry_set_cluster(dot_dot, parent_reference(volume, new_parent));
            volume->window_dirty = 1;
        }
    }
    result = erase_entry(old_at, run, checksum);
    if (result != FR_OK) {
        return result;
    }
    return fs_sync_volume(volume);
}
