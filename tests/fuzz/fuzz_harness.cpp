#include "tests/fuzz/fuzz_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filesystem/mount.h"
#include "filesystem/ombrel.h"
#include "filesystem/path.h"
#include "filesystem/window.h"
#include "tests/support/ram_card.h"

namespace {

constexpr size_t PATH_LIMIT = 64;
constexpr size_t RECORD_SIZE = 4 + 512;
constexpr int DEPTH_LIMIT = 4;   // directories that contain themselves would recurse forever
constexpr int ITEM_LIMIT = 2000; // items listed per input, over all directories

struct Run {
    Volume volume{};
    int items = 0;
};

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
        if (event.sector < volume.fat_start || event.sector + event.count > end) {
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

} // namespace

void fuzz_one_image(const uint8_t* data, size_t size) {
    Run run;
    std::string path;
    load_card(data, size, &path);
    fs_mount(0, &run.volume);

    list_tree(&run, "", 0);
    walk_and_claim(&run, path);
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
