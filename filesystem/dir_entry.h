// Access to the fields of a 32-byte directory entry, and to an entry inside the window.
#pragma once

#include <cstdint>
#include <cstring>

#include "filesystem/bytes.h"
#include "filesystem/fat_layout.h"
#include "filesystem/ombrel.h"

// Entry `index` of a directory in the window that holds its sector.
inline uint8_t* entry_in_window(Volume* volume, uint32_t index) {
    return volume->window + (index % DIR_ENTRIES_PER_SECTOR) * DIR_ENTRY_SIZE;
}

// First cluster named by an entry; 0 = no data yet.
inline uint32_t entry_cluster(const uint8_t* entry) {
    return static_cast<uint32_t>(load16(entry + DIR_CLUSTER_HIGH)) << 16 |
           load16(entry + DIR_CLUSTER_LOW);
}

inline void entry_set_cluster(uint8_t* entry, uint32_t cluster) {
    store16(entry + DIR_CLUSTER_HIGH, static_cast<uint16_t>(cluster >> 16));
    store16(entry + DIR_CLUSTER_LOW, static_cast<uint16_t>(cluster));
}

// Whether the entry's name is `name`.
inline bool entry_has_name(const uint8_t* entry, const ShortName& name) {
    return std::memcmp(entry + DIR_NAME, name.text, sizeof(name.text)) == 0;
}

// Gives the entry the name and its case flags.
inline void entry_set_name(uint8_t* entry, const ShortName& name) {
    std::memcpy(entry + DIR_NAME, name.text, sizeof(name.text));
    entry[DIR_CASE_FLAGS] = name.case_flags;
}

// Whether the entry stands for an item that searches, listings and the emptiness test see: in
// use, and neither a volume label nor a long-name entry. The end mark is tested apart.
inline bool entry_is_item(const uint8_t* entry) {
    return entry[DIR_NAME] != DIR_MARK_DELETED && !(entry[DIR_ATTRIBUTES] & ATTR_VOLUME_ID);
}
