// fs_format: a new, empty FAT12/16/32 volume over the whole card, optionally behind a partition
// table, with its data area aligned to the card's erase block.
#include <cstring>

#include "card/card.h"
#include "filesystem/bytes.h"
#include "filesystem/fat_layout.h"
#include "filesystem/mount.h"
#include "filesystem/ombrel.h"

namespace {

constexpr uint32_t MIN_CARD_SECTORS = 2000;
constexpr uint32_t MAX_VOLUME_SECTORS = 64000000; // the rest of a larger card is left out
constexpr uint32_t PARTITION_START = 63;          // one track of 63 sectors before the volume
constexpr uint16_t FIXED_ROOT_ENTRIES = 512;      // on FAT12/16
constexpr uint32_t FIXED_ROOT_SECTORS = FIXED_ROOT_ENTRIES / DIR_ENTRIES_PER_SECTOR;
// A mount rounds a partial last root sector up; the format writes none, so both agree.
static_assert(FIXED_ROOT_ENTRIES % DIR_ENTRIES_PER_SECTOR == 0);

// Cluster counts from which a layout is FAT16 or FAT32 (see type_for_estimate).
constexpr uint32_t FAT16_MIN_ESTIMATE = FAT16_MIN_CLUSTERS + 2;
constexpr uint32_t FAT32_MIN_ESTIMATE = FAT32_MIN_CLUSTERS + 2;

constexpr uint8_t MEDIA_FIXED = 0xF8;
constexpr uint8_t DRIVE_NUMBER_FIXED = 0x80;
constexpr uint16_t SECTORS_PER_TRACK = 63;
constexpr uint16_t HEADS = 255;
constexpr uint32_t CYLINDER_SECTORS = 255 * 63;
constexpr uint32_t CHS_CYLINDER_LIMIT = 1024; // a cylinder from here on has no CHS address
constexpr uint16_t FSINFO_RELATIVE = 1;
constexpr uint16_t BACKUP_BOOT_RELATIVE = 6;
constexpr uint32_t ROOT_CLUSTER = 2; // FAT32: the data area's first cluster

struct FormatLayout {
    uint8_t fat_type;
    uint32_t hidden;          // sectors before the volume
    uint32_t volume_sectors;  // n
    uint32_t cluster_sectors; // sectors per cluster
    uint32_t reserved;
    uint32_t root_sectors; // 0 on FAT32
    uint32_t fat_sectors;
    uint32_t fat_start;  // absolute
    uint32_t data_start; // absolute
    uint32_t clusters;
};

// The type a volume of `clusters` clusters is laid out as. The counts sit two clusters above
// those at which every reader switches type, so the overhead taken off an estimate keeps a FAT16
// or FAT32 layout clear of the counts that readers disagree on.
uint8_t type_for_estimate(uint64_t clusters) {
    if (clusters < FAT16_MIN_ESTIMATE) {
        return TYPE_FAT12;
    }
    return clusters < FAT32_MIN_ESTIMATE ? TYPE_FAT16 : TYPE_FAT32;
}

// The layout of type `type` from the card's size and erase block, or why there is none. A
// count that every reader takes for another type leaves *clusters set, for the next try. All sums
// in 64 bits: a huge erase block must not wrap.
uint8_t plan_for_type(uint32_t card_sectors, uint8_t rule, uint32_t cluster_sectors,
                      uint32_t erase_block, uint8_t type, FormatLayout* out, uint64_t* clusters) {
    FormatLayout l{};
    const uint32_t total = card_sectors > MAX_VOLUME_SECTORS ? MAX_VOLUME_SECTORS : card_sectors;
    l.fat_type = type;
    l.hidden = rule == 0 ? PARTITION_START : 0;
    l.volume_sectors = total - l.hidden;
    l.cluster_sectors = cluster_sectors;
    const uint64_t estimate = l.volume_sectors / cluster_sectors;
    uint64_t fat_sectors;
    uint32_t min_clusters; // fewest clusters the layout may end up with
    // Each FAT holds estimate + 2 entries. On FAT32, 32 or 33 reserved sectors (room for FSInfo
    // and the backup boot record) put the FAT on sector 32 or, behind the table, 96.
    if (type == TYPE_FAT12) {
        min_clusters = 1;
        fat_sectors = ((3 * estimate + 1) / 2 + 514) / 512;
        l.reserved = rule + 1u;
        l.root_sectors = FIXED_ROOT_SECTORS;
    } else if (type == TYPE_FAT16) {
        min_clusters = FAT16_MIN_ESTIMATE;
        fat_sectors = (2 * estimate + 515) / 512;
        l.reserved = rule + 1u;
        l.root_sectors = FIXED_ROOT_SECTORS;
    } else {
        min_clusters = FAT32_MIN_ESTIMATE;
        fat_sectors = (4 * estimate + 519) / 512;
        l.reserved = 33u - rule;
        l.root_sectors = 0;
    }
    const uint64_t fat_start = uint64_t{l.hidden} + l.reserved;
    const uint64_t unaligned = fat_start + l.root_sectors + fat_sectors;
    // A card that reports no erase block is taken as one of a single sector.
    const uint64_t mask = (erase_block == 0 ? 1u : erase_block) - uint64_t{1};
    const uint64_t data_start = (unaligned + mask) & ~mask;
    fat_sectors += data_start - unaligned;
    const uint64_t volume_end = uint64_t{l.hidden} + l.volume_sectors;
    if (data_start >= volume_end) {
        return FORMAT_NO_DATA_AREA;
    }
    if (l.fat_type != TYPE_FAT32 && fat_sectors > 0xFFFF) {
        return FORMAT_FAT_TOO_LARGE; // the 16-bit FAT size field cannot hold it
    }
    *clusters = (volume_end - data_start) / cluster_sectors;
    if (*clusters == 0) {
        return FORMAT_NO_DATA_AREA;
    }
    // Every reader must take the volume for the type it was laid out as. (The estimate keeps a
    // FAT16 count below FAT32_MIN_CLUSTERS already; the test states the rule.)
    if (*clusters < min_clusters || fat_type_for_clusters(*clusters) != l.fat_type) {
        return FORMAT_NO_TYPE_FITS;
    }
    l.fat_sectors = static_cast<uint32_t>(fat_sectors);
    l.fat_start = static_cast<uint32_t>(fat_start);
    l.data_start = static_cast<uint32_t>(data_start);
    l.clusters = static_cast<uint32_t>(*clusters);
    *out = l;
    return FORMAT_DONE;
}

// The whole layout, of the type the card's size estimates. The overhead (and the data area's
// alignment above all) can leave fewer clusters than that type needs: then the layout of the type
// that count fits is worked out, which has less overhead and so more clusters, and it stands when
// its own count fits it. Only a card that no type fits is refused.
uint8_t plan_layout(uint32_t card_sectors, uint8_t rule, uint32_t cluster_sectors,
                    uint32_t erase_block, FormatLayout* out, uint64_t* clusters) {
    const uint32_t total = card_sectors > MAX_VOLUME_SECTORS ? MAX_VOLUME_SECTORS : card_sectors;
    const uint32_t hidden = rule == 0 ? PARTITION_START : 0;
    const uint8_t estimated = type_for_estimate((total - hidden) / cluster_sectors);
    *clusters = 0;
    uint8_t refusal =
        plan_for_type(card_sectors, rule, cluster_sectors, erase_block, estimated, out, clusters);
    if (refusal == FORMAT_NO_TYPE_FITS) {
        const uint8_t fitting = type_for_estimate(*clusters);
        if (fitting != estimated) {
            refusal = plan_for_type(card_sectors, rule, cluster_sectors, erase_block, fitting, out,
                                    clusters);
        }
    }
    return refusal;
}

// The end address as head 254, sector 63 of the cylinder holding the last sector; bits 8-9 of
// the cylinder sit above the sector number. Past 1023 cylinders both bytes are 0xFF.
void store_end_chs(uint8_t* chs, uint32_t last_sector) {
    const uint32_t cylinder = last_sector / CYLINDER_SECTORS;
    chs[0] = HEADS - 1;
    if (cylinder >= CHS_CYLINDER_LIMIT) {
        chs[1] = 0xFF;
        chs[2] = 0xFF;
        return;
    }
    chs[1] = static_cast<uint8_t>(SECTORS_PER_TRACK | ((cylinder >> 2) & 0xC0));
    chs[2] = static_cast<uint8_t>(cylinder);
}

void build_partition_table(uint8_t* sector, const FormatLayout& l) {
    uint8_t* entry = sector + MBR_ENTRY_1;
    entry[PART_STATUS] = PART_STATUS_ACTIVE;
    entry[PART_START_CHS] = 1; // start head 1, sector 1, cylinder 0: LBA 63
    entry[PART_START_CHS + 1] = 1;
    entry[PART_START_CHS + 2] = 0;
    if (l.fat_type == TYPE_FAT32) {
        entry[PART_TYPE] = PART_TYPE_FAT32_LBA;
    } else {
        entry[PART_TYPE] =
            l.volume_sectors < 0x10000 ? PART_TYPE_FAT12_16_SMALL : PART_TYPE_FAT16_LARGE;
    }
    store_end_chs(entry + PART_END_CHS, l.hidden + l.volume_sectors - 1);
    store32(entry + PART_START_LBA, l.hidden);
    store32(entry + PART_SECTORS, l.volume_sectors);
    store16(sector + SIGNATURE_OFFSET, BOOT_SIGNATURE);
}

void build_boot_record(uint8_t* boot, const FormatLayout& l) {
    boot[BS_JUMP] = 0xEB; // jump to itself and a no-op: there is no boot code
    boot[BS_JUMP + 1] = 0xFE;
    boot[BS_JUMP + 2] = 0x90;
    store16(boot + BPB_BYTES_PER_SECTOR, FS_SECTOR_SIZE);
    boot[BPB_SECTORS_PER_CLUSTER] = static_cast<uint8_t>(l.cluster_sectors);
    store16(boot + BPB_RESERVED_SECTORS, static_cast<uint16_t>(l.reserved));
    boot[BPB_FAT_COUNT] = 1;
    store16(boot + BPB_ROOT_ENTRIES, l.fat_type == TYPE_FAT32 ? 0 : FIXED_ROOT_ENTRIES);
    if (l.volume_sectors < 0x10000) {
        store16(boot + BPB_TOTAL_SECTORS16, static_cast<uint16_t>(l.volume_sectors));
    } else {
        store32(boot + BPB_TOTAL_SECTORS32, l.volume_sectors);
    }
    boot[BPB_MEDIA] = MEDIA_FIXED;
    store16(boot + BPB_SECTORS_PER_TRACK, SECTORS_PER_TRACK);
    store16(boot + BPB_HEADS, HEADS);
    store32(boot + BPB_HIDDEN_SECTORS, l.hidden);
    uint8_t* tail;
    if (l.fat_type == TYPE_FAT32) {
        store32(boot + BPB_FAT_SECTORS32, l.fat_sectors);
        store32(boot + BPB_ROOT_CLUSTER, ROOT_CLUSTER);
        store16(boot + BPB_FSINFO_SECTOR, FSINFO_RELATIVE);
        store16(boot + BPB_BACKUP_BOOT_SECTOR, BACKUP_BOOT_RELATIVE);
        tail = boot + BS_TAIL32;
        std::memcpy(tail + BS_VOLUME_LABEL, "NO NAME    FAT32   ", 19);
    } else {
        store16(boot + BPB_FAT_SECTORS16, static_cast<uint16_t>(l.fat_sectors));
        tail = boot + BS_TAIL16;
        std::memcpy(tail + BS_VOLUME_LABEL, "NO NAME    FAT     ", 19);
    }
    tail[BS_DRIVE_NUMBER] = DRIVE_NUMBER_FIXED;
    tail[BS_EXTENDED_SIGNATURE] = EXTENDED_BOOT_SIGNATURE; // BS_VOLUME_SERIAL stays 0
    store16(boot + SIGNATURE_OFFSET, BOOT_SIGNATURE);
}

bool write_window(Volume* volume, uint32_t sector) {
    return card_write(0, volume->window, sector, 1) == DR_OK;
}

// Sectors of zeros handed to the card in one write: the FAT and the root go out as multi-block
// runs, which a card behind a slow adapter takes with one turnaround per sector, not two.
constexpr uint32_t ZERO_RUN_SECTORS = 16;
const uint8_t zero_run[ZERO_RUN_SECTORS * FS_SECTOR_SIZE] = {};

// Zeros over `count` sectors from `first` on, in runs, stopping at the first write that fails.
bool write_zeros(uint32_t first, uint32_t count) {
    while (count != 0) {
        const uint32_t run = count < ZERO_RUN_SECTORS ? count : ZERO_RUN_SECTORS;
        if (card_write(0, zero_run, first, static_cast<uint8_t>(run)) != DR_OK) {
            return false;
        }
        first += run;
        count -= run;
    }
    return true;
}

// Every write of the format in order, stopping at the first that fails; then the card's sync.
FsResult write_volume(Volume* volume, uint8_t rule, const FormatLayout& l) {
    uint8_t* window = volume->window;
    if (rule == 0) {
        std::memset(window, 0, FS_SECTOR_SIZE);
        build_partition_table(window, l);
        if (!write_window(volume, 0)) {
            return FR_RW_ERROR;
        }
    }
    std::memset(window, 0, FS_SECTOR_SIZE);
    build_boot_record(window, l);
    if (!write_window(volume, l.hidden)) {
        return FR_RW_ERROR;
    }
    if (l.fat_type == TYPE_FAT32 && !write_window(volume, l.hidden + BACKUP_BOOT_RELATIVE)) {
        return FR_RW_ERROR;
    }

    std::memset(window, 0, FS_SECTOR_SIZE);
    switch (l.fat_type) {
    case TYPE_FAT12:
        store32(window, 0x00FFFFF8); // entries 0 and 1
        break;
    case TYPE_FAT16:
        store32(window, 0xFFFFFFF8);
        break;
    default:
        store32(window, 0xFFFFFFF8);
        store32(window + 4, 0xFFFFFFFF);
        store32(window + ROOT_CLUSTER * 4, END_OF_CHAIN); // the root directory's one cluster
        break;
    }
    if (!write_window(volume, l.fat_start)) {
        return FR_RW_ERROR;
    }
    // The rest of the FAT, then right behind it the root (FAT12/16: the fixed root; FAT32:
    // cluster 2, the data area's first), all zeros.
    const uint32_t root_sectors = l.fat_type == TYPE_FAT32 ? l.cluster_sectors : l.root_sectors;
    if (!write_zeros(l.fat_start + 1, l.fat_sectors - 1 + root_sectors)) {
        return FR_RW_ERROR;
    }

    std::memset(window, 0, FS_SECTOR_SIZE);
    if (l.fat_type == TYPE_FAT32) {
        // A stale record left by an earlier format would be trusted by the next mount.
        fsinfo_store(window, l.clusters - 1, 0xFFFFFFFF);
        if (!write_window(volume, l.hidden + FSINFO_RELATIVE) ||
            !write_window(volume, l.hidden + BACKUP_BOOT_RELATIVE + FSINFO_RELATIVE)) {
            return FR_RW_ERROR;
        }
    }
    if (card_control(0, DC_SYNC, nullptr) != DR_OK) {
        return FR_RW_ERROR;
    }
    return FR_OK;
}

bool cluster_size_valid(uint16_t bytes) {
    return bytes >= 512 && bytes <= 32768 && (bytes & (bytes - 1)) == 0;
}

} // namespace

FsResult fs_format(uint8_t drive, uint8_t partition_rule, uint16_t allocation_unit) {
    return fs_format_explained(drive, partition_rule, allocation_unit, nullptr);
}

FsResult fs_format_explained(uint8_t drive, uint8_t partition_rule, uint16_t allocation_unit,
                             FormatRefusal* refusal) {
    FormatRefusal ignored{};
    FormatRefusal* why = refusal != nullptr ? refusal : &ignored;
    *why = FormatRefusal{};
    if (drive != 0) {
        return FR_INVALID_DRIVE;
    }
    Volume* volume = mount_table[drive];
    if (volume == nullptr) {
        return FR_NOT_ENABLED;
    }
    // Not mounted from here on, whatever the outcome: every open object on it is invalid.
    std::memset(volume, 0, sizeof(*volume));
    if (!cluster_size_valid(allocation_unit) || partition_rule > 1) {
        why->reason = FORMAT_BAD_ARGUMENTS;
        return FR_MKFS_ABORTED;
    }
    const DiskStatus status = card_init(drive);
    if (status & ST_NOT_INITIALISED) {
        return FR_NOT_READY;
    }
    if (status & ST_WRITE_PROTECTED) {
        return FR_WRITE_PROTECTED;
    }
    uint32_t card_sectors = 0;
    if (card_control(drive, DC_SECTOR_COUNT, &card_sectors) != DR_OK) {
        why->reason = FORMAT_CARD_UNKNOWN;
        return FR_MKFS_ABORTED;
    }
    why->card_sectors = card_sectors;
    if (card_sectors < MIN_CARD_SECTORS) {
        why->reason = FORMAT_CARD_TOO_SMALL;
        return FR_MKFS_ABORTED;
    }
    uint32_t erase_block = 0;
    if (card_control(drive, DC_ERASE_BLOCK, &erase_block) != DR_OK) {
        why->reason = FORMAT_CARD_UNKNOWN;
        return FR_MKFS_ABORTED;
    }
    why->erase_block = erase_block;
    FormatLayout layout{};
    uint64_t clusters = 0;
    why->reason = plan_layout(card_sectors, partition_rule, allocation_unit / FS_SECTOR_SIZE,
                              erase_block, &layout, &clusters);
    why->clusters = clusters > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(clusters);
    if (why->reason != FORMAT_DONE) {
        return FR_MKFS_ABORTED;
    }
    const FsResult result = write_volume(volume, partition_rule, layout);
    std::memset(volume, 0, sizeof(*volume));
    return result;
}
