// The commands that look at a volume as a whole: fl (one directory with its totals and the free
// space) and fs (the volume's geometry and a count of the whole tree below a path).
#include <cstdio>
#include <cstring>

#include "filesystem/ombrel.h"
#include "monitor/console.h"
#include "monitor/monitor.h"
#include "platform/terminal.h"

FileInfo entry_info{};
uint16_t tree_files = 0;
uint16_t tree_folders = 0;
uint64_t tree_bytes = 0;

namespace {

char attribute_letter(uint8_t attributes, uint8_t bit, char letter) {
    return (attributes & bit) != 0 ? letter : '-';
}

void print_item(const FileInfo* info) {
    std::printf("%c%c%c%c%c %u/%02u/%02u %02u:%02u %9lu  %s\n",
                attribute_letter(info->attributes, ATTR_DIRECTORY, 'D'),
                attribute_letter(info->attributes, ATTR_READ_ONLY, 'R'),
                attribute_letter(info->attributes, ATTR_HIDDEN, 'H'),
                attribute_letter(info->attributes, ATTR_SYSTEM, 'S'),
                attribute_letter(info->attributes, ATTR_ARCHIVE, 'A'),
                static_cast<unsigned int>(fat_date_year(info->date)),
                static_cast<unsigned int>(fat_date_month(info->date)),
                static_cast<unsigned int>(fat_date_day(info->date)),
                static_cast<unsigned int>(fat_time_hour(info->time)),
                static_cast<unsigned int>(fat_time_minute(info->time)),
                static_cast<unsigned long>(info->size), info->name);
}

// Bytes in `clusters` clusters of `cluster_size` sectors, in 64 bits: a large volume holds more
// than 4 GiB.
unsigned long long cluster_bytes(uint32_t clusters, uint8_t cluster_size) {
    return static_cast<unsigned long long>(clusters) * cluster_size * FS_SECTOR_SIZE;
}

// Kilobytes in `clusters` clusters; sectors of 512 bytes, so half a sector count, rounded down.
unsigned long cluster_kilobytes(uint32_t clusters, uint8_t cluster_size) {
    return static_cast<unsigned long>(static_cast<uint64_t>(clusters) * cluster_size / 2);
}

} // namespace

void command_fl(char* args) {
    DirObject dir;
    FsResult result = dir_open(&dir, args);
    if (result != FR_OK) {
        print_result(result);
        return;
    }
    uint32_t files = 0;
    uint32_t folders = 0;
    uint64_t bytes = 0;
    for (;;) {
        result = dir_read(&dir, &entry_info);
        if (result != FR_OK) {
            // Totals of a directory that could not be read to its end would pass for the
            // whole truth: the error is shown instead.
            print_result(result);
            return;
        }
        if (entry_info.name[0] == '\0') {
            break;
        }
        // Totals of part of a directory would pass for the whole: the line says it stopped.
        if (interrupt_requested() != 0) {
            print_interrupted();
            return;
        }
        if ((entry_info.attributes & ATTR_DIRECTORY) != 0) {
            ++folders;
        } else {
            ++files;
            bytes += entry_info.size;
        }
        print_item(&entry_info);
    }
    std::printf("%4u File(s),%10llu bytes total\n%4u Dir(s)", static_cast<unsigned int>(files),
                static_cast<unsigned long long>(bytes), static_cast<unsigned int>(folders));
    uint32_t free_clusters = 0;
    Volume* volume = nullptr;
    result = fs_getfree(args, &free_clusters, &volume);
    if (result == FR_OK) {
        std::printf(", %10llu bytes free\n", cluster_bytes(free_clusters, volume->cluster_size));
    } else {
        // The free space could not be counted: say why on a line of its own.
        std::printf("\n");
        print_result(result);
    }
}

FsResult scan_tree(char* path, uint32_t room) {
    DirObject dir;
    FsResult result = dir_open(&dir, path);
    if (result != FR_OK) {
        return result;
    }
    const uint32_t length = static_cast<uint32_t>(std::strlen(path));
    // "fs /" and "fs 0:/" already end in the separator.
    const uint32_t separator = length > 0 && path[length - 1] == '/' ? 0 : 1;
    for (;;) {
        result = dir_read(&dir, &entry_info);
        if (result != FR_OK) {
            return result;
        }
        if (entry_info.name[0] == '\0' || terminal_interrupted() != 0) {
            return FR_OK; // an interrupted walk ends early; fs tells it from the totals
        }
        if ((entry_info.attributes & ATTR_DIRECTORY) == 0) {
            ++tree_files;
            tree_bytes += entry_info.size;
            continue;
        }
        ++tree_folders;
        const uint32_t name_length = static_cast<uint32_t>(std::strlen(entry_info.name));
        if (length + separator + name_length + 1 > room) {
            return FR_INVALID_NAME;
        }
        if (separator != 0) {
            path[length] = '/';
        }
        std::memcpy(path + length + separator, entry_info.name, name_length + 1);
        result = scan_tree(path, room);
        path[length] = '\0';
        if (result != FR_OK) {
            return result;
        }
    }
}

void command_fs(char* args) {
    uint32_t free_clusters = 0;
    Volume* volume = nullptr;
    FsResult result = fs_getfree(args, &free_clusters, &volume);
    if (result != FR_OK) {
        print_result(result);
        return;
    }
    const uint32_t clusters = volume->cluster_limit - 2;
    std::printf("FAT type = %u\nBytes/Cluster = %lu\nNumber of FATs = %u\nRoot DIR entries = %u\n"
                "Sectors/FAT = %lu\nNumber of clusters = %lu\nFAT start (lba) = %lu\n"
                "DIR start (lba,clustor) = %lu\nData start (lba) = %lu\n\n",
                static_cast<unsigned int>(volume->fat_type),
                static_cast<unsigned long>(volume->cluster_size) * FS_SECTOR_SIZE,
                static_cast<unsigned int>(volume->fat_count),
                static_cast<unsigned int>(volume->root_entries),
                static_cast<unsigned long>(volume->fat_sectors),
                static_cast<unsigned long>(clusters), static_cast<unsigned long>(volume->fat_start),
                static_cast<unsigned long>(volume->dir_start),
                static_cast<unsigned long>(volume->data_start));
    // The volume's figures are taken before the walk: it shares the window, not the record.
    const uint8_t cluster_size = volume->cluster_size;
    tree_files = 0;
    tree_folders = 0;
    tree_bytes = 0;
    const uint32_t room = static_cast<uint32_t>(line_buffer.data() + LINE_SIZE - args);
    result = scan_tree(args, room);
    if (result != FR_OK) {
        print_result(result);
        return;
    }
    if (interrupt_requested() != 0) {
        print_interrupted();
        return;
    }
    std::printf("%u files, %llu bytes.\n%u folders.\n%lu KB total disk space.\n"
                "%lu KB available.\n",
                static_cast<unsigned int>(tree_files), static_cast<unsigned long long>(tree_bytes),
                static_cast<unsigned int>(tree_folders), cluster_kilobytes(clusters, cluster_size),
                cluster_kilobytes(free_clusters, cluster_size));
}
