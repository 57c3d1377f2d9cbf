// The volume's sector window, cluster geometry, FAT entries and cluster chains.
#pragma once

#include "filesystem/ombrel.h"

// Makes the window hold `sector`, writing a dirty window back first (with the FAT copies when it
// holds a first-FAT sector). Sector 0 only writes back. 1 = done, 0 = a card transfer failed.
uint8_t fs_window_load(Volume* volume, uint32_t sector);

// Whether `cluster` names a data cluster of the volume (2 to cluster_limit - 1).
inline bool fs_cluster_valid(const Volume* volume, uint32_t cluster) {
    return cluster >= 2 && cluster < volume->cluster_limit;
}

// First sector of a cluster; 0 for a cluster outside 2 to cluster_limit - 1.
uint32_t fs_cluster_sector(const Volume* volume, uint32_t cluster);

// The one decoder of FAT entries: stores the entry of a cluster (FAT32 without its top four bits)
// in *value. 1 = read, 0 = the cluster is outside the volume or a FAT sector cannot be loaded.
uint8_t fs_fat_entry(Volume* volume, uint32_t cluster, uint32_t* value);

// The FAT entry of a cluster, as fs_fat_entry reads it; 1 reports any error.
uint32_t fs_fat_read(Volume* volume, uint32_t cluster);

// How many clusters follow `cluster` one by one (each FAT entry from `cluster` on linking to the
// next cluster), counting only entries that lie wholly in the sector the window holds now: no
// card transfer. A chain stepped through with this run reads no FAT sector for it.
uint32_t fs_chain_run(const Volume* volume, uint32_t cluster);

// Stores a FAT entry in the window and marks it dirty. A FAT12 entry whose bytes lie in two FAT
// sectors is written to the card at once instead (both sectors, every copy), in the order that
// leaves no link to another cluster when the card loses power in between. 1 = stored, 0 = failed.
uint8_t fs_fat_write(Volume* volume, uint32_t cluster, uint32_t value);

// Frees a chain up to its end or to an entry already free. 1 = done, 0 = error.
uint8_t fs_chain_free(Volume* volume, uint32_t cluster);

// The cluster after `cluster` (0 = start a new chain), allocated when the chain ends there.
// 0 = no free cluster, 1 = error.
uint32_t fs_chain_extend(Volume* volume, uint32_t cluster);

// A free cluster, searched from after `start` (below 2 or out of range: from cluster 2), to be
// linked behind `previous` (0 = the first cluster of a chain); nothing is changed. On FAT12 it
// passes over a cluster whose end mark or whose link from `previous` could be torn into a link
// to another cluster, unless the volume has no other free cluster. 0 = none, 1 = error.
uint32_t fs_cluster_find_free(Volume* volume, uint32_t start, uint32_t previous);

// Writes zeros over the sectors of `cluster` from its `first` on, a dirty window written back
// first. Afterwards the window holds the cluster's first sector as zeros, not marked dirty (on the
// card too only when `first` is 0). 1 = done, 0 = a card transfer failed (the window then holds
// no sector, or none at all if the write-back failed).
uint8_t fs_cluster_clear(Volume* volume, uint32_t cluster, uint32_t first);

// Makes the free `cluster` the end of a chain, behind `previous` (0 = a chain of its own), and
// counts it as allocated. 1 = done, 0 = error.
uint8_t fs_cluster_link(Volume* volume, uint32_t previous, uint32_t cluster);
