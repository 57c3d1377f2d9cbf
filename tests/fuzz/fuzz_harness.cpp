#include "tests/fuzz/fuzz_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filesystem/dir_entry.h"
#include "filesystem/fat_layout.h"
#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "filesystem/path.h"
#include "filesystem/window.h"
#include "platform/clock.h"
#include "tests/support/ram_card.h"

// A fixed calendar time for the entries the runs create, so that every input replays alike; the
// fuzz programs link no platform clock.
void clock_local_time(LocalTime* now) {
    *now = LocalTime{2024, 2, 29, 12, 34, 56};
}

namespace {

constexpr size_t PATH_LIMIT = 64;
constexpr size_t RECORD_SIZE = 4 + 512;
constexpr int DEPTH_LIMIT = 4;   // directories that contain themselves would recurse forever
constexpr int ITEM_LIMIT = 2000; // items listed per input, over all directories

struct Run {
    Volume volume{};
    int items = 0;
    std::string first_file; // paths the listing met, for the file operations
    std::string first_directory;
};

// Seeks and stretches stay this short, so that a damaged size of 4 GiB costs no long chain walk.
constexpr uint32_t SEEK_LIMIT = 1u << 20;
constexpr uint32_t TRANSFER_BYTES = 4096;

void fail(const char* what, uint32_t sector) {
    std::fprintf(stderr, "fuzz invariant broken: %s (sector %lu)\n", what,
                 static_cast<unsigned long>(sector));
    std::abort();
}

void load_card(const uint8_t* data, size_t size, std::string* path) {
    ram_card_reset(FUZZ_CARD_SECTORS);
    ram_card_set_initialised(true);
    size_t at = 0;
    while (at < size && at < PATH_LIMIT && data[at] != '\n') {
        ++at;
    }
    path->assign(reinterpret_cast<const char*>(data), at);
    if (at < size && data[at] == '\n') {
        ++at;
    }
    for (; at < size; at += RECORD_SIZE) {
        uint8_t record[RECORD_SIZE] = {};
        std::memcpy(record, data + at, size - at < RECORD_SIZE ? size - at : RECORD_SIZE);
        const uint32_t sector = (record[0] | record[1] << 8 | record[2] << 16 |
                                 static_cast<uint32_t>(record[3]) << 24) %
                                FUZZ_CARD_SECTORS;
        ram_card_poke(sector, record + 4);
    }
    ram_card_clear_counters();
}

// Every write the module makes stays inside the volume's FATs, root and data area.
void check_writes(const Volume& volume) {
    const uint64_t end =
        uint64_t{volume.data_start} + uint64_t{volume.cluster_limit - 2} * volume.cluster_size;
    for (const CardEvent& event : ram_card_log()) {
        if (event.op != CardOp::Write) {
            continue;
        }
        if (volume.fat_type == 0) {
            fail("write while unmounted", event.sector);
        }
        const bool fsinfo =
            volume.fsinfo_sector != 0 && event.sector == volume.fsinfo_sector && event.count == 1;
        if (!fsinfo && (event.sector < volume.fat_start || event.sector + event.count > end)) {
            fail("write outside the volume's areas", event.sector);
        }
    }
}

void list_tree(Run* run, const std::string& path, int depth) {
    DirObject dir{};
    if (dir_open(&dir, path.c_str()) != FR_OK) {
        return;
    }
    while (run->items < ITEM_LIMIT) {
        FileInfo info{};
        if (dir_read(&dir, &info) != FR_OK || info.name[0] == 0) {
            return;
        }
        ++run->items;
        if (std::strlen(info.name) > 12) {
            fail("name longer than 8.3", 0);
        }
        const std::string child = path.empty() ? info.name : path + "/" + info.name;
        std::string& first =
            (info.attributes & ATTR_DIRECTORY) ? run->first_directory : run->first_file;
        if (first.empty()) {
            first = child;
        }
        if ((info.attributes & ATTR_DIRECTORY) && depth < DEPTH_LIMIT) {
            list_tree(run, child, depth + 1);
        } else {
            DirObject probe{};
            dir_open(&probe, child.c_str()); // walks to the item
        }
    }
}

// Walks the input's own path; where its last segment is missing, claims an entry for it.
void walk_and_claim(Run* run, const std::string& path) {
    const char* rest = path.c_str();
    Volume* volume = nullptr;
    if (fs_ensure_mounted(&rest, &volume, 1) != FR_OK) {
        return;
    }
    DirObject dir{};
    dir.volume = volume;
    ShortName name{};
    uint8_t* entry = nullptr;
    const FsResult walked = dir_walk_path(&dir, &name, rest, &entry);
    if (walked == FR_OK && entry != nullptr &&
        (entry < volume->window || entry + DIR_ENTRY_SIZE > volume->window + FS_SECTOR_SIZE)) {
        fail("entry outside the window", volume->window_sector);
    }
    if (walked == FR_NO_FILE && dir_claim_entry(&dir, &entry) == FR_OK) {
        std::memcpy(entry, name.text, sizeof(name.text));
        entry[DIR_ATTRIBUTES] = ATTR_ARCHIVE;
        volume->window_dirty = 1;
        fs_window_load(volume, 0);
    }
    (void)run;
}

void check_transfer(const FileObject& file, FsResult result, uint32_t asked, uint32_t moved) {
    if (result > FR_MKFS_ABORTED) {
        fail("result code out of range", result);
    }
    if (moved > asked) {
        fail("more bytes moved than asked", moved);
    }
    if (file.volume != nullptr && !(file.flags & MODE_WRITE) && file.fptr > file.file_size) {
        fail("read position past the end", file.fptr);
    }
}

// Reads, writes, seeks and stretches an existing file of the image, whatever its chain and size.
void exercise_existing(const std::string& path, uint8_t mode) {
    static uint8_t bytes[TRANSFER_BYTES];
    FileObject file{};
    if (file_open(&file, path.c_str(), mode) != FR_OK) {
        return;
    }
    uint32_t moved = 0;
    FsResult result = file_read(&file, bytes, sizeof(bytes), &moved);
    check_transfer(file, result, sizeof(bytes), moved);
    if (file.file_size <= SEEK_LIMIT) {
        check_transfer(file, file_seek(&file, file.file_size / 2), 0, 0);
        result = file_write(&file, bytes, 700, &moved);
        check_transfer(file, result, 700, moved);
        check_transfer(file, file_seek(&file, file.file_size + 1500), 0, 0);
        result = file_write(&file, bytes, 100, &moved);
        check_transfer(file, result, 100, moved);
        check_transfer(file, file_seek(&file, 0), 0, 0);
        result = file_read(&file, bytes, sizeof(bytes), &moved);
        check_transfer(file, result, sizeof(bytes), moved);
    }
    if (file_close(&file) != FR_OK) {
        file_close(&file); // a failed close can be repeated
    }
}

// A file made here reads back what was written before anything else touches the card.
void exercise_new_file() {
    static uint8_t written[1300];
    static uint8_t read_back[sizeof(written)];
    for (uint32_t i = 0; i < sizeof(written); ++i) {
        written[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    FileObject file{};
    if (file_open(&file, "FUZZ.TXT", MODE_READ | MODE_WRITE | MODE_CREATE_ALWAYS) != FR_OK) {
        return;
    }
    uint32_t moved = 0;
    const FsResult wrote = file_write(&file, written, sizeof(written), &moved);
    check_transfer(file, wrote, sizeof(written), moved);
    const uint32_t kept = moved;
    if (wrote == FR_OK && file_seek(&file, 100) == FR_OK && file.fptr == 100) {
        const FsResult read = file_read(&file, read_back, 200, &moved);
        check_transfer(file, read, 200, moved);
        if (read == FR_OK && kept >= 300 &&
            (moved != 200 || std::memcmp(read_back, written + 100, 200) != 0)) {
            fail("a new file reads back other bytes", file.current_sector);
        }
    }
    file_close(&file);
}

// Whether the directory at `path` is a damaged alias of the directory that holds it (or of the
// root): "below" it is then beside it, and a move there only renames it in place.
bool names_its_parent(const std::string& path) {
    const char* rest = path.c_str();
    Volume* volume = nullptr;
    if (fs_ensure_mounted(&rest, &volume, 0) != FR_OK) {
        return true;
    }
    DirObject dir{};
    dir.volume = volume;
    ShortName name{};
    uint8_t* entry = nullptr;
    if (dir_walk_path(&dir, &name, rest, &entry) != FR_OK || entry == nullptr) {
        return true;
    }
    const uint32_t cluster = entry_cluster(entry);
    return cluster == dir.start_cluster ||
           (volume->fat_type == TYPE_FAT32 && cluster == volume->dir_start);
}

// Makes, moves, re-attributes and removes objects, also where the image is damaged.
void exercise_namespace(const Run& run, const std::string& path) {
    fs_mkdir("FZDIR");
    fs_mkdir("FZDIR/INNER");
    fs_rename("FUZZ.TXT", "FZDIR/MOVED.TXT");
    if (!run.first_directory.empty()) {
        const std::string inside = run.first_directory + "/FZDIR";
        fs_rename("FZDIR", inside.c_str());
        // Never into itself: the directory would leave the tree with its contents.
        const bool alias = names_its_parent(run.first_directory);
        const bool below =
            fs_rename(run.first_directory.c_str(), (inside + "/INNER/X").c_str()) == FR_OK;
        if (below || (fs_rename(run.first_directory.c_str(),
                                (run.first_directory + "/Y").c_str()) == FR_OK &&
                      !alias)) {
            fail("a directory moved into its own subtree", 0);
        }
        fs_rename(inside.c_str(), "FZDIR");
    }
    if (!path.empty()) {
        fs_chmod(path.c_str(), ATTR_HIDDEN, ATTR_HIDDEN | ATTR_READ_ONLY);
        fs_rename(path.c_str(), "FZMOVED");
        fs_unlink("FZMOVED");
    }
    fs_unlink("FZDIR/MOVED.TXT");
    fs_unlink("FZDIR/INNER");
    fs_unlink("FZDIR");
    if (!run.first_file.empty()) {
        fs_unlink(run.first_file.c_str());
    }
    if (!run.first_directory.empty()) {
        fs_unlink(run.first_directory.c_str());
    }
}

} // namespace

void fuzz_one_image(const uint8_t* data, size_t size) {
    Run run;
    std::string path;
    load_card(data, size, &path);
    fs_mount(0, &run.volume);

    list_tree(&run, "", 0);
    walk_and_claim(&run, path);
    if (!run.first_file.empty()) {
        exercise_existing(run.first_file, MODE_READ | MODE_WRITE);
    }
    exercise_existing(path, MODE_READ);
    exercise_new_file();
    exercise_namespace(run, path);
    // The tree as the operations left it lists and walks as safely as the one that came in.
    run.items = 0;
    list_tree(&run, "", 0);
    uint32_t free_clusters = 0;
    Volume* volume = nullptr;
    if (fs_getfree("", &free_clusters, &volume) == FR_OK &&
        free_clusters > volume->cluster_limit - 2) {
        fail("more free clusters than clusters", free_clusters);
    }
    check_writes(run.volume);

    // The card is swapped: the old objects are refused and a fresh mount reads it again.
    DirObject stale{};
    const bool opened = dir_open(&stale, "") == FR_OK;
    ram_card_set_initialised(false);
    DirObject fresh{};
    dir_open(&fresh, "");
    FileInfo info{};
    if (opened && dir_read(&stale, &info) != FR_INVALID_OBJECT) {
        fail("object of an earlier mount accepted", 0);
    }
    fs_mount(0, nullptr);
}
