#include "tests/support/fat_check.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace {

uint32_t le16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

struct Geometry {
    const std::vector<uint8_t>* image;
    uint64_t base; // byte offset of the volume
    uint32_t cluster_size;
    uint32_t fat_start; // sectors from the volume start
    uint32_t root_start;
    uint32_t root_entries;
    uint32_t data_start;
    uint32_t clusters;
    uint32_t root_cluster;
    int bits;

    const uint8_t* sector(uint32_t n) const {
        const uint64_t at = base + uint64_t{n} * 512;
        return at + 512 <= image->size() ? image->data() + at : nullptr;
    }

    // The FAT entry of a cluster; 0xFFFFFFFF when it lies outside the image.
    uint32_t entry(uint32_t cluster) const {
        const uint64_t fat = base + uint64_t{fat_start} * 512;
        if (bits == 12) {
            const uint64_t at = fat + cluster * 3 / 2;
            if (at + 2 > image->size()) {
                return 0xFFFFFFFF;
            }
            const uint32_t word = le16(image->data() + at);
            return cluster & 1 ? word >> 4 : word & 0xFFF;
        }
        const uint64_t at = fat + uint64_t{cluster} * (bits / 8);
        if (at + bits / 8 > image->size()) {
            return 0xFFFFFFFF;
        }
        return bits == 16 ? le16(image->data() + at) : le32(image->data() + at) & 0x0FFFFFFF;
    }

    bool bad_mark(uint32_t value) const {
        return value >= (bits == 12 ? 0xFF7u : bits == 16 ? 0xFFF7u : 0x0FFFFFF7u);
    }

    bool end_mark(uint32_t value) const {
        return value >= (bits == 12 ? 0xFF8u : bits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
    }
};

struct Walker {
    const Geometry& g;
    FatCheckReport& report;
    std::map<uint32_t, std::string> owner; // cluster -> path of the chain holding it
    std::map<std::string, uint32_t> first_of;

    // Follows a chain; the clusters it holds, in order.
    std::vector<uint32_t> chain(const std::string& path, uint32_t first) {
        std::vector<uint32_t> clusters;
        std::set<uint32_t> seen;
        uint32_t c = first;
        while (true) {
            if (c < 2 || c >= g.clusters + 2) {
                report.problems.push_back(path + ": chain reaches cluster " + std::to_string(c));
                break;
            }
            if (!seen.insert(c).second) {
                report.problems.push_back(path + ": chain loops at cluster " + std::to_string(c));
                break;
            }
            clusters.push_back(c);
            const auto held = owner.find(c);
            if (held != owner.end()) {
                const bool same = first_of[held->second] == first;
                bool known = false;
                for (const auto& s : report.shared) {
                    known |= s.first == held->second && s.second == path;
                }
                if (!known) {
                    report.shared.push_back({held->second, path, same});
                }
            } else {
                owner[c] = path;
            }
            const uint32_t next = g.entry(c);
            if (g.end_mark(next)) {
                break;
            }
            if (next == 0) {
                report.problems.push_back(path + ": chain runs into free cluster after " +
                                          std::to_string(c));
                break;
            }
            if (next >= g.clusters + 2 && !g.bad_mark(next)) {
                report.reserved_ends.push_back({path, c, next});
            }
            c = next;
        }
        return clusters;
    }

    // Lists the entries of a directory held in the given sectors.
    void directory(const std::string& path, const std::vector<uint32_t>& sectors, int depth) {
        if (depth > 32) {
            report.problems.push_back(path + ": directories nest too deep");
            return;
        }
        uint32_t index = 0;
        for (uint32_t s : sectors) {
            const uint8_t* bytes = g.sector(s);
            if (bytes == nullptr) {
                report.problems.push_back(path + ": directory sector outside the image");
                return;
            }
            for (uint32_t k = 0; k < 16; ++k, ++index) {
                if (g.root_entries != 0 && path.empty() && index >= g.root_entries) {
                    return;
                }
                const uint8_t* e = bytes + k * 32;
                if (e[0] == 0) {
                    return;
                }
                if (e[0] == 0xE5 || (e[11] & 0x08) != 0) {
                    continue; // deleted, label or long-name part
                }
                std::string name;
                for (int i = 0; i < 8 && e[i] != ' '; ++i) {
                    name += static_cast<char>(i == 0 && e[i] == 0x05 ? 0xE5 : e[i]);
                }
                if (e[8] != ' ') {
                    name += '.';
                    for (int i = 8; i < 11 && e[i] != ' '; ++i) {
                        name += static_cast<char>(e[i]);
                    }
                }
                if (name == "." || name == "..") {
                    continue;
                }
                FatCheckItem item;
                item.path = path + "/" + name;
                item.directory = (e[11] & 0x10) != 0;
                item.first_cluster = le16(e + 26) | (g.bits == 32 ? le16(e + 20) << 16 : 0);
                item.size = le32(e + 28);
                item.chain_length = 0;
                std::vector<uint32_t> clusters;
                if (item.first_cluster != 0) {
                    first_of[item.path] = item.first_cluster;
                    clusters = chain(item.path, item.first_cluster);
                    item.chain_length = static_cast<uint32_t>(clusters.size());
                } else if (item.directory) {
                    report.problems.push_back(item.path + ": directory without a cluster");
                }
                const uint64_t room = uint64_t{item.chain_length} * g.cluster_size * 512;
                if (!item.directory && item.size > room) {
                    report.problems.push_back(item.path + ": size " + std::to_string(item.size) +
                                              " beyond its chain of " + std::to_string(room));
                }
                report.items.push_back(item);
                if (item.directory && !clusters.empty()) {
                    directory(item.path, sectors_of(clusters), depth + 1);
                }
            }
        }
    }

    std::vector<uint32_t> sectors_of(const std::vector<uint32_t>& clusters) const {
        std::vector<uint32_t> sectors;
        for (uint32_t c : clusters) {
            for (uint32_t k = 0; k < g.cluster_size; ++k) {
                sectors.push_back(g.data_start + (c - 2) * g.cluster_size + k);
            }
        }
        return sectors;
    }
};

} // namespace

FatCheckReport fat_check_image(const std::vector<uint8_t>& image, uint32_t volume_start) {
    FatCheckReport report;
    Geometry g{};
    g.image = &image;
    g.base = uint64_t{volume_start} * 512;
    const uint8_t* boot = g.sector(0);
    if (boot == nullptr || le16(boot + 510) != 0xAA55 || le16(boot + 11) != 512 || boot[13] == 0 ||
        boot[16] == 0) {
        return report;
    }
    g.cluster_size = boot[13];
    const uint32_t reserved = le16(boot + 14);
    const uint32_t fats = boot[16];
    g.root_entries = le16(boot + 17);
    uint32_t total = le16(boot + 19);
    if (total == 0) {
        total = le32(boot + 32);
    }
    uint32_t fat_size = le16(boot + 22);
    if (fat_size == 0) {
        fat_size = le32(boot + 36);
    }
    g.fat_start = reserved;
    g.root_start = reserved + fats * fat_size;
    g.data_start = g.root_start + (g.root_entries + 15) / 16;
    if (g.data_start >= total) {
        return report;
    }
    g.clusters = (total - g.data_start) / g.cluster_size;
    g.bits = g.clusters < 4085 ? 12 : g.clusters < 65525 ? 16 : 32;
    g.root_cluster = g.bits == 32 ? le32(boot + 44) : 0;
    report.readable = true;
    report.fat_bits = g.bits;
    report.clusters = g.clusters;

    Walker walker{g, report, {}, {}};
    std::vector<uint32_t> root;
    if (g.bits == 32) {
        walker.first_of["/"] = g.root_cluster;
        root = walker.sectors_of(walker.chain("/", g.root_cluster));
    } else {
        for (uint32_t s = 0; s < (g.root_entries + 15) / 16; ++s) {
            root.push_back(g.root_start + s);
        }
    }
    walker.directory("", root, 0);
    for (uint32_t c = 2; c < g.clusters + 2; ++c) {
        const uint32_t value = g.entry(c);
        if (value == 0) {
            ++report.free_clusters;
        } else if (walker.owner.find(c) == walker.owner.end()) {
            ++report.lost_clusters;
            if (walker.owner.find(value) != walker.owner.end()) {
                report.lost_into_chains.push_back(c);
            }
        }
    }
    return report;
}

FatCheckReport fat_check_file(const std::string& path, uint32_t volume_start) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> image(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return fat_check_image(image, volume_start);
}
