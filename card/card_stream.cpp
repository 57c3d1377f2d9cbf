#include "card/card_stream.h"

#include <cstring>

#include "card/bridge.h"

namespace {

// Room for one whole reply behind whatever is left of the one before.
constexpr uint32_t QUEUE_SIZE = 2 * STREAM_BURST_MAX;
// Read-backs on their way at once; a multi-block read keeps about two blocks in flight.
constexpr uint32_t REQUESTS_MAX = 8;

uint8_t queue[QUEUE_SIZE];
uint32_t queue_head = 0;
uint32_t queue_tail = 0;

uint32_t requests[REQUESTS_MAX]; // sizes, oldest first
uint32_t request_first = 0;
uint32_t request_count = 0;
uint32_t outstanding_bytes = 0; // of the requests someone still wants
uint32_t unwanted = 0;          // the oldest requests, whose replies are read away unseen
int short_reply = 0;

// Reads away the replies that nobody wants, which come before the others.
void read_unwanted() {
    static uint8_t scratch[STREAM_BURST_MAX];
    while (unwanted > 0) {
        const uint32_t count = requests[request_first];
        request_first = (request_first + 1) % REQUESTS_MAX;
        --request_count;
        --unwanted;
        if (bridge_collect_block(scratch, count) != count + 2) {
            short_reply = 1; // what is missing here may arrive later, in another reply's place
        }
    }
}

// Reads the reply of the oldest request into the queue.
void collect_oldest() {
    read_unwanted();
    uint32_t count = requests[request_first];
    request_first = (request_first + 1) % REQUESTS_MAX;
    --request_count;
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

} // namespace

uint32_t stream_grow_burst(uint32_t burst) {
    return burst >= STREAM_BURST_MAX / 2 ? STREAM_BURST_MAX : 2 * burst;
}

void stream_request(uint32_t count) {
    if (count == 0) {
        return;
    }
    if (count > STREAM_BURST_MAX) {
        count = STREAM_BURST_MAX;
    }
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

uint32_t stream_next(uint8_t* byte, uint32_t burst) {
    if (queue_head == queue_tail) {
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
