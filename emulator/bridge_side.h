// The bridge's side of the serial wire: decodes the host's 0xFF-escaped stream, drives the card's
// chip select and clock, and produces the reply bytes for the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card_model.h"
#include "notes.h"

struct BridgeFaults {
    bool silent = false;      // no reply at all, not even to the handshake
    uint32_t corrupt_ppm = 0; // reply bytes replaced by a different random byte, per million
    uint64_t corrupt_seed = 0;
    uint64_t stall_reply = 0; // replies are held stall_ms before this one (from 1; 0: never)
    uint32_t stall_ms = 0;
    uint64_t lose_byte = 0; // this reply byte (from 1) is never sent; 0: none
};

struct BridgeCounters {
    uint64_t handshake = 0; // FF 01: identify
    uint64_t config = 0;    // FF 08 a: SPI set-up
    uint64_t control = 0;   // FF 0A v
    uint64_t exchange = 0;  // FF 03 b
    uint64_t readback = 0;  // FF 09 01 ... FF 09 00
    uint64_t unknown = 0;   // undecodable commands, skipped
    uint64_t data_bytes = 0;
    uint64_t replies_corrupted = 0;
    uint64_t replies = 0;     // reply messages begun: handshake, config, exchange, read-back
    uint64_t reply_bytes = 0; // reply bytes produced, the lost one included
};

enum class BridgeState : uint8_t { PLAIN, ESCAPE, ARGUMENT };

struct BridgeSide {
    BridgeFaults faults;
    uint64_t random_state = 0;
    BridgeState state = BridgeState::PLAIN;
    uint8_t command = 0;
    bool readback = false; // between FF 09 01 and FF 09 00: data bytes return what the card sent
    BridgeCounters counters;
    std::vector<Note> notes; // diagnostics for standard error, drained by the caller
    // Set when the stalled reply begins: the reply bytes from index hold_at of this feed's
    // `replies` on are held hold_ms longer. The caller clears it.
    uint32_t hold_ms = 0;
    size_t hold_at = 0;
};

void bridge_side_init(BridgeSide& bridge, const BridgeFaults& faults);

// Decodes one byte from the host at time `now_us`; reply bytes for the host are appended to
// `replies`.
void bridge_side_feed(BridgeSide& bridge, Card& card, uint8_t byte, uint64_t now_us,
                      std::vector<uint8_t>& replies);
