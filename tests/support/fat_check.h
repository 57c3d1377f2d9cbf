// An independent reader of FAT images for tests: it walks every directory from the root, follows
// every chain and reports what a sound volume never has. It shares no code with the module, so
// that it catches the module's misreadings instead of repeating them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FatCheckItem {
    std::string path; // "/DIR/NAME.EXT"
    bool directory;
    uint32_t first_cluster;
    uint32_t size;
    uint32_t chain_length; // clusters
};

struct FatCheckReport {
    bool readable = false; // a FAT boot record was found
    int fat_bits = 0;      // 12, 16 or 32
    uint32_t clusters = 0; // data clusters
    uint32_t free_clusters = 0;
    uint32_t lost_clusters = 0; // used in the FAT but in no chain
    std::vector<FatCheckItem> items;
    // Pairs of paths whose chains share clusters; `same_chain` when both start at one cluster.
    struct Shared {
        std::string first;
        std::string second;
        bool same_chain;
    };
    std::vector<Shared> shared;
    std::vector<std::string> problems; // everything else: chains through free clusters, loops,
                                       // sizes beyond the chain, entries outside the volume
};

// Reads the image (volume at `volume_start` sectors, 0 without a partition table).
FatCheckReport fat_check_image(const std::vector<uint8_t>& image, uint32_t volume_start = 0);
FatCheckReport fat_check_file(const std::string& path, uint32_t volume_start = 0);
