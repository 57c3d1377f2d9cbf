#include "tests/support/fuzz_bridge.h"

#include <cstdio>
#include <cstdlib>

#include "card/bridge.h"
#include "card/card_state.h"

uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];
FuzzBridge fuzz_bridge;

namespace {

// The limits the real link states for its callers: beyond them the escaped message would not
// fit bridge_buffer.
constexpr uint32_t SEND_BLOCK_MAX = BRIDGE_SEND_MAX;
constexpr uint32_t RECEIVE_BLOCK_MAX = BRIDGE_READBACK_MAX;

bool lost = false; // a reply came back short: the link reads nothing until a resync

void broken(const char* what, uint32_t count) {
    std::fprintf(stderr, "fuzz bridge: %s (%u bytes)\n", what, count);
    std::abort();
}

// The next reply byte, or -1 once the input has run out.
int next_reply() {
    if (fuzz_bridge.next >= fuzz_bridge.size) {
        return -1;
    }
    return fuzz_bridge.replies[fuzz_bridge.next++];
}

} // namespace

void fuzz_bridge_start(const uint8_t* replies, size_t size) {
    fuzz_bridge.replies = replies;
    fuzz_bridge.size = size;
    fuzz_bridge.next = 0;
    lost = false;
    fuzz_bridge_clear_log();
}

void fuzz_bridge_clear_log() {
    fuzz_bridge.messages = 0;
    fuzz_bridge.received.clear();
    fuzz_bridge.exchanged.clear();
    fuzz_bridge.sent.clear();
    fuzz_bridge.sent_bytes.clear();
}

int bridge_open(uint32_t, uint32_t) {
    ++fuzz_bridge.messages;
    return 1;
}

void bridge_failure_text(char* text, uint32_t size) {
    std::snprintf(text, size, "fuzz bridge");
}

uint8_t bridge_exchange() {
    ++fuzz_bridge.messages;
    const int reply = lost ? -1 : next_reply();
    lost = reply < 0;
    const uint8_t byte = reply < 0 ? 0xFF : uint8_t(reply);
    fuzz_bridge.exchanged.push_back(byte);
    // The real link reads the reply into bridge_buffer[0]; do the same so that a caller relying
    // on the buffer's old contents is caught.
    bridge_buffer[0] = byte;
    return byte;
}

void bridge_send(uint8_t byte) {
    ++fuzz_bridge.messages;
    fuzz_bridge.sent_bytes.push_back(byte);
}

void bridge_send_block(const uint8_t* data, uint32_t count) {
    if (count > SEND_BLOCK_MAX) {
        broken("send block too long", count);
    }
    ++fuzz_bridge.messages;
    fuzz_bridge.sent.emplace_back(data, data + count);
}

uint32_t bridge_receive_block(uint8_t* buffer, uint32_t count) {
    bridge_request_block(count);
    return bridge_collect_block(buffer, count);
}

void bridge_request_block(uint32_t count) {
    if (count > RECEIVE_BLOCK_MAX) {
        broken("receive block too long", count);
    }
    ++fuzz_bridge.messages;
    // The real link builds its read-back message in bridge_buffer before the reply arrives.
    for (uint32_t i = 0; i < 3 + 2 * count + 3 && i < BRIDGE_BUFFER_SIZE; ++i) {
        bridge_buffer[i] = 0xFF;
    }
}

// Replies come in the order of the requests, and nothing else is read in between, so taking the
// bytes when the reply is collected gives each request the bytes it would have had.
uint32_t bridge_collect_block(uint8_t* buffer, uint32_t count) {
    if (count > RECEIVE_BLOCK_MAX) {
        broken("collect block too long", count);
    }
    // Reply: one framing byte, the data straight into `buffer`, one framing byte.
    uint32_t arrived = 0;
    for (uint32_t i = 0; i < count + 2 && !lost; ++i) {
        const int reply = next_reply();
        if (reply < 0) {
            break;
        }
        if (i >= 1 && i <= count) {
            buffer[i - 1] = uint8_t(reply);
        }
        ++arrived;
    }
    if (arrived == count + 2) {
        fuzz_bridge.received.emplace_back(buffer, buffer + count);
    } else {
        lost = true;
    }
    return arrived;
}

void bridge_control(uint8_t) {
    ++fuzz_bridge.messages;
}

uint32_t bridge_line_bytes(uint32_t) {
    return 0xFFFFFFFFu; // no line: the longest polls
}

int bridge_in_step() {
    return lost ? 0 : 1;
}

int bridge_quiet() {
    return 1;
}

// Every byte left was owed to something; once the input has run out the bridge stays silent.
int bridge_resync() {
    ++fuzz_bridge.messages;
    lost = fuzz_bridge.next >= fuzz_bridge.size;
    return lost ? 0 : 1;
}
