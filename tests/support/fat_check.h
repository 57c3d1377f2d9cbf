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
    // Lost clusters whose entry names a cluster of some chain: a lost chain that runs into a
    // file's or a directory's.
    std::vector<uint32_t> lost_into_chains;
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
    // Chains that end at an entry holding a value past the last cluster that is no end-of-chain
    // or bad-cluster mark (a reserved value): also listed in `problems` as the cluster reached.
    struct ReservedEnd {
        std::string path;
        uint32_t cluster; // whose entry holds the value
        uint32_t value;
    };
    std::vector<ReservedEnd> reserved_ends;
};

// Reads the image (volume at `volume_start` sectors, 0 without a partition table).
FatCheckReport fat_check_image(const std::vector<uint8_t>& image, uint32_t volume_start = 0);
FatCheckReport fat_check_file(const std::string& path, uint32_t volume_start = 0);
