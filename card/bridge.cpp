#include "card/bridge.h"

#include <cstring>

#include "card/card_state.h"
#include "platform/serial.h"

uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];

namespace {

SerialPort bridge_handle = SERIAL_NONE;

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
    if (serial_port_name(port_number, name, BRIDGE_BUFFER_SIZE) != 0) {
        port = serial_open(name, bit_rate);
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
    serial_read(port, bridge_buffer, 2, READ_BASE_MS + 2);
    if (bridge_buffer[0] == 0x01 && bridge_buffer[1] == 0x08) {
        bridge_handle = port;
        return 1;
    }
    serial_close(port);
    drive_status = ST_NOT_INITIALISED;
    return 0;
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
