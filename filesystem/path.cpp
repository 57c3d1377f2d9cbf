#include "filesystem/path.h"

#include <cstring>

#include "filesystem/dir_entry.h"
#include "filesystem/fat_layout.h"
#include "filesystem/window.h"

namespace {

constexpr uint32_t INDEX_LIMIT = 0x10000; // DirObject::index is 16 bits wide

uint8_t* current_entry(const DirObject* dir) {
    return entry_in_window(dir->volume, dir->index);
}

// Result for a name that was not found: a missing directory on the way, or a missing last item.
FsResult not_found(uint8_t ended) {
    return ended == DIR_PACK_MORE ? FR_NO_PATH : FR_NO_FILE;
}

// Extends or restarts the run of long-name entries with the entry `dir` stands on (not a match).
void note_long_name(LongNameRun* run, const DirObject* dir, const uint8_t* entry) {
    if (entry[DIR_NAME] == DIR_MARK_DELETED || entry[DIR_ATTRIBUTES] != ATTR_LONG_NAME) {
        run->length = 0;
        return;
    }
    const uint8_t checksum = entry[LONG_NAME_CHECKSUM];
    if (run->length == 0 || checksum != run->checksum) {
        run->start = *dir;
        run->length = 0;
        run->checksum = checksum;
    }
    ++run->length;
}

} // namespace

uint8_t dir_name_checksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < DIR_NAME_LENGTH; ++i) {
        sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
    }
    return sum;
}

uint8_t dir_pack_name(const char** cursor, ShortName* name) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*cursor);
    std::memset(name->text, ' ', sizeof(name->text));
    uint32_t n = 0;
    uint32_t limit = DIR_BODY_LENGTH;
    bool lead = false;
    uint8_t upper = CASE_LOWER_BASE | CASE_LOWER_EXT;
    uint8_t lower = 0;
    for (;;) {
        uint8_t b = *p;
        // The NUL that ends the path is not passed, so the cursor never leaves the string.
        if (b == 0) {
            *cursor = reinterpret_cast<const char*>(p);
            if (n == 0) {
                return DIR_PACK_INVALID;
            }
            name->case_flags = upper & lower;
            return DIR_PACK_LAST;
        }
        ++p;
        *cursor = reinterpret_cast<const char*>(p);
        const uint8_t part = limit == DIR_BODY_LENGTH ? CASE_LOWER_BASE : CASE_LOWER_EXT;
        if (b == '/') {
            if (n == 0) {
                return DIR_PACK_INVALID;
            }
            name->case_flags = upper & lower;
            return DIR_PACK_MORE;
        }
        if (b <= 0x20 || b == 0x7F) {
            return DIR_PACK_INVALID;
        }
        if (b == '.') {
            if (lead || n == 0 || n > DIR_BODY_LENGTH) {
                return DIR_PACK_INVALID;
            }
            n = DIR_BODY_LENGTH;
            limit = DIR_NAME_LENGTH;
            continue;
        }
        if (double_byte_lead(b)) {
            if (n == 0 && b == DIR_MARK_DELETED) {
                b = DIR_MARK_KANJI_E5;
            }
            lead = !lead;
        } else if (b == '"' || (b >= 0x2A && b <= 0x2C) || (b >= 0x3A && b <= 0x3F)) {
            return DIR_PACK_INVALID;
        } else if (b < 0x40) {
            lead = false;
        } else if (lead) {
            lead = false; // second byte of a pair: stored as it stands
        } else if (b == '|' || (b >= 0x5B && b <= 0x5D)) {
            return DIR_PACK_INVALID;
        } else if (b >= 'A' && b <= 'Z') {
            upper = static_cast<uint8_t>(upper & ~part);
        } else if (b >= 'a' && b <= 'z') {
            lower = static_cast<uint8_t>(lower | part);
            b = static_cast<uint8_t>(b - 0x20);
        }
        if (n >= limit) {
            return DIR_PACK_INVALID;
        }
        name->text[n++] = b;
    }
}

uint8_t dir_step(DirObject* dir) {
    const uint32_t next = static_cast<uint32_t>(dir->index) + 1;
    // Past 65535 entries the index would wrap and revisit the first ones: end the directory,
    // which also ends any walk round a chain that loops.
    if (next >= INDEX_LIMIT) {
        return DIR_STEP_END;
    }
    Volume* volume = dir->volume;
    // The fixed root ends at its entry count, which need not fill its last sector.
    if (dir->current_cluster == 0 && next >= volume->root_entries) {
        return DIR_STEP_END;
    }
    if (next % DIR_ENTRIES_PER_SECTOR != 0) {
        dir->index = static_cast<uint16_t>(next);
        return DIR_STEP_MOVED;
    }
    if (dir->current_cluster == 0 ||
        ((next / DIR_ENTRIES_PER_SECTOR) & (volume->cluster_size - 1u)) != 0) {
        ++dir->current_sector;
    } else {
        const uint32_t cluster = fs_fat_read(volume, dir->current_cluster);
        if (cluster == 1) {
            return DIR_STEP_ERROR;
        }
        if (!fs_cluster_valid(volume, cluster)) {
            return DIR_STEP_END;
        }
        dir->current_cluster = cluster;
        dir->current_sector = fs_cluster_sector(volume, cluster);
    }
    dir->index = static_cast<uint16_t>(next);
    return DIR_STEP_MOVED;
}

FsResult dir_walk_path(DirObject* dir, ShortName* name, const char* path, uint8_t** entry,
                       LongNameRun* run) {
    Volume* volume = dir->volume;
    *entry = nullptr;
    if (run != nullptr) {
        run->length = 0;
    }
    dir->index = 0;
    if (volume->fat_type == TYPE_FAT32) {
        dir->start_cluster = dir->current_cluster = volume->dir_start;
        dir->current_sector = fs_cluster_sector(volume, volume->dir_start);
    } else {
        dir->start_cluster = dir->current_cluster = 0;
        dir->current_sector = volume->dir_start;
    }
    if (*path == 0) {
        return FR_OK;
    }
    const char* cursor = path;
    uint8_t ended = dir_pack_name(&cursor, name);
    if (ended == DIR_PACK_INVALID) {
        return FR_INVALID_NAME;
    }
    for (;;) {
        uint8_t* found;
        for (;;) {
            if (!fs_window_load(volume, dir->current_sector)) {
                return FR_RW_ERROR;
            }
            found = current_entry(dir);
            if (found[DIR_NAME] == DIR_MARK_END) {
                return not_found(ended);
            }
            if (entry_is_item(found) && entry_has_name(found, *name)) {
                break;
            }
            if (run != nullptr) {
                note_long_name(run, dir, found);
            }
            const uint8_t step = dir_step(dir);
            if (step == DIR_STEP_ERROR) {
                return FR_RW_ERROR;
            }
            if (step == DIR_STEP_END) {
                return not_found(ended);
            }
        }
        if (ended == DIR_PACK_LAST) {
            *entry = found;
            return FR_OK;
        }
        if (!(found[DIR_ATTRIBUTES] & ATTR_DIRECTORY)) {
            return FR_NO_PATH;
        }
        const uint32_t cluster = entry_cluster(found);
        const uint32_t sector = fs_cluster_sector(volume, cluster);
        // An entry that points outside the data area is damage, not a missing name.
        if (sector == 0) {
            return FR_RW_ERROR;
        }
        dir->start_cluster = dir->current_cluster = cluster;
        dir->current_sector = sector;
        dir->index = 2; // skip "." and ".."
        if (run != nullptr) {
            run->length = 0;
        }
        ended = dir_pack_name(&cursor, name);
        if (ended == DIR_PACK_INVALID) {
            return FR_INVALID_NAME;
        }
    }
}

FsResult dir_claim_entry(DirObject* dir, uint8_t** entry) {
    Volume* volume = dir->volume;
    if (dir->start_cluster != 0) {
        dir->current_cluster = dir->start_cluster;
        dir->current_sector = fs_cluster_sector(volume, dir->start_cluster);
    } else {
        dir->current_sector = volume->dir_start;
    }
    dir->index = 0;
    if (!fs_window_load(volume, dir->current_sector)) {
        return FR_RW_ERROR;
    }
    for (;;) {
        uint8_t* candidate = current_entry(dir);
        if (candidate[DIR_NAME] == DIR_MARK_END || candidate[DIR_NAME] == DIR_MARK_DELETED) {
            *entry = candidate;
            return FR_OK;
        }
        const uint8_t step = dir_step(dir);
        if (step == DIR_STEP_ERROR) {
            return FR_RW_ERROR;
        }
        if (step == DIR_STEP_END) {
            break;
        }
        if (!fs_window_load(volume, dir->current_sector)) {
            return FR_RW_ERROR;
        }
    }
    // A fixed root cannot grow, and entries past the index limit could never be reached.
    if (dir->start_cluster == 0 || dir->index == INDEX_LIMIT - 1) {
        return FR_DENIED;
    }
    // Grow only a chain that really ends here: a free entry or a link is damage, and extending
    // it would clear or lose a cluster that may hold live entries.
    const uint32_t following = fs_fat_read(volume, dir->current_cluster);
    if (following < volume->cluster_limit) {
        return FR_RW_ERROR;
    }
    const uint32_t cluster =
        fs_cluster_find_free(volume, dir->current_cluster, dir->current_cluster);
    if (cluster == 0) {
        return FR_DENIED;
    }
    if (cluster == 1) {
        return FR_RW_ERROR;
    }
    // Zero the new cluster on the card before the FAT links it: a cut in between leaves a free
    // cluster, never stale bytes inside the directory.
    if (!fs_cluster_clear(volume, cluster, 0)) {
        return FR_RW_ERROR;
    }
    const uint32_t sector = volume->window_sector;
    if (!fs_cluster_link(volume, dir->current_cluster, cluster) || !fs_window_load(volume, 0)) {
        return FR_RW_ERROR;
    }
    // The window is the cluster's first sector again, known to be zeros on the card.
    volume->window_sector = sector;
    std::memset(volume->window, 0, sizeof(volume->window));
    volume->window_dirty = 1;
    dir->current_cluster = cluster;
    dir->current_sector = sector;
    dir->index = static_cast<uint16_t>(dir->index + 1);
    *entry = volume->window;
    return FR_OK;
}
