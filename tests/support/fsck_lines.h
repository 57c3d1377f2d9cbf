// Which lines of `fsck.fat -n` a power cut may leave behind, given the module's write order.
#pragma once

#include <cstdint>
#include <string>

// Whether the FAT12 entry of `cluster` has its two bytes in two FAT sectors.
bool fat12_straddles(uint32_t cluster);

// fsck.fat's line for a FAT12 entry of a straddling cluster that holds a reserved value (past the
// last cluster, below the bad mark): what a cut between its two sector writes may leave where the
// chain ended or was being freed. The module, like fsck.fat, takes it as an end of chain.
bool fat12_torn_end_line(const std::string& line);

// True for a line that a cut may cause: fsck's own banner and summary, lost clusters, a stale
// free count, a FAT copy not yet updated, clusters allocated behind a file whose entry was not
// rewritten yet, a torn straddling FAT12 end (fat12_torn_end_line). With `rename_cut` (a rename cut
// between its two entry writes, leaving two entries that name one chain) also the lines that
// describe that pair.
bool allowed_fsck_line(const std::string& line, bool rename_cut);
