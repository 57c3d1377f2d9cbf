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

// The one message buffer of the link. The card layer may also hand it to bridge_receive_block
// as the destination, so that a block reaches its caller only when it arrived whole.
extern uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];

// Clocks one 0xFF out to the card and returns the byte it sent back; 0xFF when none arrived.
uint8_t bridge_exchange();

void bridge_send(uint8_t byte);

// count at most 768, so that the escaped message fits the buffer.
void bridge_send_block(const uint8_t* data, uint32_t count);

// Clocks count bytes (at most 765) out of the card into buffer. Returns how many reply bytes
// arrived, framing bytes included: count + 2 when the whole block came.
uint32_t bridge_receive_block(uint8_t* buffer, uint32_t count);

// The two halves of bridge_receive_block, so that several read-backs can be on their way at
// once: bridge_request_block writes the read-back message of count bytes (at most 765) without
// waiting, bridge_collect_block reads the reply of the oldest one still unread. Replies come
// back in the order of the requests; every request must be collected before anything else is
// read from the link.
void bridge_request_block(uint32_t count);
uint32_t bridge_collect_block(uint8_t* buffer, uint32_t count);

void bridge_control(uint8_t value);
