/*
 * Runs a three-state decoder, one host byte per call, whose state, pending command and read-back
 * flag persist in BridgeSide, so a command may be split over several feeds. Plain bytes go to the
 * card through data_byte; a command that takes an argument is remembered and handed to run_command
 * once that argument arrives. Every reply byte leaves through reply, which applies the silent,
 * lost and corrupted faults in one place, while begin_reply marks message starts for the stall
 * fault. bridge_side_init must run before the first feed, since it installs the faults and the
 * random seed.
 */
#include "bridge_side.h"

#include <cstdio>

namespace {

constexpr uint8_t ESCAPE = 0xFF;
constexpr uint8_t CMD_IDENTIFY = 0x01; // answered with the protocol version
constexpr uint8_t CMD_EXCHANGE = 0x03; // clock the argument out, return the card's byte
constexpr uint8_t CMD_CONFIG = 0x08;   // SPI set-up, acknowledged with its own code
constexpr uint8_t CMD_READBACK = 0x09; // argument 1 starts, 0 ends a read-back block
constexpr uint8_t CMD_CONTROL = 0x0A;  // control port; bit 4 drives chip select, 1 = inactive
constexpr uint8_t PROTOCOL_VERSION = 0x01;
constexpr uint8_t CHIP_SELECT_BIT = 0x10;

uint64_t next_random(uint64_t& state) { // splitmix64
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void reply(BridgeSide& bridge, uint8_t byte, std::vector<uint8_t>& replies) {
    if (bridge.faults.silent) {
        return;
    }
    // Counting starts at 1, so a lose_byte of 0 never matches. A lost byte is counted but draws no
    // random number.
    if (++bridge.counters.reply_bytes == bridge.faults.lose_byte) {
        bridge.notes.push_back({"bridge", "bridge: a reply byte lost (--fault lose-byte)"});
        return;
    }
    if (bridge.faults.corrupt_ppm > 0 &&
        next_random(bridge.random_state) % 1000000 < bridge.faults.corrupt_ppm) {
        // The XOR mask lies in 1 to 255, never 0, so a corrupted byte always differs from the real
        // one: a remainder of 0 flips just the lowest bit.
        byte = static_cast<uint8_t>(byte ^ (1 + next_random(bridge.random_state) % 255));
        ++bridge.counters.replies_corrupted;
    }
    replies.push_back(byte);
}

// A reply message begins: the stalled one holds it and everything behind it.
void begin_reply(BridgeSide& bridge, const std::vector<uint8_t>& replies) {
    // Must run before the message's first reply call, because hold_at is the index that byte will
    // get: with 2 bytes already in replies, holding starts at index 2.
    if (++bridge.counters.replies == bridge.faults.stall_reply && bridge.faults.stall_ms > 0) {
        bridge.hold_ms = bridge.faults.stall_ms;
        bridge.hold_at = replies.size();
        bridge.notes.push_back({"bridge", "bridge: replies held (--fault stall)"});
    }
}

// The format must hold exactly one conversion for an unsigned; text beyond 95 characters is cut
// off.
void note(BridgeSide& bridge, const char* format, unsigned value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    bridge.notes.push_back({"bridge", text});
}

void data_byte(BridgeSide& bridge, Card& card, uint8_t byte, uint64_t now_us,
               std::vector<uint8_t>& replies) {
    ++bridge.counters.data_bytes;
    // The card is clocked even outside read-back, when its answer is dropped. No begin_reply here:
    // these bytes belong to the message the read-back start opened.
    uint8_t miso = card_clock(card, byte, now_us);
    if (bridge.readback) {
        reply(bridge, miso, replies);
    }
}

void run_command(BridgeSide& bridge, Card& card, uint8_t argument, uint64_t now_us,
                 std::vector<uint8_t>& replies) {
    switch (bridge.command) {
    case CMD_EXCHANGE:
        ++bridge.counters.exchange;
        begin_reply(bridge, replies);
        // card_clock runs before reply is entered, so the card sees the byte even when the reply
        // is then lost or silenced.
        reply(bridge, card_clock(card, argument, now_us), replies);
        break;
    case CMD_CONFIG:
        ++bridge.counters.config;
        begin_reply(bridge, replies);
        reply(bridge, CMD_CONFIG, replies);
        break;
    case CMD_READBACK:
        if (argument == 1) {
            if (bridge.readback) {
                bridge.notes.push_back(
                    {"bridge", "bridge: read-back started twice; the first one ends here"});
            }
            ++bridge.counters.readback;
            begin_reply(bridge, replies);
            bridge.readback = true;
            reply(bridge, 0x01, replies); // framing byte: echoes the argument
        } else if (argument == 0) {
            if (!bridge.readback) {
                bridge.notes.push_back(
                    {"bridge", "bridge: read-back end without a start: skipped"});
                ++bridge.counters.unknown;
                break;
            }
            bridge.readback = false;
            // Closes the message begun at the start, so it is not counted as a new one: FF 09 01,
            // AA, FF 09 00 yields 01, the card's byte, 00 as one reply of three bytes.
            reply(bridge, 0x00, replies);
        } else {
            note(bridge, "bridge: read-back with argument 0x%02X: skipped", argument);
            ++bridge.counters.unknown;
        }
        break;
    case CMD_CONTROL:
        ++bridge.counters.control;
        // Chip select is active low: argument 0x00 selects the card, 0x10 deselects it. The host
        // gets no reply.
        card_set_selected(card, (argument & CHIP_SELECT_BIT) == 0);
        break;
    default:
        break;
    }
}

} // namespace

void bridge_side_init(BridgeSide& bridge, const BridgeFaults& faults) {
    // Also clears counters, notes and any pending hold, so it has to precede the two assignments
    // below.
    bridge = BridgeSide{};
    bridge.faults = faults;
    bridge.random_state = faults.corrupt_seed;
}

void bridge_side_feed(BridgeSide& bridge, Card& card, uint8_t byte, uint64_t now_us,
                      std::vector<uint8_t>& replies) {
    switch (bridge.state) {
    case BridgeState::PLAIN:
        if (byte == ESCAPE) {
            bridge.state = BridgeState::ESCAPE;
        } else {
            data_byte(bridge, card, byte, now_us, replies);
        }
        return;
    case BridgeState::ESCAPE:
        // Set first so that only the commands awaiting an argument leave PLAIN again. After an
        // unknown code such as FF 05, the next byte is decoded as plain data.
        bridge.state = BridgeState::PLAIN;
        switch (byte) {
        case ESCAPE:
            // A doubled escape stands for a single 0xFF data byte.
            data_byte(bridge, card, 0xFF, now_us, replies);
            return;
        case CMD_IDENTIFY:
            ++bridge.counters.handshake;
            bridge.readback = false; // a new host session starts here
            begin_reply(bridge, replies);
            reply(bridge, PROTOCOL_VERSION, replies);
            return;
        case CMD_EXCHANGE:
        case CMD_CONFIG:
        case CMD_READBACK:
        case CMD_CONTROL:
            bridge.command = byte;
            bridge.state = BridgeState::ARGUMENT;
            return;
        default:
            ++bridge.counters.unknown;
            note(bridge, "bridge: unknown command FF %02X: skipped", byte);
            return;
        }
    // The argument is taken raw, with no escaping: FF 03 FF clocks 0xFF out to the card.
    case BridgeState::ARGUMENT:
        bridge.state = BridgeState::PLAIN;
        run_command(bridge, card, byte, now_us, replies);
        return;
    }
}
