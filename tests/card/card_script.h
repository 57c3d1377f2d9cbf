// Building blocks of card scripts for the scripted bridge, and register images for the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "card/card.h"
#include "card/card_state.h"
#include "card/card_stream.h"
#include "tests/support/scripted_bridge.h"
#include "tests/support/stepping_clock.h"

using Script = std::vector<int>;

inline Script operator+(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `count` bytes of an idle data line.
inline Script idle(int count) {
    return Script(size_t(count), 0xFF);
}

// `count` busy bytes: the card holds its data line low.
inline Script busy(int count) {
    return Script(size_t(count), 0x00);
}

// The answer to a command frame: one byte of response delay, then R1 and what follows it.
inline Script r1(int response, const Script& after = {}) {
    return Script{0xFF, response} + after;
}

// The card's answers to one command each, in turn.
inline void answers(std::initializer_list<Script> list) {
    for (const Script& answer : list) {
        scripted_card_answer(answer);
    }
}

// CRC16 of a data block as the card computes it (x^16 + x^12 + x^5 + 1, from 0).
inline uint16_t data_crc16(const std::vector<uint8_t>& data) {
    uint16_t crc = 0;
    for (uint8_t byte : data) {
        crc = uint16_t(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// A data block as the card sends it after `gap` idle bytes: the start token, the data, the CRC.
inline Script block(const std::vector<uint8_t>& data, int gap = 1) {
    Script script = idle(gap) + Script{TOKEN_DATA_START};
    script.insert(script.end(), data.begin(), data.end());
    const uint16_t crc = data_crc16(data);
    return script + Script{int(crc >> 8), int(crc & 0xFF)};
}

// A sector whose bytes are seed, seed + 1, ... (mod 256).
inline std::vector<uint8_t> pattern(uint8_t seed, size_t size = SECTOR_SIZE) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = uint8_t(seed + i);
    }
    return data;
}

// Writes `value` into the field at `position` (0 = bit 7 of byte 0) of `width` bits, the way the
// card standards number register bits from the top.
inline void set_field(std::vector<uint8_t>& image, uint32_t position, uint32_t width,
                      uint32_t value) {
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t bit = position + i;
        uint8_t mask = uint8_t(0x80 >> (bit % 8));
        if ((value >> (width - 1 - i)) & 1) {
            image[bit / 8] |= mask;
        } else {
            image[bit / 8] &= uint8_t(~mask);
        }
    }
}

// A card the tests treat as initialised without scripting card_init.
inline void pretend_initialised(CardTypeFlags type) {
    drive_status = 0;
    card_type = type;
}

inline void reset_card_layer() {
    stream_drop(); // replies a failed operation left unread, before the double forgets them
    scripted_bridge_reset();
    stepping_clock_set_step(1);
    drive_status = ST_NOT_INITIALISED;
    card_type = 0;
    card_timing = CARD_TIMING_START;
    open_transfer = OPEN_TRANSFER_NONE; // whatever the test before left open
    stepping_clock_set_step(1); // each clock reading is a millisecond
}
