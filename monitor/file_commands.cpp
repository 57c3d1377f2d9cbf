// The file commands that open, move data through and change entries: fi, fo, fc, fd, fe, fr,
// fw, fx, fk, fu, fa, fn and fm.
#include <cstdio>

#include "filesystem/ombrel.h"
#include "monitor/console.h"
#include "monitor/monitor.h"
#include "monitor/progress.h"

Volume drive0_volume{};
FileObject work_file{};
FileObject copy_target{};

namespace {

constexpr uint32_t DUMP_CHUNK = 16;
constexpr uint32_t RULE_LIMIT = 0xFF;   // fs_format takes the rule as 8 bits
constexpr uint32_t UNIT_LIMIT = 0xFFFF; // and the allocation unit as 16 bits
constexpr uint8_t COPY_SOURCE_MODE = MODE_READ;
constexpr uint8_t COPY_TARGET_MODE = MODE_WRITE | MODE_CREATE_ALWAYS;

// Splits "old new" as fn and fx take it: the first name ends at the first blank after the
// leading blanks, the second is the rest after the blanks that follow (it may be empty).
// Returns 0, changing nothing, when there is no blank after the first name.
int split_names(char* args, char** first, char** second) {
    char* p = args;
    while (*p == ' ') {
        ++p;
    }
    char* name = p;
    while (*p != '\0' && *p != ' ') {
        ++p;
    }
    if (*p == '\0') {
        return 0;
    }
    *p++ = '\0';
    while (*p == ' ') {
        ++p;
    }
    *first = name;
    *second = p;
    return 1;
}

// Both objects name the same directory entry of the same volume.
bool same_entry(const FileObject* a, const FileObject* b) {
    return a->volume == b->volume && a->dir_sector == b->dir_sector && a->dir_entry == b->dir_entry;
}

// Whether `path` names the entry of the file open in work_file with write access. Removing or
// moving that entry would leave the file's close writing its chain and size into a freed entry,
// which the next mkdir, rename or create may have handed out again: that entry would be
// overwritten. A file open without MODE_WRITE never writes on close, so it is no obstacle.
bool names_open_file(const char* path) {
    if (work_file.volume == nullptr || work_file.mount_id != work_file.volume->mount_id ||
        (work_file.flags & MODE_WRITE) == 0) {
        return false; // nothing open that a close would write: no card traffic at all
    }
    copy_target = FileObject{};
    // An open without access changes nothing on the card (and mounts again after a swap, which
    // makes work_file stale).
    const bool same = file_open(&copy_target, path, 0) == FR_OK &&
                      work_file.mount_id == work_file.volume->mount_id &&
                      same_entry(&copy_target, &work_file);
    copy_target = FileObject{};
    return same;
}

// Closes fx's source. It was only read, so a close that fails loses nothing: the object is
// dropped all the same, and fx always leaves work_file closed.
FsResult close_source() {
    FsResult result = file_close(&work_file);
    if (result != FR_OK) {
        work_file = FileObject{};
    }
    return result;
}

// The line on standard error that says why fm refused; standard output has had its rc line.
void print_format_refusal(const FormatRefusal& why, uint32_t unit) {
    std::fflush(stdout);
    const unsigned long sectors = why.card_sectors;
    const unsigned long erase_block = why.erase_block;
    switch (why.reason) {
    case FORMAT_BAD_ARGUMENTS:
        std::fprintf(stderr, "tavrek: fm: the rule is 0 (a partition table) or 1 (none), the size "
                             "512, 1024, 2048, 4096, 8192, 16384 or 32768 bytes per cluster\n");
        break;
    case FORMAT_CARD_UNKNOWN:
        std::fprintf(stderr, "tavrek: fm: the card's size or erase block could not be read\n");
        break;
    case FORMAT_CARD_TOO_SMALL:
        std::fprintf(stderr, "tavrek: fm: the card has %lu sectors, a volume needs 2000\n",
                     sectors);
        break;
    case FORMAT_NO_DATA_AREA:
        std::fprintf(stderr,
                     "tavrek: fm: on %lu sectors, with the data area aligned to the erase block "
                     "of %lu sectors, no cluster of %lu bytes is left\n",
                     sectors, erase_block, static_cast<unsigned long>(unit));
        break;
    case FORMAT_FAT_TOO_LARGE:
        std::fprintf(stderr,
                     "tavrek: fm: with the data area aligned to the erase block of %lu sectors "
                     "the FAT would exceed 65535 sectors\n",
                     erase_block);
        break;
    case FORMAT_NO_TYPE_FITS:
        std::fprintf(stderr,
                     "tavrek: fm: %lu clusters of %lu bytes fit no FAT type (FAT12 up to 4084, "
                     "FAT16 4087 to 65524, FAT32 from 65527): try another cluster size\n",
                     static_cast<unsigned long>(why.clusters), static_cast<unsigned long>(unit));
        break;
    default:
        return;
    }
    std::fflush(stderr);
}

} // namespace

void command_fi(char*) {
    print_result(fs_mount(0, &drive0_volume));
}

void command_fo(char* args) {
    int32_t mode;
    if (parse_number(&args, &mode) == 0) {
        return;
    }
    // Whatever work_file held is replaced unclosed: the command tests exactly that case too.
    print_result(file_open(&work_file, args, static_cast<uint8_t>(mode)));
}

void command_fc(char*) {
    print_result(file_close(&work_file));
}

void command_fd(char* args) {
    int32_t number;
    if (parse_number(&args, &number) == 0) {
        return;
    }
    uint32_t left = static_cast<uint32_t>(number);
    uint32_t address = work_file.fptr;
    while (left > 0) {
        uint32_t chunk = left < DUMP_CHUNK ? left : DUMP_CHUNK;
        uint32_t read = 0;
        FsResult result = file_read(&work_file, work_buffer.data(), chunk, &read);
        if (result != FR_OK) {
            print_result(result);
            return;
        }
        if (read == 0) {
            return;
        }
        dump_line(work_buffer.data(), address, read);
        address += DUMP_CHUNK;
        left -= read;
        if (left > 0 && interrupt_requested() != 0) {
            print_interrupted_transfer(static_cast<uint32_t>(number) - left);
            return;
        }
    }
}

void command_fe(char* args) {
    int32_t offset;
    if (parse_number(&args, &offset) == 0) {
        return;
    }
    FsResult result = file_seek(&work_file, static_cast<uint32_t>(offset));
    print_result(result);
    if (result == FR_OK) {
        std::printf("\nfptr = %lu(0x%lX)", static_cast<unsigned long>(work_file.fptr),
                    static_cast<unsigned long>(work_file.fptr));
    }
}

void command_fr(char* args) {
    int32_t number;
    if (parse_number(&args, &number) == 0) {
        return;
    }
    uint32_t length = static_cast<uint32_t>(number);
    // What the file still holds, when the object is open; the read may stop there.
    uint32_t expected = length;
    if (work_file.volume != nullptr && work_file.fptr <= work_file.file_size &&
        work_file.file_size - work_file.fptr < length) {
        expected = work_file.file_size - work_file.fptr;
    }
    ProgressLine progress;
    progress_start(&progress, expected, 1);
    uint32_t left = length;
    while (left > 0) {
        uint32_t chunk = left < WORK_SIZE ? left : WORK_SIZE;
        uint32_t read = 0;
        FsResult result = file_read(&work_file, work_buffer.data(), chunk, &read);
        if (result != FR_OK) {
            progress_end(&progress);
            print_result(result);
            return;
        }
        left -= read;
        progress_update(&progress, length - left);
        if (read != chunk) {
            command_failed = 1; // a short read: --check counts it
            break;              // end of the file
        }
        if (left > 0 && interrupt_requested() != 0) {
            progress_end(&progress);
            print_interrupted_transfer(length - left);
            return;
        }
    }
    progress_end(&progress);
}

void command_fw(char* args) {
    int32_t number;
    int32_t value;
    if (parse_number(&args, &number) == 0 || parse_number(&args, &value) == 0) {
        return;
    }
    for (uint8_t& byte : work_buffer) {
        byte = static_cast<uint8_t>(value);
    }
    uint32_t length = static_cast<uint32_t>(number);
    ProgressLine progress;
    progress_start(&progress, length, 1);
    uint32_t left = length;
    while (left > 0) {
        uint32_t chunk = left < WORK_SIZE ? left : WORK_SIZE;
        uint32_t written = 0;
        FsResult result = file_write(&work_file, work_buffer.data(), chunk, &written);
        if (result != FR_OK) {
            progress_end(&progress);
            print_result(result);
            return;
        }
        left -= written;
        progress_update(&progress, length - left);
        if (written != chunk) {
            command_failed = 1; // a short write: --check counts it
            break;              // the volume is full
        }
        // The file stays open with what went out so far; fc records it.
        if (left > 0 && interrupt_requested() != 0) {
            progress_end(&progress);
            print_interrupted_transfer(length - left);
            return;
        }
    }
    progress_end(&progress);
}

void command_fx(char* args) {
    char* source;
    char* destination;
    if (split_names(args, &source, &destination) == 0) {
        return;
    }
    std::printf("\nOpening \"%s\"", source);
    FsResult result = file_open(&work_file, source, COPY_SOURCE_MODE);
    if (result != FR_OK) {
        print_result(result);
        return;
    }
    // Creating the destination truncates it: when it is the source itself under any spelling,
    // the copy would read nothing and leave an empty file. An open without access finds out
    // first and changes nothing on the card.
    copy_target = FileObject{};
    if (file_open(&copy_target, destination, 0) == FR_OK && same_entry(&copy_target, &work_file)) {
        copy_target = FileObject{};
        std::printf("\nCreating \"%s\"", destination);
        print_result(FR_DENIED);
        close_source();
        return;
    }
    std::printf("\nCreating \"%s\"", destination);
    result = file_open(&copy_target, destination, COPY_TARGET_MODE);
    if (result != FR_OK) {
        print_result(result);
        close_source();
        return;
    }
    std::printf("\nCopying...");
    ProgressLine progress;
    progress_start(&progress, work_file.file_size, 1);
    uint32_t total = 0;
    // The first error of the copy or of its closes. A short count alone would pass a failed
    // copy off as a shorter file; the error is shown after the count.
    FsResult failure = FR_OK;
    int interrupted = 0;
    for (;;) {
        if (interrupt_requested() != 0) {
            interrupted = 1; // both files are closed below: the copy holds what was written
            break;
        }
        uint32_t read = 0;
        failure = file_read(&work_file, work_buffer.data(), WORK_SIZE, &read);
        if (failure != FR_OK || read == 0) {
            break;
        }
        uint32_t written = 0;
        failure = file_write(&copy_target, work_buffer.data(), read, &written);
        total += written;
        progress_update(&progress, total);
        if (failure != FR_OK || written < read) {
            break; // a short write without an error: the volume is full
        }
    }
    progress_end(&progress);
    std::printf("\n%lu bytes copied.", static_cast<unsigned long>(total));
    FsResult closed = close_source();
    if (failure == FR_OK) {
        failure = closed;
    }
    closed = file_close(&copy_target);
    if (failure == FR_OK) {
        failure = closed;
    }
    if (interrupted != 0) {
        std::printf("\n");
        print_interrupted();
    }
    if (failure != FR_OK) {
        if (interrupted == 0) {
            std::printf("\n");
        }
        print_result(failure);
    }
}

void command_fk(char* args) {
    print_result(fs_mkdir(args));
}

void command_fu(char* args) {
    if (names_open_file(args)) {
        print_result(FR_DENIED);
        return;
    }
    print_result(fs_unlink(args));
}

void command_fa(char* args) {
    int32_t value;
    int32_t mask;
    if (parse_number(&args, &value) == 0 || parse_number(&args, &mask) == 0) {
        return;
    }
    print_result(fs_chmod(args, static_cast<uint8_t>(value), static_cast<uint8_t>(mask)));
}

void command_fn(char* args) {
    char* old_name;
    char* new_name;
    if (split_names(args, &old_name, &new_name) == 0) {
        return;
    }
    if (names_open_file(old_name)) {
        print_result(FR_DENIED);
        return;
    }
    print_result(fs_rename(old_name, new_name));
}

void command_fm(char* args) {
    int32_t rule;
    int32_t unit;
    if (parse_number(&args, &rule) == 0 || parse_number(&args, &unit) == 0) {
        return;
    }
    std::printf("\nThe card will be formatted. Are you sure? (Y/n)=");
    // At the end of input there is no answer: nothing is formatted, and the loop then ends
    // without a further prompt.
    if (read_line() == 0 || line_buffer[0] != 'Y') {
        return;
    }
    // Low bits of a wider number could format the card in a way nobody asked for.
    FormatRefusal why{};
    if (static_cast<uint32_t>(rule) > RULE_LIMIT || static_cast<uint32_t>(unit) > UNIT_LIMIT) {
        print_result(FR_MKFS_ABORTED);
        why.reason = FORMAT_BAD_ARGUMENTS;
        print_format_refusal(why, static_cast<uint32_t>(unit));
        return;
    }
    // An interrupt meanwhile is noted and forgotten: fm is never stopped halfway.
    const FsResult result =
        fs_format_explained(0, static_cast<uint8_t>(rule), static_cast<uint16_t>(unit), &why);
    print_result(result);
    if (result == FR_MKFS_ABORTED) {
        print_format_refusal(why, static_cast<uint32_t>(unit));
    }
}
