// State of the card layer shared by the bridge link and the card protocol.
#pragma once

#include "card/card.h"

extern DiskStatus drive_status; // starts as ST_NOT_INITIALISED
extern CardTypeFlags card_type; // 0 until a card_init succeeds

// What the card showed of its timing, so that the next read-backs end about where its answers
// do, and whether it is known to be idle (its ready-wait then needs no reply).
struct CardTiming {
    uint32_t response_delay; // bytes before the last R1 (0 to 9)
    uint32_t ready_bytes;    // bytes the last ready-wait read before the card let go
    uint32_t gap_bytes;      // 0xFF bytes before the last data token
    uint32_t busy_bytes;     // busy bytes after the last written block
    int idle_seen;           // the card showed 0xFF after its last answer or busy time
};
constexpr CardTiming CARD_TIMING_START = {1, 1, 1, 4, 0};
extern CardTiming card_timing;
