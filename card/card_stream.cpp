// What is in flight, at any moment, between the card layer and the bridge:
//
// 1. `requests` lists every read-back written and not yet collected, oldest first; the bridge
//    answers in that order. The first `unwanted` of them are read away unseen before any other
//    reply (what a refused command or ACMD23 left); `outstanding_bytes` counts the others.
// 2. `queue` holds bytes of collected replies not yet taken, in the card's order; they come
//    before every byte of the requests still on their way.
// 3. The link is in step (bridge_in_step): every byte that arrives answers one of `requests`, or
//    an exchange being read. After a short reply it is not, the stream is short, and nothing is
//    read until stream_sync has given up what was in flight and resynced the link.
// 4. A command starts with an empty queue and no wanted request (stream_forget); only unwanted
//    replies may still be on their way, and they are read before its response.
// 5. An exchange starts with nothing in flight at all (stream_exchange): its one byte of reply
//    would otherwise be taken from a read-back's.
// 6. Between two public operations nothing is in flight: each ends with card_deselect, which
//    reads everything away, and each starts with stream_sync, which finds the link in step or
//    puts it back. The one exception is a transfer left open (card_transfer.cpp): between calls
//    of an open read, the read-backs of its blocks read ahead are on their way, wanted, and the
//    queue may hold the first bytes of the next block. Only a call that continues the read, with
//    the link in step, takes them; every other operation first ends the transfer, whose CMD12
//    reads them away unseen (a command starts with stream_forget), and then calls stream_sync.
#include "card/card_stream.h"

#include <cstring>

#include "card/bridge.h"

namespace {

// Room for one whole reply behind whatever is left of the one before.
constexpr uint32_t QUEUE_SIZE = 2 * STREAM_BURST_MAX;
// Read-backs on their way at once: a multi-block read keeps about three blocks in flight, each of
// up to STREAM_AHEAD_MAX bytes when the card's access time is long.
constexpr uint32_t REQUESTS_MAX = 16;

// A wait's long polls: what the line carries in this long, at least WAIT_POLL_MIN clocks.
constexpr uint32_t WAIT_POLL_MS = 50;
constexpr uint32_t WAIT_POLL_MIN = 16;

uint8_t queue[QUEUE_SIZE];
uint32_t queue_head = 0;
uint32_t queue_tail = 0;

uint32_t requests[REQUESTS_MAX]; // sizes, oldest first
uint32_t request_first = 0;
uint32_t request_count = 0;
uint32_t outstanding_bytes = 0; // of the requests someone still wants
uint32_t unwanted = 0;          // the oldest requests, whose replies are read away unseen
int short_reply = 0;

// Gives up every request still on its way, unread: after a short reply the link is out of step,
// and their replies are the resync's to read away.
void abandon_requests() {
    request_first = 0;
    request_count = 0;
    unwanted = 0;
    outstanding_bytes = 0;
}

uint32_t take_oldest_request() {
    const uint32_t count = requests[request_first];
    request_first = (request_first + 1) % REQUESTS_MAX;
    --request_count;
    return count;
}

// Reads away the replies that nobody wants, which come before the others.
void read_unwanted() {
    static uint8_t scratch[STREAM_BURST_MAX];
    while (unwanted > 0) {
        if (!bridge_in_step()) {
            abandon_requests();
            short_reply = 1;
            return;
        }
        const uint32_t count = take_oldest_request();
        --unwanted;
        if (bridge_collect_block(scratch, count) != count + 2) {
            short_reply = 1; // what is missing here may arrive later, in another reply's place
        }
    }
}

// Reads the reply of the oldest request into the queue.
void collect_oldest() {
    read_unwanted();
    if (request_count == 0 || !bridge_in_step()) {
        abandon_requests();
        short_reply = 1;
        return;
    }
    uint32_t count = take_oldest_request();
    outstanding_bytes -= count;
    if (queue_head == queue_tail) {
        queue_head = queue_tail = 0;
    } else if (queue_tail + count > QUEUE_SIZE) {
        std::memmove(queue, queue + queue_head, queue_tail - queue_head);
        queue_tail -= queue_head;
        queue_head = 0;
    }
    uint8_t* into = queue + queue_tail;
    if (queue_tail + count > QUEUE_SIZE) {
        // More read ahead than the queue holds: the callers never ask for it. Read the reply
        // away and report the stream short, so that the operation fails instead of losing bytes.
        static uint8_t overflow[STREAM_BURST_MAX];
        bridge_collect_block(overflow, count);
        short_reply = 1;
        return;
    }
    uint32_t arrived = bridge_collect_block(into, count);
    // Framing byte, data, framing byte: what did not come reads as an idle line.
    uint32_t data = arrived >= 1 ? arrived - 1 : 0;
    if (data > count) {
        data = count;
    }
    if (arrived != count + 2) {
        short_reply = 1;
        std::memset(into + data, 0xFF, count - data);
    }
    queue_tail += count;
}

void request_one(uint32_t count) {
    if (request_count == REQUESTS_MAX) {
        read_unwanted();
    }
    if (request_count == REQUESTS_MAX) {
        collect_oldest(); // keeps the queue of requests bounded; the bytes stay for later
    }
    requests[(request_first + request_count) % REQUESTS_MAX] = count;
    ++request_count;
    outstanding_bytes += count;
    bridge_request_block(count);
}

} // namespace

void stream_request(uint32_t count) {
    if (count > STREAM_AHEAD_MAX) {
        count = STREAM_AHEAD_MAX;
    }
    while (count > 0) {
        const uint32_t part = count < STREAM_BURST_MAX ? count : STREAM_BURST_MAX;
        request_one(part);
        count -= part;
    }
}

void stream_request_wait(uint32_t misses) {
    // On a slow line a poll is kept to what crosses it in about a turnaround's time, each clock
    // costing two bytes: at 9600 bit/s 765 clocks would take 1.6 s, far past the waits' limits.
    const uint32_t line = bridge_line_bytes(WAIT_POLL_MS) / 2;
    const uint32_t burst = line < WAIT_POLL_MIN      ? WAIT_POLL_MIN
                           : line < STREAM_BURST_MAX ? line
                                                     : STREAM_BURST_MAX;
    const uint32_t depth = misses == 0 ? 1 : STREAM_WAIT_DEPTH;
    for (uint32_t i = 0; i < depth; ++i) {
        request_one(burst);
    }
}

uint32_t stream_next(uint8_t* byte, uint32_t burst) {
    if (queue_head == queue_tail) {
        if (short_reply) {
            // A step whose reply came short learns nothing more; what it still has on its way
            // is read away unseen before the next reply.
            unwanted = request_count;
            outstanding_bytes = 0;
            *byte = 0xFF;
            return 0;
        }
        if (request_count == unwanted) {
            stream_request(burst == 0 ? 1 : burst);
        }
        collect_oldest();
        if (queue_head == queue_tail) {
            *byte = 0xFF; // the reply was read away (see collect_oldest): nothing to take
            return 0;
        }
    }
    *byte = queue[queue_head++];
    return queue_tail - queue_head;
}

uint32_t stream_queued() {
    return queue_tail - queue_head;
}

uint32_t stream_outstanding() {
    return outstanding_bytes;
}

void stream_forget() {
    unwanted = request_count;
    outstanding_bytes = 0;
    queue_head = queue_tail = 0;
}

void stream_drop() {
    stream_forget();
    read_unwanted();
}

int stream_short() {
    return short_reply;
}

void stream_clear_short() {
    short_reply = 0;
}

int stream_sync() {
    if (bridge_in_step() && request_count == 0 && bridge_quiet()) {
        short_reply = 0;
        return 1;
    }
    if (bridge_in_step()) {
        stream_drop(); // replies a step still owes are read, not mistaken for stale bytes
        if (bridge_in_step() && bridge_quiet()) {
            short_reply = 0;
            return 1;
        }
    }
    stream_forget();
    abandon_requests();
    if (!bridge_resync()) {
        short_reply = 1;
        return 0;
    }
    short_reply = 0;
    return 1;
}

uint8_t stream_exchange() {
    stream_drop();
    return bridge_exchange();
}
