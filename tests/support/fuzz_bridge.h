// Double of the bridge link (card/bridge.h) that answers from a run of fuzz bytes: every byte the
// card would send back, for exchanges and read-backs alike, is the next input byte. Once the input
// runs out, exchanges read 0xFF and read-backs fall silent (their reply comes back short), as on a
// line whose card has gone. It never touches a serial port and keeps what the checks need: the
// blocks that arrived whole and the blocks the host sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FuzzBridge {
    const uint8_t* replies = nullptr;
    size_t size = 0;
    size_t next = 0;
    uint64_t messages = 0; // writes to the bridge of any kind
    // Data bytes of every read-back whose whole reply (framing bytes included) arrived.
    std::vector<std::vector<uint8_t>> received;
    // Every block handed to bridge_send_block.
    std::vector<std::vector<uint8_t>> sent;
    // Every byte handed to bridge_send: command frames and tokens.
    std::vector<uint8_t> sent_bytes;
    // Every byte answered to an exchange.
    std::vector<uint8_t> exchanged;
};

extern FuzzBridge fuzz_bridge;

// Starts a new run over `size` reply bytes at `replies` (kept by pointer, not copied).
void fuzz_bridge_start(const uint8_t* replies, size_t size);

// Forgets the bytes and blocks received and sent and the message count, keeping the reply position.
void fuzz_bridge_clear_log();
