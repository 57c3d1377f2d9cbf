// Link to the SPI bridge on a serial port: 0xFF-escaped messages, one write per message.
#pragma once

#include <cstdint>

#include "card/card.h" // bridge_open

constexpr uint8_t BRIDGE_ESCAPE = 0xFF;
constexpr uint8_t BRIDGE_EXCHANGE = 0x03;
constexpr uint8_t BRIDGE_READBACK = 0x09;
constexpr uint8_t BRIDGE_CONTROL = 0x0A;

// Control port values; bit 4 drives the card's chip select (set = inactive).
constexpr uint8_t CTRL_DESELECTED = 0x1F;
constexpr uint8_t CTRL_SELECTED = 0x0F;

constexpr uint32_t BRIDGE_BUFFER_SIZE = 1536;

// The longest runs whose messages fit the buffer: a block sent, each byte at most doubled, and a
// read-back, FF 09 01, one FF FF pair per byte, FF 09 00.
constexpr uint32_t BRIDGE_SEND_MAX = BRIDGE_BUFFER_SIZE / 2;
constexpr uint32_t BRIDGE_READBACK_MAX = (BRIDGE_BUFFER_SIZE - 6) / 2;
static_assert(2 * BRIDGE_SEND_MAX <= BRIDGE_BUFFER_SIZE && BRIDGE_SEND_MAX >= 512 + 2,
              "a sector, or its CRC, goes out in one message");
static_assert(2 * BRIDGE_READBACK_MAX + 6 <= BRIDGE_BUFFER_SIZE && BRIDGE_READBACK_MAX >= 512 + 2,
              "a sector and its CRC come back in one read-back");

// The one message buffer of the link. The card layer may also hand it to bridge_receive_block
// as the destination, so that a block reaches its caller only when it arrived whole.
extern uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];

// Clocks one 0xFF out to the card and returns the byte it sent back; 0xFF when none arrived.
uint8_t bridge_exchange();

void bridge_send(uint8_t byte);

// count at most BRIDGE_SEND_MAX, so that the escaped message fits the buffer.
void bridge_send_block(const uint8_t* data, uint32_t count);

// Clocks count bytes (at most BRIDGE_READBACK_MAX) out of the card into buffer. Returns how many
// reply bytes arrived, framing bytes included: count + 2 when the whole block came.
uint32_t bridge_receive_block(uint8_t* buffer, uint32_t count);

// The two halves of bridge_receive_block, so that several read-backs can be on their way at
// once: bridge_request_block writes the read-back message of count bytes (BRIDGE_READBACK_MAX at
// most) without waiting, bridge_collect_block reads the reply of the oldest one still unread.
// Replies come back in the order of the requests; every request must be collected before anything
// else is read from the link.
void bridge_request_block(uint32_t count);
uint32_t bridge_collect_block(uint8_t* buffer, uint32_t count);

void bridge_control(uint8_t value);

// How many bytes cross the line in `ms` milliseconds at the port's rate (10 bits a byte);
// 0xFFFFFFFF when the rate is not known.
uint32_t bridge_line_bytes(uint32_t ms);

// Whether the link is in step: every byte that arrives from now on answers a message written
// since the last resync, in order. A read that comes back short (a late, lost or stalled reply)
// takes the link out of step; from then on reads take nothing (an exchange reads 0xFF, a
// read-back comes back empty) until bridge_resync.
int bridge_in_step();

// 1 when no byte is waiting that nobody asked for; a byte there means the link is out of step.
int bridge_quiet();

// Gets the link back in step (see docs/card.md): deselects the card, shakes hands again and reads
// away everything before the handshake's answer. 1 when in step; 0 when the bridge stayed silent
// or never answered the handshake, so that the operation fails and the next one tries again.
int bridge_resync();
