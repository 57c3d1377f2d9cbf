// The registry of volumes, the mount on demand and the validity test of open objects.
#pragma once

#include "filesystem/ombrel.h"

// Registered record of each drive (only drive 0 exists).
extern Volume* mount_table[1];
// Counts successful mounts; never 0 after the first, so mount_id 0 always means unmounted.
extern uint16_t mount_counter;

// Consumes the drive part of *path and hands out its volume, mounted. write_intent != 0 also
// refuses a write-protected card.
FsResult fs_ensure_mounted(const char** path, Volume** volume, uint8_t write_intent);

// Results of fs_boot_check.
constexpr uint8_t BOOT_CHECK_FAT = 0;     // a FAT type text, and FAT32 FATs kept mirrored
constexpr uint8_t BOOT_CHECK_NOT_FAT = 1; // the signature, but no FAT boot record (an MBR, say)
constexpr uint8_t BOOT_CHECK_NONE = 2;    // unreadable, or no signature

// Reads `sector` into the window and tells what it holds.
uint8_t fs_boot_check(Volume* volume, uint32_t sector);

// Whether an object opened under `mount_id` may still use `volume`.
FsResult fs_object_check(const Volume* volume, uint16_t mount_id);
