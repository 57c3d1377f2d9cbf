/*
 * Builds lists of file operations for a power-cut sweep and supplies what is needed to run and
 * judge them. A workload's fillers become shell commands for the base image, whose layout is then
 * checked against the same list. Its steps become monitor lines or bytes to write, and are applied
 * in order to a CutModel that tells what should be readable. After a cut, the checker's report and
 * the fsck output are filtered by the interrupted step. Contents are recomputed from a filler's or
 * step's fields wherever needed, so volume and model agree without sharing data.
 */
#include "tests/support/cut_workload.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "filesystem/ombrel.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/fat_image.h"
#include "tests/support/fsck_lines.h"
#include "tests/support/host_tools.h"

namespace {

constexpr uint32_t SECTOR = 512; // and cluster: every workload volume has one-sector clusters

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02X", static_cast<unsigned>(value));
    return text;
}

CutStep write_step(const char* what, const std::string& path, uint8_t mode, uint32_t at,
                   uint32_t count, uint8_t seed) {
    CutStep step{};
    step.what = what;
    step.op = CutOp::Write;
    step.path = path;
    step.mode = mode;
    step.at = at;
    step.count = count;
    step.seed = seed;
    step.touches = {path};
    return step;
}

CutStep plain_step(const char* what, CutOp op, const std::string& path,
                   std::vector<std::string> touches) {
    CutStep step{};
    step.what = what;
    step.op = op;
    step.path = path;
    step.touches = std::move(touches);
    return step;
}

CutStep rename_step(const char* what, const std::string& from, const std::string& to,
                    std::vector<std::string> touches) {
    CutStep step = plain_step(what, CutOp::Rename, from, std::move(touches));
    step.to = to;
    step.rename = true;
    return step;
}

constexpr uint8_t CREATE_NEW = MODE_WRITE | MODE_CREATE_NEW;
constexpr uint8_t CREATE_ALWAYS = MODE_WRITE | MODE_CREATE_ALWAYS;
constexpr uint8_t UPDATE = MODE_READ | MODE_WRITE;

uint32_t clusters_of(int fat_bits, uint32_t kib) {
    // mkfs.fat's layout for one-sector clusters: one reserved sector (32 on FAT32), two FATs, a
    // root of 512 entries on FAT12/16. Only used to pick the straddling clusters well inside.
    const uint32_t sectors = kib * 2;
    // A FAT12 entry takes one and a half bytes: 1024 KiB give 2048 sectors, 6 per FAT and so 2048
    // - 1 - 12 - 32 = 2003 clusters. Other widths get no FAT size here; the only caller passes 12.
    const uint32_t per_fat = fat_bits == 12 ? (sectors * 3 / 2 + 511) / 512 : 0;
    return sectors - 1 - 2 * per_fat - 32;
}

} // namespace

CutWorkload cut_workload_general(const char* name, int fat_bits, uint32_t kib) {
    CutWorkload w{name, fat_bits, kib, {}, {}, {}};
    // The first entry of the second FAT sector, and the first cluster a file can have.
    const uint32_t boundary = fat_bits == 12 ? 341 : fat_bits == 16 ? 256 : 128;
    // FAT32 keeps its root directory in cluster 2. On FAT16 the filler gets 256 - 2 - 16 = 238
    // clusters, 2 to 239, so A.TXT takes 240 to 245 and B.BIN 246 to 255, and the append starts at
    // 256.
    const uint32_t first = fat_bits == 32 ? 3 : 2;
    // A.TXT takes 6 clusters, B.BIN 10: B ends at the last cluster of the first FAT sector, and
    // its append links into the next one.
    w.fillers.push_back({"/FILL.BIN", boundary - first - 16, true});
    if (fat_bits == 12) {
        w.straddling = {341};
    }
    std::vector<CutStep>& s = w.steps;
    s.push_back(write_step("create A.TXT", "/A.TXT", CREATE_NEW, 0, 3000, 1));
    s.push_back(write_step("create B.BIN", "/B.BIN", CREATE_ALWAYS, 0, 5000, 2));
    s.push_back(
        write_step("append to B.BIN into the next FAT sector", "/B.BIN", UPDATE, 5000, 2100, 3));
    s.push_back(write_step("overwrite the middle of A.TXT", "/A.TXT", UPDATE, 1000, 700, 4));
    s.push_back(write_step("create C.DAT", "/C.DAT", CREATE_NEW, 0, 0, 0));
    // C.DAT is empty and has no cluster until now; the seek to 9000 and the 10 bytes behind it
    // give it 9010 bytes, 18 clusters, of which the first 9000 bytes have unknown content.
    s.push_back(write_step("stretch C.DAT by a seek", "/C.DAT", UPDATE, 9000, 10, 5));
    s.push_back(write_step("truncate B.BIN", "/B.BIN", CREATE_ALWAYS, 0, 100, 6));
    s.push_back(plain_step("mkdir D1", CutOp::Mkdir, "/D1", {"/D1"}));
    s.push_back(plain_step("mkdir D2", CutOp::Mkdir, "/D2", {"/D2"}));
    s.push_back(plain_step("mkdir D1/SUB", CutOp::Mkdir, "/D1/SUB", {"/D1/SUB"}));
    s.push_back(write_step("create D1/SUB/E.TXT", "/D1/SUB/E.TXT", CREATE_NEW, 0, 1500, 7));
    s.push_back(
        rename_step("rename A.TXT to D1/A.TXT", "/A.TXT", "/D1/A.TXT", {"/A.TXT", "/D1/A.TXT"}));
    // The file inside changes its path along with the directory, so both its names are in doubt
    // too.
    s.push_back(rename_step("rename D1/SUB to D2/SUB", "/D1/SUB", "/D2/SUB",
                            {"/D1/SUB", "/D2/SUB", "/D1/SUB/E.TXT", "/D2/SUB/E.TXT"}));
    s.push_back(plain_step("chmod D1/A.TXT", CutOp::Chmod, "/D1/A.TXT", {"/D1/A.TXT"}));
    s.push_back(plain_step("unlink C.DAT", CutOp::Unlink, "/C.DAT", {"/C.DAT"}));
    return w;
}

CutWorkload cut_workload_fat12_boundaries(const char* name, uint32_t kib) {
    CutWorkload w{name, 12, kib, {}, {}, {}};
    const uint32_t clusters = clusters_of(12, kib);
    for (uint32_t c = 2; c < clusters + 2; ++c) {
        if (fat12_straddles(c)) {
            w.straddling.push_back(c);
        }
    }
    // Above 0xF00 clusters no order protects an even entry: the chain to append to ends at an
    // odd one there.
    const uint32_t end_of_e = clusters > 0xF00 - 2 ? 1365 : 682;
    uint32_t cursor = 2;
    uint32_t gaps = 0;
    uint32_t e_clusters = 0;
    int n = 0;
    for (uint32_t s : w.straddling) {
        if (s + 60 > clusters + 2) {
            break; // keep a free tail behind the last gap
        }
        const std::string k = std::to_string(++n);
        // A gap of 10 clusters around each straddling one (5 behind the end of E.BIN).
        if (s == end_of_e) {
            // On the 1024 KiB volume cursor is 346 when s is 682: P2 takes 682 - 11 - 346 = 325
            // clusters, 346 to 670, E.BIN the 12 from 671 to 682, and S2 the 5 from 683 to 687, so
            // the next filler starts at 688.
            w.fillers.push_back({"/P" + k + ".BIN", s - 11 - cursor, true});
            e_clusters = 12;
            w.fillers.push_back({"/E.BIN", e_clusters, true});
            w.fillers.push_back({"/S" + k + ".BIN", 5, false});
            gaps += 5;
            cursor = s + 6;
        } else {
            w.fillers.push_back({"/P" + k + ".BIN", s - 5 - cursor, true});
            w.fillers.push_back({"/S" + k + ".BIN", 10, false});
            gaps += 10;
            cursor = s + 5;
        }
    }
    // Enough for the gaps and four clusters of the free tail: 35 gap clusters on the 1024 KiB
    // volume give 39 * 512 - 100 = 19868 bytes, the last cluster being partly used.
    const uint32_t grown = (gaps + 4) * SECTOR - 100;
    std::vector<CutStep>& s = w.steps;
    s.push_back(write_step("create G.BIN through every gap", "/G.BIN", CREATE_ALWAYS, 0, grown, 8));
    // E.BIN fills its 12 clusters exactly, so the first byte at 6144 needs a new cluster and the
    // straddling entry must change from end of chain to a link.
    s.push_back(write_step("append to E.BIN, which ends at a straddling entry", "/E.BIN", UPDATE,
                           e_clusters * SECTOR, 3 * SECTOR + 100, 9));
    s.push_back(plain_step("unlink G.BIN", CutOp::Unlink, "/G.BIN", {"/G.BIN"}));
    s.push_back(
        write_step("create H.BIN through the freed gaps", "/H.BIN", CREATE_NEW, 0, grown, 10));
    s.push_back(write_step("truncate H.BIN", "/H.BIN", CREATE_ALWAYS, 0, 700, 11));
    return w;
}

std::vector<uint8_t> cut_step_bytes(const CutStep& step, bool patterned) {
    // The unpatterned byte must equal the one cut_monitor_lines gives to fw, or the model would
    // not match what the monitor wrote: seed 3 gives 0x43.
    return patterned ? pattern(step.count, step.seed)
                     : std::vector<uint8_t>(step.count, static_cast<uint8_t>(0x40 + step.seed));
}

std::vector<uint8_t> cut_filler_bytes(const CutFiller& filler) {
    // The seed is a hash of the path kept to 8 bits, so that the host file and the model's copy
    // come out the same from the filler alone.
    uint8_t seed = 0;
    for (char c : filler.path) {
        seed = static_cast<uint8_t>(seed * 31 + static_cast<uint8_t>(c));
    }
    return pattern(size_t{filler.clusters} * SECTOR, seed);
}

std::string cut_monitor_lines(const CutStep& step) {
    // Drops the leading slash; the path must not be empty. The append to B.BIN becomes fo with its
    // mode, fe 5000, fw 2100 0x43 and fc, while the empty C.DAT needs only fo and fc.
    const std::string path = step.path.substr(1);
    switch (step.op) {
    case CutOp::Write: {
        std::string lines = "fo " + hex(step.mode) + " " + path + "\n";
        if (step.at != 0) {
            lines += "fe " + std::to_string(step.at) + "\n";
        }
        if (step.count != 0) {
            lines += "fw " + std::to_string(step.count) + " " + hex(0x40u + step.seed) + "\n";
        }
        return lines + "fc\n";
    }
    case CutOp::Mkdir:
        return "fk " + path + "\n";
    case CutOp::Rename:
        return "fn " + path + " " + step.to.substr(1) + "\n";
    case CutOp::Chmod:
        return "fa 1 1 " + path + "\n";
    case CutOp::Unlink:
        return "fu " + path + "\n";
    }
    return "";
}

CutModel cut_model_start(const CutWorkload& workload) {
    CutModel model;
    for (const CutFiller& filler : workload.fillers) {
        if (filler.keep) {
            model.files[filler.path] = cut_filler_bytes(filler);
        }
    }
    return model;
}

void cut_model_apply(CutModel& m, const CutStep& step, bool patterned) {
    switch (step.op) {
    case CutOp::Write: {
        std::vector<uint8_t>& content = m.files[step.path];
        if (step.mode & MODE_CREATE_ALWAYS) {
            content.clear();
            m.unknown.erase(step.path);
        }
        // A gap between the old end and the write is recorded as unknown; a write at or before the
        // end leaves none. C.DAT goes from 0 to 9010 bytes with [0, 9000) unknown, and the zeros
        // filled in there are placeholders that cut_content_matches skips.
        if (step.at > content.size()) {
            m.unknown[step.path] = {static_cast<uint32_t>(content.size()), step.at};
        }
        const std::vector<uint8_t> bytes = cut_step_bytes(step, patterned);
        if (content.size() < step.at + bytes.size()) {
            content.resize(step.at + bytes.size(), 0);
        }
        std::copy(bytes.begin(), bytes.end(), content.begin() + step.at);
        return;
    }
    case CutOp::Mkdir:
        m.directories.insert(step.path);
        return;
    case CutOp::Rename: {
        // Everything at or below the old path moves.
        const std::string below = step.path + "/";
        // Built anew because map keys cannot be changed in place. The slash in below keeps a path
        // such as /D10 out of a rename of /D1; with /D1/SUB renamed to /D2/SUB, /D1/SUB/E.TXT
        // keeps its tail /E.TXT and becomes /D2/SUB/E.TXT.
        std::map<std::string, std::vector<uint8_t>> files;
        for (auto& [path, content] : m.files) {
            if (path == step.path) {
                files[step.to] = content;
            } else if (path.starts_with(below)) {
                files[step.to + path.substr(step.path.size())] = content;
            } else {
                files[path] = content;
            }
        }
        m.files = files;
        std::set<std::string> directories;
        for (const std::string& path : m.directories) {
            directories.insert(path == step.path         ? step.to
                               : path.starts_with(below) ? step.to + path.substr(step.path.size())
                                                         : path);
        }
        m.directories = directories;
        auto unknown = m.unknown.find(step.path);
        if (unknown != m.unknown.end()) {
            m.unknown[step.to] = unknown->second;
            m.unknown.erase(unknown);
        }
        return;
    }
    case CutOp::Chmod:
        return;
    case CutOp::Unlink:
        m.files.erase(step.path);
        m.directories.erase(step.path);
        m.unknown.erase(step.path);
        return;
    }
}

bool cut_content_matches(const CutModel& model, const std::string& path,
                         const std::vector<uint8_t>& back) {
    const auto file = model.files.find(path);
    if (file == model.files.end() || back.size() != file->second.size()) {
        return false;
    }
    const auto unknown = model.unknown.find(path);
    for (size_t i = 0; i < back.size(); ++i) {
        // For C.DAT only bytes 9000 to 9009 count; a file without an unknown range is compared
        // whole.
        const bool known = unknown == model.unknown.end() || i < unknown->second.first ||
                           i >= unknown->second.second;
        if (known && back[i] != file->second[i]) {
            return false;
        }
    }
    return true;
}

bool cut_step_touches(const CutStep* step, const std::string& path) {
    return step != nullptr &&
           std::find(step->touches.begin(), step->touches.end(), path) != step->touches.end();
}

std::string cut_base_commands(const CutWorkload& workload, const std::string& image,
                              const std::string& scratch) {
    std::string commands = "mkfs.fat -C -F " + std::to_string(workload.fat_bits) + " -s 1 " +
                           shell_quote(image) + " " + std::to_string(workload.kib) + " >/dev/null";
    std::string removed;
    for (const CutFiller& filler : workload.fillers) {
        const std::string host = scratch + "/filler" + filler.path.substr(1);
        const std::vector<uint8_t> bytes = cut_filler_bytes(filler);
        // Written at once, while the commands run later, so scratch must exist now; the temporary
        // stream closes the file at the end of the statement.
        std::ofstream(host, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        commands += " && MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 mcopy -i " + shell_quote(image) +
                    " " + shell_quote(host) + " " + shell_quote("::" + filler.path.substr(1));
        if (!filler.keep) {
            // Collected for a single mdel behind the last mcopy: a gap freed earlier could be
            // filled by a later filler.
            removed += " " + shell_quote("::" + filler.path.substr(1));
        }
    }
    if (!removed.empty()) {
        commands += " && MTOOLS_SKIP_CHECK=1 mdel -i " + shell_quote(image) + removed;
    }
    return commands;
}

std::string cut_base_problem(const CutWorkload& workload, const FatCheckReport& report) {
    if (!report.problems.empty() || !report.shared.empty() || report.lost_clusters != 0) {
        return "the base image is damaged";
    }
    // mcopy fills the volume from cluster 2 (3 on FAT32) on, one filler behind the other.
    uint32_t next = workload.fat_bits == 32 ? 3 : 2;
    for (const CutFiller& filler : workload.fillers) {
        const auto item =
            std::find_if(report.items.begin(), report.items.end(),
                         [&](const FatCheckItem& i) { return i.path == filler.path; });
        if (filler.keep && (item == report.items.end() || item->first_cluster != next ||
                            item->chain_length != filler.clusters)) {
            return filler.path + " is not at clusters " + std::to_string(next) + " to " +
                   std::to_string(next + filler.clusters - 1);
        }
        // Removed fillers are not looked for, yet next moves past them too, since they held their
        // clusters while later ones were placed: P2 is expected at 346, behind P1's 334 and S1's
        // 10.
        next += filler.clusters;
    }
    return "";
}

std::vector<std::string> cut_damage(const FatCheckReport& report, const std::string& fsck_output,
                                    const CutStep* interrupted) {
    std::vector<std::string> damage;
    const bool renaming = interrupted != nullptr && interrupted->rename;
    for (const std::string& problem : report.problems) {
        // A torn straddling FAT12 entry may end a chain with a reserved value.
        bool torn = false;
        for (const auto& end : report.reserved_ends) {
            // Compares the whole text of the problem, so the checker's wording and this one must
            // stay the same; an entry that does not straddle is never excused.
            torn |= report.fat_bits == 12 && fat12_straddles(end.cluster) &&
                    problem == end.path + ": chain reaches cluster " + std::to_string(end.value);
        }
        if (!torn) {
            damage.push_back(problem);
        }
    }
    // Chains are freed from their first cluster on and new clusters marked before they are
    // linked: what a cut leaves unowned never runs into an owned chain.
    for (uint32_t lost : report.lost_into_chains) {
        damage.push_back("lost cluster " + std::to_string(lost) + " links into a chain");
    }
    for (const auto& shared : report.shared) {
        if (!(renaming && shared.same_chain)) {
            damage.push_back(shared.first + " and " + shared.second + " share clusters");
        }
    }
    for (const std::string& line : lines_of(fsck_output)) {
        if (!allowed_fsck_line(line, renaming && !report.shared.empty())) {
            damage.push_back("fsck.fat: " + line);
        }
    }
    return damage;
}

std::vector<uint8_t> cut_straddle_halves(const std::vector<uint8_t>& image,
                                         const CutWorkload& workload) {
    std::vector<uint8_t> halves;
    const FatLayout layout = fat_layout(image);
    for (uint32_t copy = 0; copy < layout.fat_count; ++copy) {
        const size_t fat = (size_t{layout.fat_start} + copy * layout.fat_sectors) * SECTOR;
        for (uint32_t s : workload.straddling) {
            // Entry 341 starts in the middle of byte 511 and continues in byte 512; the even entry
            // 682 has all of byte 1023 and the low half of byte 1024.
            const size_t at = fat + s * 3 / 2;
            // Both halves are left out together, so even indexes still hold first halves, on which
            // cut_torn_count relies.
            if (at + 1 >= image.size()) {
                continue;
            }
            // Only the entry's own bits of each byte.
            halves.push_back((s & 1) ? image[at] >> 4 : image[at]);
            // The other four bits belong to the neighbouring entry, whose changes would otherwise
            // count as changes of this one.
            halves.push_back((s & 1) ? image[at + 1] : image[at + 1] & 0x0F);
        }
    }
    return halves;
}

size_t cut_torn_count(const std::vector<std::vector<uint8_t>>& halves_per_cut) {
    // A half changes at cut n when it differs from cut n - 1. A cut falls between the two halves
    // of one change when one half has changed at most three writes before (its own copy write,
    // then the other half's) and the other changes after it, within those writes.
    size_t torn = 0;
    // Every cut's vector must have the same length, as index h has to mean the same half in each.
    const size_t cuts = halves_per_cut.size();
    for (size_t n = 1; n < cuts; ++n) {
        bool between = false;
        for (size_t h = 0; h + 1 < halves_per_cut[n].size() && !between; h += 2) {
            for (size_t first = 0; first < 2 && !between; ++first) {
                const size_t a = h + first;
                // With first 0 the half in the lower sector changes first, with 1 the other, so
                // either order of the two writes is found.
                const size_t b = h + 1 - first;
                // If one half changes at cut 10 and the other at 12, cuts 10 and 11 are torn: for
                // n = 10 and 11 the range of i includes 10 and j reaches 12, while for n = 12 j
                // starts at 13.
                for (size_t i = n >= 3 ? n - 2 : 1; i <= n && !between; ++i) {
                    if (halves_per_cut[i][a] == halves_per_cut[i - 1][a]) {
                        continue;
                    }
                    for (size_t j = n + 1; j < cuts && j <= i + 3 && !between; ++j) {
                        between = halves_per_cut[j][b] != halves_per_cut[j - 1][b];
                    }
                }
            }
        }
        torn += between ? 1 : 0;
    }
    return torn;
}
