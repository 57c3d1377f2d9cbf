// The bytes the card sends back, read ahead of need: read-backs clock several bytes in one trip
// to the bridge, and several read-backs can be on their way at once. Bytes clocked ahead wait in
// a small queue for the step that reads next. Only used where extra 0xFF clocks are harmless to
// the card (see docs/card.md).
#pragma once

#include <cstdint>

#include "card/bridge.h"

// Longest read-back the link takes in one message.
constexpr uint32_t STREAM_BURST_MAX = BRIDGE_READBACK_MAX;

// Longest stretch of clocks a step asks for at once (in several read-backs): what the card showed
// of its delays is kept up to this, about the 3.2 KB of the longest access time of MMC and SD
// version 1 cards.
constexpr uint32_t STREAM_AHEAD_MAX = 4 * STREAM_BURST_MAX;

// Read-backs of STREAM_BURST_MAX a wait keeps on their way once one of them was not enough.
constexpr uint32_t STREAM_WAIT_DEPTH = 3;

// Writes read-back messages for `count` bytes (1 to STREAM_AHEAD_MAX; one message for each
// STREAM_BURST_MAX of them) without waiting for their replies; the bytes join the stream, after
// those already requested, once they are read.
void stream_request(uint32_t count);

// The polls of a wait (a token, a busy end) after the bytes on hand showed nothing for the
// `misses`-th time (from 0): one long read-back, then STREAM_WAIT_DEPTH of them. Long is
// STREAM_BURST_MAX, or on a slow line what crosses it in about 50 ms.
void stream_request_wait(uint32_t misses);

// The next card byte into *byte: from the queue, else from the oldest reply still on its way,
// else from a new read-back of `burst` bytes. A byte whose reply never came reads 0xFF (an idle
// data line) and marks the stream short; a short stream reads nothing more until the next
// command or stream_sync. Returns the number of bytes still queued behind it.
uint32_t stream_next(uint8_t* byte, uint32_t burst);

// Bytes already received and not yet taken.
uint32_t stream_queued();

// Requests on their way, in bytes.
uint32_t stream_outstanding();

// Forgets every byte not yet taken, and every reply still on its way: those are read away,
// unseen, before the next reply anyone wants. Nothing waits for them now.
void stream_forget();

// The same, and reads those replies away now: nothing of earlier operations is left on the line.
void stream_drop();

// 1 when a reply came back short since the last command (or stream_sync).
int stream_short();
void stream_clear_short();

// Makes sure the link is in step before a step that reads: with nothing in flight, no byte
// waiting that nobody asked for and no short reply since the last resync, it costs nothing;
// otherwise whatever is in flight is given up and the link resynced, which leaves the card
// deselected. 1 when in step.
int stream_sync();

// One exchange (FF 03 FF) with nothing in flight: a read-back still on its way would otherwise
// answer it. Whatever is in flight is read away first.
uint8_t stream_exchange();
