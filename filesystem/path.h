// Path segments as 8.3 names, stepping through directories and finding free entries.
#pragma once

#include "filesystem/ombrel.h"

// Code page 932 (Shift_JIS) lead bytes: the byte after one is the second half of a character.
inline bool double_byte_lead(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// The run of live long-name entries with one checksum that ends right before an entry. The
// chain has no back links, so the walk notes where the run began while it steps forward.
struct LongNameRun {
    DirObject start;  // position of the run's first entry
    uint16_t length;  // entries in the run; 0 = none
    uint8_t checksum; // their checksum byte
};

// Checksum of 11 short-name bytes, as long-name entries carry it.
uint8_t dir_name_checksum(const uint8_t* name11);

// Walks `path` (after its drive part) from the root. On FR_OK *entry is the entry found in the
// window, or null for the root; on FR_NO_FILE `dir` stands in the directory that lacks `name`.
// With `run`, also notes the long-name entries directly before the entry found.
FsResult dir_walk_path(DirObject* dir, ShortName* name, const char* path, uint8_t** entry,
                       LongNameRun* run = nullptr);

// Results of dir_step.
constexpr uint8_t DIR_STEP_END = 0;   // the directory ends here (end of the root or of the chain)
constexpr uint8_t DIR_STEP_MOVED = 1; // `dir` names the next entry
constexpr uint8_t DIR_STEP_ERROR = 2; // the FAT could not be read: not an end, nothing is known

// Moves to the next entry.
uint8_t dir_step(DirObject* dir);

// Results of dir_pack_name: the byte that ended a valid segment, or 1 for a segment that breaks
// the name rules.
constexpr uint8_t DIR_PACK_LAST = 0;    // the NUL: the path's last segment
constexpr uint8_t DIR_PACK_MORE = '/';  // more segments follow
constexpr uint8_t DIR_PACK_INVALID = 1; // not a valid 8.3 name

// Packs the segment at *cursor and leaves the cursor behind it (on its NUL, or after its '/').
uint8_t dir_pack_name(const char** cursor, ShortName* name);

// A free entry in the directory dir_walk_path left `dir` in, stretching a full subdirectory.
FsResult dir_claim_entry(DirObject* dir, uint8_t** entry);
