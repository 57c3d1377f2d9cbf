#include "tests/support/fsck_lines.h"

#include <regex>

bool fat12_straddles(uint32_t cluster) {
    return cluster * 3 / 2 % 512 == 511;
}

bool fat12_torn_end_line(const std::string& line) {
    // fsck.fat numbers the clusters from the first data cluster, 2, as 0.
    static const std::regex out_of_range(
        "Cluster (\\d+) out of range \\((\\d+) > \\d+\\)\\. Setting to EOF\\.");
    std::smatch m;
    if (!std::regex_match(line, m, out_of_range)) {
        return false;
    }
    const uint32_t cluster = static_cast<uint32_t>(std::stoul(m[1])) + 2;
    return fat12_straddles(cluster) && std::stoul(m[2]) < 0xFF7;
}

bool allowed_fsck_line(const std::string& line, bool rename_cut) {
    if (fat12_torn_end_line(line)) {
        return true;
    }
    static const std::regex always(
        "|fsck\\.fat .*|Leaving filesystem unchanged\\.|.*: \\d+ files, \\d+/\\d+ clusters|"
        "Reclaimed \\d+ unused clusters? \\(\\d+ bytes\\)\\.|"
        "Free cluster summary wrong \\(\\d+ vs\\. really \\d+\\)|  Auto-correcting\\.|"
        // a cut between the copies of one FAT sector: the first copy is the newer one
        "FATs differ but appear to be intact\\.|  Using first FAT\\.|"
        // clusters allocated behind a file whose entry had not been rewritten yet: lost
        // clusters that still hang on a chain
        "/.*|  File size is \\d+ bytes, cluster chain length is > \\d+ bytes\\.|"
        "  Truncating file to \\d+ bytes\\.");
    static const std::regex renamed(
        "/.*  and|  share clusters\\.|  Truncating second to 0 bytes\\.|"
        // a directory moved between its "..", already naming the new parent, and the old entry
        "  Invalid '\\.\\.' entry in the second slot\\. Fixing\\.|"
        "  File size is \\d+ bytes, cluster chain length is 0 bytes\\.");
    return std::regex_match(line, always) || (rename_cut && std::regex_match(line, renamed));
}
