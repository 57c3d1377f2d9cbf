// The progress line of the long transfers (fx, fr, fw). It is shown on standard error, and only
// when standard error is a terminal, so that standard output stays exactly the command's report.
#pragma once

#include <cstdint>

struct ProgressLine {
    uint8_t active;        // 1 while standard error is a terminal and the transfer runs
    uint8_t total_known;   // 1 when `total` is the transfer's expected size
    uint32_t shown_length; // characters of the text now on the terminal; 0 = nothing shown
    uint64_t total;        // bytes expected
    int64_t start_ticks;   // when the transfer began
    int64_t shown_ticks;   // when the text was last refreshed
};

// Starts a transfer of `total` bytes (total_known 0: the size is not known in advance).
void progress_start(ProgressLine* line, uint64_t total, uint8_t total_known);

// Reports `done` bytes; the text is refreshed at most a few times a second.
void progress_update(ProgressLine* line, uint64_t done);

// Removes the text from the terminal, leaving the cursor where the transfer found it.
void progress_end(ProgressLine* line);
