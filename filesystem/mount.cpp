/*
 * Registering a volume costs no card access: it clears the record, and the first path operation
 * does the real mount. That step strips the drive prefix, starts the card, finds the boot record
 * in sector 0 or in the first partition, and turns it into checked geometry. The volume's single
 * window carries each sector between these steps, so every value must be taken from it before the
 * next read replaces it. Each successful mount gets a new number, which open objects are later
 * compared against.
 */
#include "filesystem/mount.h"

#include <cstring>

#include "card/card.h"
#include "filesystem/bytes.h"
#include "filesystem/fat_layout.h"

Volume* mount_table[1] = {nullptr};
uint16_t mount_counter = 0;

namespace {

constexpr uint64_t SECTOR_NUMBER_LIMIT = 0x100000000ull;

bool power_of_two(uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// Bytes of FAT needed to hold entries 0 to cluster_limit - 1.
uint64_t fat_bytes_needed(uint8_t fat_type, uint64_t cluster_limit) {
    switch (fat_type) {
    case TYPE_FAT12:
        // A 12-bit entry n starts at byte n * 3 / 2 and touches two bytes. For a limit of 5 the
        // last entry is 4, at bytes 6 and 7, so 8 bytes are needed.
        return (cluster_limit - 1) * 3 / 2 + 2;
    case TYPE_FAT16:
        return cluster_limit * 2;
    default:
        return cluster_limit * 4;
    }
}

// Derives the geometry from the boot record in the window; false for a record no sound FAT
// volume can have, so that nothing later reads or writes outside the volume's own areas.
bool derive_geometry(Volume* volume, uint32_t volume_start) {
    const uint8_t* boot = volume->window;
    const uint32_t cluster_size = boot[BPB_SECTORS_PER_CLUSTER];
    const uint32_t reserved = load16(boot + BPB_RESERVED_SECTORS);
    const uint32_t fat_count = boot[BPB_FAT_COUNT];
    const uint32_t root_entries = load16(boot + BPB_ROOT_ENTRIES);
    uint32_t fat_sectors = load16(boot + BPB_FAT_SECTORS16);
    if (fat_sectors == 0) {
        fat_sectors = load32(boot + BPB_FAT_SECTORS32);
    }
    uint32_t total = load16(boot + BPB_TOTAL_SECTORS16);
    if (total == 0) {
        total = load32(boot + BPB_TOTAL_SECTORS32);
    }
    if (!power_of_two(cluster_size) || fat_count == 0 || reserved == 0 || fat_sectors == 0) {
        return false;
    }
    // Rounds up to whole sectors: at 16 entries per sector, 17 entries take 2.
    const uint64_t root_sectors =
        (root_entries + DIR_ENTRIES_PER_SECTOR - 1) / DIR_ENTRIES_PER_SECTOR;
    const uint64_t overhead =
        reserved + root_sectors + static_cast<uint64_t>(fat_count) * fat_sectors;
    // Keeps the unsigned subtraction below from wrapping.
    if (overhead >= total) {
        return false;
    }
    const uint64_t clusters = (total - overhead) / cluster_size;
    const uint8_t fat_type = fat_type_for_clusters(clusters);
    // Cluster numbers start at 2, so 100 clusters are numbered 2 to 101 and the limit is 102.
    const uint64_t cluster_limit = clusters + 2;
    // The FAT must have an entry for every cluster. A FAT16 volume of 5000 clusters needs 10004
    // bytes, so 20 sectors (10240 bytes) pass and 19 (9728) do not.
    if (fat_bytes_needed(fat_type, cluster_limit) >
        static_cast<uint64_t>(fat_sectors) * FS_SECTOR_SIZE) {
        return false;
    }
    // Summed in 64 bits, because a start near the top of the 32-bit range would otherwise wrap and
    // pass the limit test.
    const uint64_t fat_start = static_cast<uint64_t>(volume_start) + reserved;
    const uint64_t data_start =
        fat_start + root_sectors + static_cast<uint64_t>(fat_count) * fat_sectors;
    const uint64_t data_end = data_start + clusters * cluster_size;
    // data_end is one past the last sector, so equality is allowed: the last sector is then
    // 0xFFFFFFFF.
    if (data_end > SECTOR_NUMBER_LIMIT) {
        return false;
    }
    // The fixed root directly follows the last FAT copy. On FAT32 this sector is replaced by a
    // cluster number.
    uint32_t dir_start =
        static_cast<uint32_t>(fat_start + static_cast<uint64_t>(fat_count) * fat_sectors);
    if (fat_type == TYPE_FAT32) {
        dir_start = load32(boot + BPB_ROOT_CLUSTER);
        if (clusters > FAT32_MAX_CLUSTERS || dir_start < 2 || dir_start >= cluster_limit) {
            return false;
        }
    } else if (root_entries == 0) {
        return false;
    }
    // Fields are stored after all tests have passed, so a rejected record leaves fat_type 0 and
    // the next path operation tries the mount again.
    volume->fat_type = fat_type;
    volume->cluster_size = static_cast<uint8_t>(cluster_size);
    volume->fat_count = static_cast<uint8_t>(fat_count);
    volume->root_entries = static_cast<uint16_t>(root_entries);
    volume->fat_sectors = fat_sectors;
    volume->fat_start = static_cast<uint32_t>(fat_start);
    volume->cluster_limit = static_cast<uint32_t>(cluster_limit);
    volume->dir_start = dir_start;
    volume->data_start = static_cast<uint32_t>(data_start);
    volume->free_clusters = FREE_UNKNOWN;
    volume->last_cluster = 0;
    return true;
}

// Takes the free count and the allocation hint from a sound FSInfo record.
void read_fsinfo(Volume* volume, uint32_t volume_start) {
    // Both fields come from the boot record, which the read below overwrites.
    const uint32_t field = load16(volume->window + BPB_FSINFO_SECTOR);
    const uint32_t reserved = load16(volume->window + BPB_RESERVED_SECTORS);
    // Only a sector inside the reserved area can be the FSInfo record; anything else
    // (0xFFFF, 0, a FAT sector) means the volume has none and it is never written.
    if (field == 0 || field >= reserved) {
        volume->fsinfo_sector = 0;
        return;
    }
    volume->fsinfo_sector = volume_start + field;
    // A failed read does not fail the mount: the free count stays FREE_UNKNOWN and the hint 0.
    if (card_read(volume->drive_number, volume->window, volume->fsinfo_sector, 1) != DR_OK) {
        return;
    }
    const uint8_t* info = volume->window;
    if (load16(info + SIGNATURE_OFFSET) == BOOT_SIGNATURE &&
        load32(info) == FSINFO_LEAD_SIGNATURE &&
        load32(info + FSINFO_STRUCT) == FSINFO_STRUCT_SIGNATURE) {
        volume->free_clusters = load32(info + FSINFO_FREE_COUNT);
        volume->last_cluster = load32(info + FSINFO_NEXT_FREE);
    }
}

// Finds and checks the boot record and fills in the geometry of a freshly cleared volume.
FsResult mount_volume(Volume* volume) {
    uint32_t volume_start = 0;
    uint8_t check = fs_boot_check(volume, 0);
    if (check == BOOT_CHECK_NOT_FAT) {
        // Sector 0 may be a partition table: the volume is then the first partition.
        const uint8_t* entry = volume->window + MBR_ENTRY_1;
        if (entry[PART_TYPE] == PART_TYPE_EMPTY) {
            return FR_NO_FILESYSTEM;
        }
        // `entry` points into the window, so the start must be copied before the second check
        // loads another sector there.
        volume_start = load32(entry + PART_START_LBA);
        check = fs_boot_check(volume, volume_start);
    }
    if (check != BOOT_CHECK_FAT ||
        load16(volume->window + BPB_BYTES_PER_SECTOR) != FS_SECTOR_SIZE) {
        return FR_NO_FILESYSTEM;
    }
    if (!derive_geometry(volume, volume_start)) {
        return FR_NO_FILESYSTEM;
    }
    if (volume->fat_type == TYPE_FAT32) {
        read_fsinfo(volume, volume_start);
    }
    ++mount_counter;
    // After 65535 the 16-bit counter wraps to 0, the number reserved for unmounted volumes, so 1
    // is used instead.
    if (mount_counter == 0) {
        mount_counter = 1;
    }
    volume->mount_id = mount_counter;
    return FR_OK;
}

} // namespace

FsResult fs_mount(uint8_t drive, Volume* volume) {
    if (drive != 0) {
        return FR_INVALID_DRIVE;
    }
    Volume* old = mount_table[drive];
    mount_table[drive] = volume;
    if (old != nullptr) {
        // Clearing sets mount_id to 0, which makes fs_object_check refuse objects still open on
        // the replaced volume.
        std::memset(old, 0, sizeof(*old));
    }
    if (volume != nullptr) {
        std::memset(volume, 0, sizeof(*volume));
    }
    return FR_OK;
}

// Leaves *path relative to the root: "  0:/a/b" becomes "a/b", and "0:" becomes an empty string.
// The path is advanced even when the call then fails.
FsResult fs_ensure_mounted(const char** path, Volume** volume_out, uint8_t write_intent) {
    const char* p = *path;
    while (*p == ' ') {
        ++p;
    }
    uint32_t drive = 0;
    if (p[0] >= '0' && p[0] <= '9' && p[1] == ':') {
        drive = static_cast<uint32_t>(p[0] - '0');
        p += 2;
    }
    if (*p == '/') {
        ++p;
    }
    *path = p;
    if (drive != 0) {
        return FR_INVALID_DRIVE;
    }
    Volume* volume = mount_table[drive];
    if (volume == nullptr) {
        return FR_NOT_ENABLED;
    }
    *volume_out = volume;
    // An earlier mount is reused without reading the card as long as the card has stayed
    // initialised. Otherwise everything known about the volume is discarded and it is mounted
    // afresh.
    if (volume->fat_type != 0) {
        const DiskStatus status = card_status(volume->drive_number);
        if (!(status & ST_NOT_INITIALISED)) {
            if (write_intent != 0 && (status & ST_WRITE_PROTECTED)) {
                return FR_WRITE_PROTECTED;
            }
            return FR_OK;
        }
    }
    std::memset(volume, 0, sizeof(*volume));
    // Set again after the clearing, since the card calls that follow take the drive from the
    // record.
    volume->drive_number = static_cast<uint8_t>(drive);
    const DiskStatus status = card_init(volume->drive_number);
    if (status & ST_NOT_INITIALISED) {
        return FR_NOT_READY;
    }
    // Returning here leaves fat_type 0, so the next operation initialises the card again, even one
    // that just reads.
    if (write_intent != 0 && (status & ST_WRITE_PROTECTED)) {
        return FR_WRITE_PROTECTED;
    }
    return mount_volume(volume);
}

uint8_t fs_boot_check(Volume* volume, uint32_t sector) {
    if (card_read(volume->drive_number, volume->window, sector, 1) != DR_OK) {
        return BOOT_CHECK_NONE;
    }
    const uint8_t* boot = volume->window;
    if (load16(boot + SIGNATURE_OFFSET) != BOOT_SIGNATURE) {
        return BOOT_CHECK_NONE;
    }
    // Three letters are enough to match both "FAT12" and "FAT16". FAT32 keeps its type text
    // further on, behind a longer parameter block, and is tested separately.
    if (std::memcmp(boot + BS_TAIL16 + BS_TYPE_TEXT, "FAT", 3) == 0) {
        return BOOT_CHECK_FAT;
    }
    if (std::memcmp(boot + BS_TAIL32 + BS_TYPE_TEXT, "FAT32", 5) == 0 &&
        !(boot[BPB_EXT_FLAGS] & EXT_FLAGS_NO_MIRROR)) {
        return BOOT_CHECK_FAT;
    }
    return BOOT_CHECK_NOT_FAT;
}

FsResult fs_object_check(const Volume* volume, uint16_t mount_id) {
    // mount_id 0 belongs to no mount: a cleared or never mounted volume holds no open object.
    if (volume == nullptr || volume->mount_id == 0 || volume->mount_id != mount_id) {
        return FR_INVALID_OBJECT;
    }
    if (card_status(volume->drive_number) & ST_NOT_INITIALISED) {
        return FR_NOT_READY;
    }
    return FR_OK;
}
