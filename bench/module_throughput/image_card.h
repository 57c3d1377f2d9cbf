// A card double for the benchmark: the functions of card/card.h served straight from an image
// file, one pread or pwrite per call whatever its sector count (as a card moves a multi-sector
// transfer in one command), or one memcpy per call from the image mapped into memory. It counts
// calls, sectors and the time spent inside it; it injects no faults and keeps no log.
#pragma once

#include <cstdint>
#include <string>

struct ImageCardCounters {
    uint64_t read_calls;
    uint64_t write_calls;
    uint64_t sectors_read;
    uint64_t sectors_written;
    double card_seconds; // spent inside card_read and card_write
};

// Serves the image file at `path` (its size in whole sectors) as drive 0; `map`: through a
// shared mapping of the file (the same page cache) instead of a system call per transfer.
bool image_card_open(const std::string& path, bool map);
void image_card_close();

const ImageCardCounters& image_card_counters();
void image_card_clear_counters();
