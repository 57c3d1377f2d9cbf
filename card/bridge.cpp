#include "card/bridge.h"

#include <cstdio>
#include <cstring>

#include "card/card_state.h"
#include "platform/serial.h"

uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];

namespace {

SerialPort bridge_handle = SERIAL_NONE;

// What the last failed bridge_open met, kept for bridge_failure_text.
enum OpenStage : uint8_t { OPEN_NO_DEVICE, OPEN_REFUSED, OPEN_SILENT, OPEN_WRONG_ANSWER };
struct OpenFailure {
    uint32_t port_number;
    uint8_t stage;
    int32_t system_error; // of OPEN_REFUSED
    uint32_t reply_count; // bytes of the handshake's reply that arrived (at most 2)
    uint8_t reply[2];
};
OpenFailure open_failure{};

// Total time-outs of the line: a read of n bytes gives up after 100 + n ms, a write after 300 + n.
constexpr uint32_t READ_BASE_MS = 100;
constexpr uint32_t WRITE_BASE_MS = 300;

// Longest data runs whose escaped message still fits bridge_buffer.
constexpr uint32_t SEND_BLOCK_MAX = 768;
constexpr uint32_t RECEIVE_BLOCK_MAX = 765;

uint32_t link_read(uint8_t* data, uint32_t count) {
    return serial_read(bridge_handle, data, count, READ_BASE_MS + count);
}

void link_write(uint32_t count) {
    serial_write(bridge_handle, bridge_buffer, count, WRITE_BASE_MS + count);
}

// Puts one data byte into the message at `length`, doubling 0xFF; returns the new length.
uint32_t put_data_byte(uint32_t length, uint8_t byte) {
    bridge_buffer[length++] = byte;
    if (byte == BRIDGE_ESCAPE) {
        bridge_buffer[length++] = BRIDGE_ESCAPE;
    }
    return length;
}

} // namespace

int bridge_open(uint32_t port_number, uint32_t bit_rate) {
    char* name = reinterpret_cast<char*>(bridge_buffer);
    SerialPort port = SERIAL_NONE;
    open_failure = OpenFailure{};
    open_failure.port_number = port_number;
    open_failure.stage = OPEN_NO_DEVICE;
    if (serial_port_name(port_number, name, BRIDGE_BUFFER_SIZE) != 0) {
        open_failure.stage = OPEN_REFUSED;
        port = serial_open(name, bit_rate, &open_failure.system_error);
    }
    if (port.fd < 0) {
        drive_status = ST_NOT_INITIALISED;
        return 0;
    }
    // Swallow whatever the bridge sent before we were listening: up to 100 bytes or 200 ms.
    serial_read(port, bridge_buffer, 100, READ_BASE_MS + 100);

    // The last three bytes are a control write of 0x1F: the card starts deselected.
    static const uint8_t handshake[9] = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
    std::memcpy(bridge_buffer, handshake, sizeof handshake);
    serial_write(port, bridge_buffer, sizeof handshake, WRITE_BASE_MS + sizeof handshake);

    // A short reply leaves the handshake's own FE FF in place, which never matches.
    uint32_t got = serial_read(port, bridge_buffer, 2, READ_BASE_MS + 2);
    if (bridge_buffer[0] == 0x01 && bridge_buffer[1] == 0x08) {
        bridge_handle = port;
        return 1;
    }
    open_failure.stage = got == 0 ? OPEN_SILENT : OPEN_WRONG_ANSWER;
    open_failure.reply_count = got < 2 ? got : 2;
    std::memcpy(open_failure.reply, bridge_buffer, sizeof open_failure.reply);
    serial_close(port);
    drive_status = ST_NOT_INITIALISED;
    return 0;
}

void bridge_failure_text(char* text, uint32_t size) {
    char label[160];
    serial_port_label(open_failure.port_number, label, sizeof label);
    char reason[160];
    switch (open_failure.stage) {
    case OPEN_NO_DEVICE:
        std::snprintf(reason, sizeof reason, "not set (port 0 has no default device)");
        break;
    case OPEN_REFUSED:
        serial_error_text(open_failure.system_error, reason, sizeof reason);
        break;
    case OPEN_SILENT:
        std::snprintf(reason, sizeof reason, "no answer to the handshake");
        break;
    default:
        if (open_failure.reply_count == 1) {
            std::snprintf(reason, sizeof reason, "wrong answer: %02X",
                          static_cast<unsigned int>(open_failure.reply[0]));
        } else {
            std::snprintf(reason, sizeof reason, "wrong answer: %02X %02X",
                          static_cast<unsigned int>(open_failure.reply[0]),
                          static_cast<unsigned int>(open_failure.reply[1]));
        }
        break;
    }
    std::snprintf(text, size, "%s: %s", label, reason);
}

uint8_t bridge_exchange() {
    bridge_buffer[0] = BRIDGE_ESCAPE;
    bridge_buffer[1] = BRIDGE_EXCHANGE;
    bridge_buffer[2] = 0xFF; // the byte clocked out; an argument, so never doubled
    link_write(3);
    if (link_read(bridge_buffer, 1) == 1) {
        return bridge_buffer[0];
    }
    return 0xFF; // silence reads as an idle data line
}

void bridge_send(uint8_t byte) {
    link_write(put_data_byte(0, byte));
}

void bridge_send_block(const uint8_t* data, uint32_t count) {
    if (count > SEND_BLOCK_MAX) {
        count = SEND_BLOCK_MAX; // callers send 512 or 2; never run past the message buffer
    }
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        length = put_data_byte(length, data[i]);
    }
    link_write(length);
}

uint32_t bridge_receive_block(uint8_t* buffer, uint32_t count) {
    bridge_request_block(count);
    return bridge_collect_block(buffer, count);
}

void bridge_request_block(uint32_t count) {
    if (count > RECEIVE_BLOCK_MAX) {
        count = RECEIVE_BLOCK_MAX; // never run past the message buffer
    }
    uint32_t length = 0;
    bridge_buffer[length++] = BRIDGE_ESCAPE;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x01; // start collecting what the card returns
    for (uint32_t i = 0; i < count; ++i) {
        bridge_buffer[length++] = 0xFF; // each FF FF pair clocks one 0xFF data byte
        bridge_buffer[length++] = 0xFF;
    }
    bridge_buffer[length++] = BRIDGE_ESCAPE;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x00; // stop collecting: the bridge sends the block back
    link_write(length);
}

uint32_t bridge_collect_block(uint8_t* buffer, uint32_t count) {
    if (count > RECEIVE_BLOCK_MAX) {
        count = RECEIVE_BLOCK_MAX;
    }
    // The reply is framed by one byte before and one after the data, both discarded.
    uint8_t scratch;
    uint32_t arrived = link_read(&scratch, 1);
    arrived += link_read(buffer, count);
    arrived += link_read(&scratch, 1);
    return arrived;
}

void bridge_control(uint8_t value) {
    bridge_buffer[0] = BRIDGE_ESCAPE;
    bridge_buffer[1] = BRIDGE_CONTROL;
    bridge_buffer[2] = value; // an argument: written unchanged, never doubled
    link_write(3);
}
