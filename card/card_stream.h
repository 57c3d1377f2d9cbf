// The bytes the card sends back, read ahead of need: read-backs clock several bytes in one trip
// to the bridge, and several read-backs can be on their way at once. Bytes clocked ahead wait in
// a small queue for the step that reads next. Only used where extra 0xFF clocks are harmless to
// the card (see docs/card.md).
#pragma once

#include <cstdint>

// Longest read-back the link takes in one message.
constexpr uint32_t STREAM_BURST_MAX = 765;

// The next poll length after `burst` bytes showed nothing: twice as many, at most
// STREAM_BURST_MAX, so that a long wait costs few trips.
uint32_t stream_grow_burst(uint32_t burst);

// Writes the read-back message of `count` bytes (1 to STREAM_BURST_MAX) without waiting for its
// reply; the bytes join the stream, after those already requested, once they are read.
void stream_request(uint32_t count);

// The next card byte into *byte: from the queue, else from the oldest reply still on its way,
// else from a new read-back of `burst` bytes. A byte whose reply never came reads 0xFF (an idle
// data line) and marks the stream short. Returns the number of bytes still queued behind it.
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

// 1 when a reply came back short since the last stream_clear_short.
int stream_short();
void stream_clear_short();
