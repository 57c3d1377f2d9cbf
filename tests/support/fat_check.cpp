/*
 * Walks a FAT volume from its root and collects what it finds in a report. fat_check_image takes
 * the layout from fat_layout_at, then a Walker goes depth first: directory decodes entries, chain
 * follows the clusters of each one, and a subdirectory's clusters become the sectors of the next
 * call. The owner map, shared by all chains, records which path reached a cluster first, which is
 * how shared clusters come to light. The walk has to finish before the final pass over the FAT,
 * since that pass calls a used cluster lost when it has no owner.
 */
#include "tests/support/fat_check.h"

#include "tests/support/fat_image.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

namespace {

uint32_t le16(const uint8_t* p) {
    // Low byte first: the bytes 55 AA give 0xAA55. The shift binds tighter than the or.
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// The volume being walked: its layout and the image's bytes.
struct Geometry {
    const std::vector<uint8_t>* image;
    FatLayout layout;

    // An absolute sector of the image; nullptr when it lies outside.
    const uint8_t* sector(uint32_t n) const {
        // The product is taken in 64 bits because a damaged image can name sector numbers whose
        // byte offset would wrap in 32 bits and seem to lie inside.
        const uint64_t at = uint64_t{n} * 512;
        return at + 512 <= image->size() ? image->data() + at : nullptr;
    }

    uint32_t entry(uint32_t cluster) const { return fat_entry(*image, layout, cluster); }
    bool end_mark(uint32_t value) const { return fat_end_mark(layout, value); }
    // True for end marks as well, since those lie above the bad mark; chain asks end_mark first,
    // so there it singles out the bad mark.
    bool bad_mark(uint32_t value) const {
        const int bits = layout.fat_bits;
        return value >= (bits == 12 ? 0xFF7u : bits == 16 ? 0xFFF7u : 0x0FFFFFF7u);
    }
};

struct Walker {
    const Geometry& g;
    FatCheckReport& report;
    // The first path to reach a cluster stays its owner; later ones are only listed as sharing it.
    std::map<uint32_t, std::string> owner; // cluster -> path of the chain holding it
    // Start cluster of each path. It must be filled before chain runs for that path, because chain
    // compares these values when two paths meet.
    std::map<std::string, uint32_t> first_of;

    // Follows a chain; the clusters it holds, in order.
    std::vector<uint32_t> chain(const std::string& path, uint32_t first) {
        std::vector<uint32_t> clusters;
        std::set<uint32_t> seen;
        uint32_t c = first;
        while (true) {
            // Checked at the top so that a bad first cluster and a bad link are both caught here.
            // With 100 data clusters the valid numbers are 2 to 101.
            if (c < 2 || c >= g.layout.clusters + 2) {
                report.problems.push_back(path + ": chain reaches cluster " + std::to_string(c));
                break;
            }
            // Without this test a chain that links back to itself would never end. The clusters
            // gathered so far are still returned.
            if (!seen.insert(c).second) {
                report.problems.push_back(path + ": chain loops at cluster " + std::to_string(c));
                break;
            }
            clusters.push_back(c);
            const auto held = owner.find(c);
            if (held != owner.end()) {
                const bool same = first_of[held->second] == first;
                // Two chains that meet usually share the rest of their clusters too, so the pair
                // is recorded once and not again for each cluster.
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
            // Must come before the next range test, because end marks are also numbers past the
            // last cluster.
            if (g.end_mark(next)) {
                break;
            }
            if (next == 0) {
                report.problems.push_back(path + ": chain runs into free cluster after " +
                                          std::to_string(c));
                break;
            }
            // With 100 clusters on FAT12, a link of 0x200 is past the last cluster yet below
            // 0xFF7, so it is noted here. The loop then goes round once more and reports the same
            // value as out of range.
            if (next >= g.layout.clusters + 2 && !g.bad_mark(next)) {
                report.reserved_ends.push_back({path, c, next});
            }
            c = next;
        }
        return clusters;
    }

    // Lists the entries of a directory held in the given sectors.
    void directory(const std::string& path, const std::vector<uint32_t>& sectors, int depth) {
        // Bounds the recursion when a damaged directory entry leads back to one of its own
        // ancestors.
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
                // The fixed root of FAT12/16 may end inside a sector: with 20 entries it takes two
                // sectors, and the walk stops after the fourth slot of the second. The index runs
                // on across sectors for this reason.
                if (g.layout.root_entries != 0 && path.empty() && index >= g.layout.root_entries) {
                    return;
                }
                const uint8_t* e = bytes + k * 32;
                // A zero first byte means that no later entry was ever used, so the whole
                // directory ends here, not just this sector.
                if (e[0] == 0) {
                    return;
                }
                if (e[0] == 0xE5 || (e[11] & 0x08) != 0) {
                    continue; // deleted, label or long-name part
                }
                std::string name;
                for (int i = 0; i < 8 && e[i] != ' '; ++i) {
                    // 0xE5 in the first byte marks a deleted entry, so a name that really begins
                    // with that byte is stored with 0x05 in its place.
                    name += static_cast<char>(i == 0 && e[i] == 0x05 ? 0xE5 : e[i]);
                }
                if (e[8] != ' ') {
                    name += '.';
                    for (int i = 8; i < 11 && e[i] != ' '; ++i) {
                        name += static_cast<char>(e[i]);
                    }
                }
                // These name the directory itself and its parent; following them would walk in
                // circles and report their chains as shared.
                if (name == "." || name == "..") {
                    continue;
                }
                FatCheckItem item;
                item.path = path + "/" + name;
                item.directory = (e[11] & 0x10) != 0;
                item.first_cluster = fat_entry_cluster(g.layout, e);
                item.size = le32(e + 28);
                item.chain_length = 0;
                std::vector<uint32_t> clusters;
                // An empty file has no chain and cluster 0. If such an entry still gives a size,
                // the room below is 0 and the size is reported.
                if (item.first_cluster != 0) {
                    first_of[item.path] = item.first_cluster;
                    clusters = chain(item.path, item.first_cluster);
                    item.chain_length = static_cast<uint32_t>(clusters.size());
                } else if (item.directory) {
                    report.problems.push_back(item.path + ": directory without a cluster");
                }
                // Three clusters of 4 sectors give room for 6144 bytes; a size of 6145 is a
                // problem, a smaller one is not.
                const uint64_t room = uint64_t{item.chain_length} * g.layout.cluster_size * 512;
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
        return fat_cluster_sectors(g.layout, clusters);
    }
};

} // namespace

FatCheckReport fat_check_image(const std::vector<uint8_t>& image, uint32_t volume_start) {
    FatCheckReport report;
    Geometry g{&image, fat_layout_at(image, volume_start)};
    const uint8_t* boot = g.sector(volume_start);
    // The signature is tested here because fat_layout_at does not ask for it. On failure the
    // report goes back with readable still false.
    if (g.layout.fat_bits == 0 || boot == nullptr || le16(boot + 510) != 0xAA55) {
        return report;
    }
    report.readable = true;
    report.fat_bits = g.layout.fat_bits;
    report.clusters = g.layout.clusters;

    Walker walker{g, report, {}, {}};
    std::vector<uint32_t> root;
    if (g.layout.fat_bits == 32) {
        // The FAT32 root is an ordinary chain, owned under the name "/". The walk below gets an
        // empty path instead, so that its entries become "/NAME" and not "//NAME".
        walker.first_of["/"] = g.layout.root_cluster;
        root = walker.sectors_of(walker.chain("/", g.layout.root_cluster));
    } else {
        for (uint32_t s = 0; s < g.layout.root_sectors; ++s) {
            root.push_back(g.layout.root_start + s);
        }
    }
    walker.directory("", root, 0);
    // If lost cluster 7 links to 8 and 8 links to a file's cluster 5, both count as lost, but only
    // 8 is listed as running into a chain.
    for (uint32_t c = 2; c < g.layout.clusters + 2; ++c) {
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
    // tellg gives -1 for a file that could not be opened; that becomes an empty image, which is
    // then reported as not readable.
    std::vector<uint8_t> image(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return fat_check_image(image, volume_start);
}
