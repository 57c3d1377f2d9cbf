// Ombrel: a FAT12/16/32 module with 8.3 names, one 512-byte window per volume and no heap.
// The caller owns every record and passes it by address; the module keeps only its registry.
#pragma once

#include <cstddef>
#include <cstdint>

// Result of every public operation.
using FsResult = unsigned int;
constexpr FsResult FR_OK = 0;
constexpr FsResult FR_NOT_READY = 1;
constexpr FsResult FR_NO_FILE = 2;
constexpr FsResult FR_NO_PATH = 3;
constexpr FsResult FR_INVALID_NAME = 4;
constexpr FsResult FR_INVALID_DRIVE = 5;
constexpr FsResult FR_DENIED = 6;
constexpr FsResult FR_EXIST = 7;
constexpr FsResult FR_RW_ERROR = 8;
constexpr FsResult FR_WRITE_PROTECTED = 9;
constexpr FsResult FR_NOT_ENABLED = 10;
constexpr FsResult FR_NO_FILESYSTEM = 11;
constexpr FsResult FR_INVALID_OBJECT = 12;
constexpr FsResult FR_MKFS_ABORTED = 13;

// Volume::fat_type; 0 means not mounted.
constexpr uint8_t TYPE_FAT12 = 1;
constexpr uint8_t TYPE_FAT16 = 2;
constexpr uint8_t TYPE_FAT32 = 3;

// Volume::free_clusters while the free count is not known.
constexpr uint32_t FREE_UNKNOWN = 0xFFFFFFFF;

constexpr uint32_t FS_SECTOR_SIZE = 512;

// Directory entry attribute bits.
constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_ID = 0x08; // also set in every long-name entry (0x0F)
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

// Case bits of ShortName::case_flags and of an entry's case byte.
constexpr uint8_t CASE_LOWER_BASE = 0x08;
constexpr uint8_t CASE_LOWER_EXT = 0x10;

// Open-mode bits (low five bits of FileObject::flags).
constexpr uint8_t MODE_READ = 0x01;
constexpr uint8_t MODE_WRITE = 0x02;
constexpr uint8_t MODE_CREATE_NEW = 0x04;
constexpr uint8_t MODE_CREATE_ALWAYS = 0x08;
constexpr uint8_t MODE_OPEN_ALWAYS = 0x10;

// Status bits (high three bits of FileObject::flags).
constexpr uint8_t FILE_MODIFIED = 0x20;
constexpr uint8_t FILE_BUFFER_DIRTY = 0x40;
constexpr uint8_t FILE_ERROR = 0x80;

// FAT date: bits 15-9 year - 1980, 8-5 month, 4-0 day.
constexpr uint16_t fat_pack_date(uint32_t year, uint32_t month, uint32_t day) {
    return static_cast<uint16_t>((year - 1980) * 512 + month * 32 + day);
}

// FAT time: bits 15-11 hour, 10-5 minute, 4-0 second / 2.
constexpr uint16_t fat_pack_time(uint32_t hour, uint32_t minute, uint32_t second) {
    return static_cast<uint16_t>(hour * 2048 + minute * 32 + second / 2);
}

constexpr uint32_t fat_date_year(uint16_t date) {
    return 1980 + (date >> 9);
}
constexpr uint32_t fat_date_month(uint16_t date) {
    return (date >> 5) & 0x0F;
}
constexpr uint32_t fat_date_day(uint16_t date) {
    return date & 0x1F;
}
constexpr uint32_t fat_time_hour(uint16_t time) {
    return time >> 11;
}
constexpr uint32_t fat_time_minute(uint16_t time) {
    return (time >> 5) & 0x3F;
}
constexpr uint32_t fat_time_second(uint16_t time) {
    return (time & 0x1F) * 2;
}

// One mounted FAT volume with its sector window.
struct Volume {
    uint16_t mount_id;      // mount_counter at the last mount; 0 = never mounted
    uint16_t root_entries;  // entries of the fixed root (0 on FAT32)
    uint32_t window_sector; // sector held by the window; 0 = none tracked
    uint32_t fat_sectors;   // sectors per FAT copy
    uint32_t cluster_limit; // data clusters + 2: first invalid cluster number
    uint32_t fat_start;     // first sector of the first FAT
    uint32_t dir_start;     // FAT12/16: first root sector; FAT32: root cluster
    uint32_t data_start;    // first sector of cluster 2
    uint32_t last_cluster;  // last allocated cluster, the next search starts after it; 0 = none
    uint32_t free_clusters; // FREE_UNKNOWN when not counted
    uint32_t fsinfo_sector; // FAT32 FSInfo sector; 0 = the volume has none
    uint8_t fsinfo_dirty;   // 1 = FSInfo to be rewritten at the next volume sync
    uint8_t fat_type;       // 0 = not mounted, else TYPE_FAT12/16/32
    uint8_t cluster_size;   // sectors per cluster
    uint8_t fat_count;      // FAT copies
    uint8_t drive_number;   // card-layer drive
    uint8_t window_dirty;   // 1 = the window holds changes not yet on the card
    uint16_t chain_frees;   // bumped whenever links are taken out of a chain (a chain freed)
    uint8_t window[FS_SECTOR_SIZE];
};

// A position inside one directory.
struct DirObject {
    uint16_t mount_id;        // Volume::mount_id when opened
    uint16_t index;           // entry number from the directory's first entry
    Volume* volume;           // the volume the directory lives on
    uint32_t start_cluster;   // first cluster; 0 = the fixed root of FAT12/16
    uint32_t current_cluster; // cluster of current_sector; 0 in the fixed root
    uint32_t current_sector;  // sector of entry `index`; 0 ends a listing
};

// One path segment in directory form.
struct ShortName {
    uint8_t text[11];   // body and extension, space padded, upper case, 0xE5 first byte as 0x05
    uint8_t case_flags; // CASE_LOWER_BASE / CASE_LOWER_EXT
};

// One open file with its own sector buffer.
struct FileObject {
    uint16_t mount_id;        // Volume::mount_id when opened
    uint8_t flags;            // MODE_* bits and FILE_* status bits
    uint8_t sectors_left;     // sectors from current_sector to the end of its cluster
    uint16_t chain_run;       // clusters after current_cluster known to follow it one by one
    uint16_t chain_frees;     // Volume::chain_frees when chain_run was noted
    Volume* volume;           // null while closed
    uint32_t fptr;            // read/write position
    uint32_t file_size;       // bytes
    uint32_t start_cluster;   // 0 while the file has no cluster
    uint32_t current_cluster; // cluster of current_sector
    uint32_t current_sector;  // sector of the last transfer or seek
    uint32_t dir_sector;      // sector holding the directory entry
    uint8_t* dir_entry;       // the entry inside the window while it holds dir_sector
    uint8_t buffer[FS_SECTOR_SIZE];
};

// One directory item as dir_read reports it.
struct FileInfo {
    uint32_t size;
    uint16_t date; // FAT date of the last write
    uint16_t time; // FAT time of the last write
    uint8_t attributes;
    char name[13]; // "NAME.EXT" and NUL; empty at the end of the directory
};

// The records stay plain: no padding beyond what alignment forces.
constexpr size_t VOLUME_FIELD_BYTES = 3 * 2 + 9 * 4 + 6 * 1 + FS_SECTOR_SIZE;
constexpr size_t FILE_OBJECT_FIELD_BYTES =
    2 + 1 + 1 + 2 * 2 + 2 * sizeof(void*) + 6 * 4 + FS_SECTOR_SIZE;
static_assert(sizeof(Volume) - VOLUME_FIELD_BYTES < alignof(Volume));
static_assert(sizeof(FileObject) - FILE_OBJECT_FIELD_BYTES < 2 * alignof(FileObject));

// Registers (or with null, unregisters) the record of a drive; only drive 0 exists.
FsResult fs_mount(uint8_t drive, Volume* volume);

FsResult file_open(FileObject* file, const char* path, uint8_t mode);
FsResult file_read(FileObject* file, void* destination, uint32_t count, uint32_t* read);
FsResult file_seek(FileObject* file, uint32_t offset);
FsResult file_write(FileObject* file, const void* source, uint32_t count, uint32_t* written);
FsResult file_sync(FileObject* file);
FsResult file_close(FileObject* file);

// Positions `dir` before the first item of the directory the path names.
FsResult dir_open(DirObject* dir, const char* path);
// Fills `info` with the next item; an empty name marks the end.
FsResult dir_read(DirObject* dir, FileInfo* info);
// Free clusters of the volume the path's drive part names, and that volume's record.
FsResult fs_getfree(const char* path, uint32_t* free_clusters, Volume** volume);

FsResult fs_unlink(const char* path);
FsResult fs_mkdir(const char* path);
FsResult fs_chmod(const char* path, uint8_t value, uint8_t mask);
FsResult fs_rename(const char* old_path, const char* new_path);
FsResult fs_format(uint8_t drive, uint8_t partition_rule, uint16_t allocation_unit);

// Why a format returned FR_MKFS_ABORTED, for the operator.
constexpr uint8_t FORMAT_DONE = 0;           // not refused
constexpr uint8_t FORMAT_BAD_ARGUMENTS = 1;  // rule not 0 or 1, or no cluster size of 512 to 32768
constexpr uint8_t FORMAT_CARD_UNKNOWN = 2;   // the card's size or erase block could not be read
constexpr uint8_t FORMAT_CARD_TOO_SMALL = 3; // below 2000 sectors
constexpr uint8_t FORMAT_NO_DATA_AREA = 4;   // no whole cluster behind the aligned data start
constexpr uint8_t FORMAT_FAT_TOO_LARGE = 5;  // a FAT12/16 FAT above 65535 sectors
constexpr uint8_t FORMAT_NO_TYPE_FITS = 6;   // the cluster count that every type's layout leaves
                                             // is one that readers take for another type
struct FormatRefusal {
    uint8_t reason;        // FORMAT_*
    uint32_t card_sectors; // what the card reported (0 when not asked)
    uint32_t erase_block;
    uint32_t clusters; // of the last layout tried
};

// fs_format that also says, in *refusal (may be null), why it refused with FR_MKFS_ABORTED.
FsResult fs_format_explained(uint8_t drive, uint8_t partition_rule, uint16_t allocation_unit,
                             FormatRefusal* refusal);

// The host's local time as FAT date (bits 31-16) and time (bits 15-0).
uint32_t fat_timestamp();
