// Which lines of `fsck.fat -n` a power cut may leave behind, given the module's write order.
#pragma once

#include <string>

// True for a line that a cut may cause: fsck's own banner and summary, lost clusters, a stale
// free count, a FAT copy not yet updated, clusters allocated behind a file whose entry was not
// rewritten yet. With `rename_cut` (a rename cut between its two entry writes, leaving two
// entries that name one chain) also the lines that describe that pair.
bool allowed_fsck_line(const std::string& line, bool rename_cut);
