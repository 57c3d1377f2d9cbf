// The workloads of the power-cut sweeps, one table for the sweep on the RAM card and the one
// through the monitor: the files placed by mtools before the sweep, the steps, the model of what
// the steps have made, and the checks of an image after a cut.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fat_check.h"

enum class CutOp : uint8_t { Write, Mkdir, Rename, Chmod, Unlink };

struct CutStep {
    const char* what;
    CutOp op;
    std::string path; // upper case, from the root: "/D1/A.TXT"
    uint8_t mode = 0; // Write: the open mode (fo's number)
    uint32_t at = 0;  // Write: where the bytes go; a seek there first when not 0
    uint32_t count = 0;
    uint8_t seed = 0;                 // Write: seed of the bytes (the fill byte through fw)
    std::string to;                   // Rename: the new path
    std::vector<std::string> touches; // paths whose state is uncertain while the step runs
    bool rename = false;              // a cut may leave two entries naming one chain
};

// A file mcopy puts on the fresh volume, in order, so that the workload allocates where it
// should; those not kept are removed again once all are placed, leaving a gap.
struct CutFiller {
    std::string path;
    uint32_t clusters;
    bool keep;
};

struct CutWorkload {
    std::string name;
    int fat_bits;
    uint32_t kib; // mkfs.fat -s 1 on an image of this size
    std::vector<CutFiller> fillers;
    std::vector<CutStep> steps;
    std::vector<uint32_t> straddling; // FAT12 clusters whose entry spans two FAT sectors
};

inline void PrintTo(const CutWorkload& workload, std::ostream* out) {
    *out << workload.name;
}

// Creating, growing, overwriting, stretching and truncating files, directories, renames,
// attributes and removal. A filler makes B.BIN end at the last cluster of the first FAT sector,
// so that its append links into a cluster whose entry is in the next FAT sector.
CutWorkload cut_workload_general(const char* name, int fat_bits, uint32_t kib);

// On FAT12 (`kib` 1024: about 2000 clusters, 2048: about 4000): chains grown, freed, grown
// again and truncated across every cluster whose entry straddles two FAT sectors, and an append
// to a chain that ends at one of them (682 on the small volume, 1365 on the large one, where an
// even straddling entry cannot be changed safely).
CutWorkload cut_workload_fat12_boundaries(const char* name, uint32_t kib);

// The bytes a Write step writes: a pattern that differs from sector to sector when `patterned`,
// else `count` times the seed (all fw can write).
std::vector<uint8_t> cut_step_bytes(const CutStep& step, bool patterned);
std::vector<uint8_t> cut_filler_bytes(const CutFiller& filler);

// The monitor lines of a step (no leading fi).
std::string cut_monitor_lines(const CutStep& step);

// What the workload has made so far, by upper-case path.
struct CutModel {
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> directories;
    // Bytes of unknown content: what a seek past the end stretched over. [first, end) per file.
    std::map<std::string, std::pair<uint32_t, uint32_t>> unknown;
};

CutModel cut_model_start(const CutWorkload& workload);
void cut_model_apply(CutModel& model, const CutStep& step, bool patterned);
// Whether `back` is what the model knows of the file: its size and every known byte.
bool cut_content_matches(const CutModel& model, const std::string& path,
                         const std::vector<uint8_t>& back);
bool cut_step_touches(const CutStep* step, const std::string& path);

// Shell commands that make the workload's base image at `image` (mkfs.fat, the fillers through
// mcopy from files written into `scratch`, the gaps through mdel).
std::string cut_base_commands(const CutWorkload& workload, const std::string& image,
                              const std::string& scratch);
// Checks that the fillers landed where the workload needs them; empty when they did.
std::string cut_base_problem(const CutWorkload& workload, const FatCheckReport& report);

// What the independent checker and `fsck.fat -n` found after a cut beyond what the module's
// write order allows while `interrupted` ran (nullptr: the cut came after the last step).
std::vector<std::string> cut_damage(const FatCheckReport& report, const std::string& fsck_output,
                                    const CutStep* interrupted);

// The half of each straddling entry that each FAT sector holds, in both FAT copies, as a cut
// left them; and how many cuts of a sweep (given in order, one per cut after writes 1, 2, ...)
// fell between the two sector writes of one straddling entry.
std::vector<uint8_t> cut_straddle_halves(const std::vector<uint8_t>& image,
                                         const CutWorkload& workload);
size_t cut_torn_count(const std::vector<std::vector<uint8_t>>& halves_per_cut);
