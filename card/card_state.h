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

// The multi-block transfer a call left open, so that a call that goes on at the next sector in
// the same direction continues it (docs/card.md, "The open transfer"). The card stays selected
// while one is open.
// ReadUnstopped and WriteUnstopped: a transfer whose end got no answer (the link lost it, or
// the card stayed busy), so the card may still be in it. No call continues it; the next
// operation ends it again before anything else.
enum class OpenKind : uint8_t { None, Writing, Reading, ReadUnstopped, WriteUnstopped };
struct OpenTransfer {
    OpenKind kind;
    uint32_t next_sector; // where a continuing call must start
    // Reading only:
    uint32_t blocks_ahead; // blocks whose read-backs are on their way beyond the ones taken
    bool lead_clocked;     // the gap and token of the next block are already asked for
    // With none open: the sector after the last single sector read, while nothing else came
    // between (a read there starts a transfer that reads on); 0 for none.
    uint32_t single_next;
    bool reading_on_refused; // the card refused such a CMD18: single sectors go by CMD17 only
};
constexpr OpenTransfer OPEN_TRANSFER_NONE = {OpenKind::None, 0, 0, false, 0, false};
extern OpenTransfer open_transfer;
