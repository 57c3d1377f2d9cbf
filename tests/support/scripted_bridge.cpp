#include "tests/support/scripted_bridge.h"

#include <string>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card/bridge.h"
#include "card/card_state.h"

uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];
ScriptedBridge scripted_bridge;

namespace {

// Hands the first `length` bytes of bridge_buffer to the "port", as the real link does.
void record_write(uint32_t length) {
    scripted_bridge.wire.insert(scripted_bridge.wire.end(), bridge_buffer, bridge_buffer + length);
    scripted_bridge.write_ends.push_back(scripted_bridge.wire.size());
}

// The next reply byte: 0 to 255, or SCRIPT_SILENCE.
int next_reply() {
    if (scripted_bridge.script.empty()) {
        const std::vector<int>& cycle = scripted_bridge.when_exhausted;
        if (cycle.empty()) {
            return 0xFF;
        }
        return cycle[scripted_bridge.exhausted_next++ % cycle.size()];
    }
    int entry = scripted_bridge.script.front();
    scripted_bridge.script.pop_front();
    return entry;
}

uint32_t put_data_byte(uint32_t length, uint8_t byte) {
    bridge_buffer[length++] = byte;
    if (byte == 0xFF) {
        bridge_buffer[length++] = 0xFF;
    }
    return length;
}

std::string hex(uint8_t byte) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// Decodes one write of the wire into its token.
std::string decode_write(const uint8_t* bytes, size_t length) {
    if (length == 3 && bytes[0] == 0xFF && bytes[1] == BRIDGE_CONTROL) {
        if (bytes[2] == CTRL_DESELECTED) {
            return "D";
        }
        if (bytes[2] == CTRL_SELECTED) {
            return "S";
        }
        return "C" + hex(bytes[2]);
    }
    if (length == 3 && bytes[0] == 0xFF && bytes[1] == BRIDGE_EXCHANGE && bytes[2] == 0xFF) {
        return "x";
    }
    if (length >= 6 && bytes[0] == 0xFF && bytes[1] == BRIDGE_READBACK && bytes[2] == 0x01 &&
        bytes[length - 3] == 0xFF && bytes[length - 2] == BRIDGE_READBACK &&
        bytes[length - 1] == 0x00 && length % 2 == 0) {
        bool clocks = true;
        for (size_t i = 3; i < length - 3; ++i) {
            clocks = clocks && bytes[i] == 0xFF;
        }
        if (clocks) {
            return "rb" + std::to_string((length - 6) / 2);
        }
    }
    // Otherwise it must be escaped data bytes only.
    size_t count = 0;
    for (size_t i = 0; i < length; ++i, ++count) {
        if (bytes[i] == 0xFF) {
            if (i + 1 >= length || bytes[i + 1] != 0xFF) {
                std::string raw;
                for (size_t j = 0; j < length; ++j) {
                    raw += (j ? "," : "?") + hex(bytes[j]);
                }
                return raw;
            }
            ++i;
        }
    }
    if (count == 1) {
        return hex(bytes[0]);
    }
    return "[" + std::to_string(count) + "]";
}

} // namespace

void scripted_bridge_reset() {
    scripted_bridge = ScriptedBridge{};
    std::memset(bridge_buffer, 0, sizeof bridge_buffer);
}

void scripted_bridge_reply(std::initializer_list<int> entries) {
    scripted_bridge.script.insert(scripted_bridge.script.end(), entries.begin(), entries.end());
}

void scripted_bridge_reply(const std::vector<int>& entries) {
    scripted_bridge.script.insert(scripted_bridge.script.end(), entries.begin(), entries.end());
}

std::vector<std::vector<uint8_t>> scripted_bridge_writes(size_t from) {
    std::vector<std::vector<uint8_t>> writes;
    size_t start = 0;
    for (size_t end : scripted_bridge.write_ends) {
        if (start >= from) {
            writes.emplace_back(scripted_bridge.wire.begin() + long(start),
                                scripted_bridge.wire.begin() + long(end));
        }
        start = end;
    }
    return writes;
}

std::string scripted_bridge_trace(size_t from) {
    std::string trace;
    uint32_t exchanges = 0;
    auto flush_exchanges = [&] {
        if (exchanges > 0) {
            trace += trace.empty() ? "" : " ";
            trace += exchanges == 1 ? "x" : "x" + std::to_string(exchanges);
            exchanges = 0;
        }
    };
    size_t start = 0;
    for (size_t end : scripted_bridge.write_ends) {
        if (start >= from) {
            std::string token = decode_write(scripted_bridge.wire.data() + start, end - start);
            if (token == "x") {
                ++exchanges;
            } else {
                flush_exchanges();
                trace += trace.empty() ? "" : " ";
                trace += token;
            }
        }
        start = end;
    }
    flush_exchanges();
    return trace;
}

// The link as the card layer sees it.

int bridge_open(uint32_t, uint32_t) {
    static const uint8_t handshake[9] = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
    std::memcpy(bridge_buffer, handshake, sizeof handshake);
    record_write(sizeof handshake);
    if (!scripted_bridge.open_result) {
        drive_status = ST_NOT_INITIALISED;
    }
    return scripted_bridge.open_result;
}

void bridge_failure_text(char* text, uint32_t size) {
    std::snprintf(text, size, "scripted bridge: refused");
}

uint8_t bridge_exchange() {
    ++scripted_bridge.exchanges;
    bridge_buffer[0] = 0xFF;
    bridge_buffer[1] = BRIDGE_EXCHANGE;
    bridge_buffer[2] = 0xFF;
    record_write(3);
    int reply = next_reply();
    if (reply == SCRIPT_SILENCE) {
        return 0xFF;
    }
    bridge_buffer[0] = uint8_t(reply);
    return bridge_buffer[0];
}

void bridge_send(uint8_t byte) {
    record_write(put_data_byte(0, byte));
}

void bridge_send_block(const uint8_t* data, uint32_t count) {
    if (count > 768) {
        std::fprintf(stderr, "scripted bridge: send block of %u bytes\n", count);
        std::abort(); // past what the message buffer holds escaped
    }
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        length = put_data_byte(length, data[i]);
    }
    record_write(length);
}

uint32_t bridge_receive_block(uint8_t* buffer, uint32_t count) {
    if (count > 765) {
        std::fprintf(stderr, "scripted bridge: receive block of %u bytes\n", count);
        std::abort();
    }
    ++scripted_bridge.readbacks;
    uint32_t length = 0;
    bridge_buffer[length++] = 0xFF;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x01;
    for (uint32_t i = 0; i < count; ++i) {
        bridge_buffer[length++] = 0xFF;
        bridge_buffer[length++] = 0xFF;
    }
    bridge_buffer[length++] = 0xFF;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x00;
    record_write(length);

    // Reply: one framing byte, the block straight into the caller's buffer, one framing byte.
    uint32_t arrived = 0;
    for (uint32_t i = 0; i < count + 2; ++i) {
        int reply = next_reply();
        if (reply == SCRIPT_SILENCE) {
            break;
        }
        if (i >= 1 && i <= count) {
            buffer[i - 1] = uint8_t(reply);
        }
        ++arrived;
    }
    return arrived;
}

void bridge_control(uint8_t value) {
    bridge_buffer[0] = 0xFF;
    bridge_buffer[1] = BRIDGE_CONTROL;
    bridge_buffer[2] = value;
    record_write(3);
}
