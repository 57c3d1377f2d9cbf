// The card's byte clock: what it drives on the data line, how it assembles command frames, and
// chip select. Commands, data transfer and erase live in their own files.
#include "card_model.h"

#include <cstdio>
#include <utility>

#include "card_internal.h"

namespace {

// Lies outside the range of a byte, so it can't be mistaken for a real R1; this is why last_r1 is
// 16 bits wide.
constexpr uint16_t NO_RESPONSE = 0x100;

bool frame_start(uint8_t mosi) {
    return (mosi & 0xC0) == 0x40; // start bit 0, transmission bit 1
}

// The byte the card drives on this clock, before it looks at the byte coming in.
uint8_t next_output(Card& card) {
    // The order of these checks is the order on the wire: a queued response goes out first, then
    // busy, then block data. A command that queues R1 and starts busy at once therefore still
    // delivers its R1 before the first 0x00.
    if (!card.response.empty()) {
        uint8_t b = card.response.front();
        card.response.pop_front();
        return b;
    }
    // Reached only once the response queue is empty, so the last response leaves whole before the
    // card goes silent.
    if (card.vanish_after_response) {
        card.vanished = true;
        return 0xFF;
    }
    if (card.busy) {
        // Busy ends only when both the byte count and the time have run out. With busy_bytes 4 and
        // no time to wait, four clocks give 0x00 and the fifth falls through to the code below.
        if (card.busy_bytes == 0 && card.now_us >= card.busy_until_us) {
            card.busy = false;
        } else {
            if (card.busy_bytes > 0) {
                --card.busy_bytes;
            }
            return 0x00; // the card holds its data line low while programming
        }
    }
    if (card.block.empty()) {
        bool waiting = card.transfer == Transfer::READ_REGISTER ||
                       card.transfer == Transfer::READ_SINGLE ||
                       card.transfer == Transfer::READ_MULTI;
        if (!waiting) {
            return 0xFF;
        }
        if (card.gap_bytes > 0) {
            --card.gap_bytes;
            return 0xFF;
        }
        if (card.now_us < card.gap_until_us) {
            return 0xFF;
        }
        // Called only after the access delay, so the data is fetched when it is due. The block can
        // stay empty (the no-token fault), and the line then stays at 0xFF.
        transfer_produce_block(card);
        if (card.block.empty()) {
            return 0xFF;
        }
    }
    uint8_t b = card.block.front();
    card.block.pop_front();
    // A 512-byte sector starts at 515 (token, data, CRC16), so this reaches zero on the last CRC
    // byte. Register blocks and error tokens leave it at 0 and are not counted as sectors.
    if (card.block_left > 0 && --card.block_left == 0) {
        ++card.sectors_read;
        if (card.transfer == Transfer::READ_MULTI) {
            card_start_gap(card, card.config.timing.access_ms);
        }
    }
    return b;
}

// Notes the command just executed and its R1 (or that it got none).
void trace(Card& card) {
    const std::array<uint8_t, 6>& f = card.frame;
    char text[96];
    std::snprintf(text, sizeof text, "%s arg 0x%02X%02X%02X%02X -> %s", card.last_name.c_str(),
                  f[1], f[2], f[3], f[4],
                  card.last_r1 == NO_RESPONSE ? "no response" : card_hex8(card.last_r1).c_str());
    card_note(card, "trace", text);
}

// Frees the frame counter before any return, so the next byte can start a new frame; the bytes in
// card.frame stay in place for card_execute and trace.
void complete_frame(Card& card) {
    card.frame_length = 0;
    if (card.busy && (card.frame[0] & 0x3F) != 0) {
        // Only CMD0 reaches a card that is programming; everything else waits for its end.
        card_note(card, "busy",
                  "CMD" + std::to_string(card.frame[0] & 0x3F) +
                      " sent while the card is busy: ignored");
        return;
    }
    card.last_r1 = NO_RESPONSE;
    card.last_name.clear();
    card_execute(card);
    if (card.config.trace && !card.last_name.empty()) {
        trace(card);
    }
}

// The order of the tests matters. A started frame takes every byte whatever its value, and busy
// comes before the write state, so a data token sent during busy is dropped. Written data must
// bypass the frame test below, since data bytes may look like 0x40 to 0x7F.
void take_input(Card& card, uint8_t mosi) {
    if (card.frame_length > 0) {
        card.frame[card.frame_length++] = mosi;
        if (card.frame_length == card.frame.size()) {
            complete_frame(card);
        }
        return;
    }
    if (card.busy) {
        if (frame_start(mosi)) {
            card.frame[0] = mosi;
            card.frame_length = 1;
        } else if (mosi != 0xFF) {
            card_note(card, "busy",
                      "byte " + card_hex8(mosi) + " sent while the card is busy: ignored");
        }
        return;
    }
    if (card.transfer == Transfer::WRITE_SINGLE || card.transfer == Transfer::WRITE_MULTI) {
        transfer_take_write_byte(card, mosi);
        return;
    }
    if (frame_start(mosi)) {
        card.frame[0] = mosi;
        card.frame_length = 1;
        return;
    }
    if (mosi != 0xFF && card.spi_mode) {
        card_note(card, "stray",
                  "stray byte " + card_hex8(mosi) + " outside a command frame: ignored");
    }
}

} // namespace

bool card_is_sd(const Card& card) {
    return card.config.kind != CardKind::MMC;
}

bool card_byte_addressed(const Card& card) {
    return card.config.kind != CardKind::SD_HC;
}

void card_note(Card& card, const char* kind, const std::string& text) {
    card.notes.push_back({kind, text});
}

std::string card_hex8(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

uint8_t card_r1(const Card& card) {
    return card.idle ? R1_IDLE : 0x00;
}

// Appends to whatever is queued, which lets transfer_stop put its stuff byte in front. `bytes`
// must not be empty. With a delay of 1, an R2 goes out as 0xFF, R1, status, and only R1 carries
// r1_extra, which is then used up.
void card_respond(Card& card, std::initializer_list<uint8_t> bytes) {
    for (uint32_t i = 0; i < card.config.timing.response_delay; ++i) {
        card.response.push_back(0xFF);
    }
    bool first = true;
    for (uint8_t b : bytes) {
        card.response.push_back(first ? static_cast<uint8_t>(b | card.r1_extra) : b);
        first = false;
    }
    card.last_r1 = static_cast<uint8_t>(*bytes.begin() | card.r1_extra);
    card.r1_extra = 0;
}

void card_respond_illegal(Card& card) {
    card_respond(card, {static_cast<uint8_t>(card_r1(card) | R1_ILLEGAL)});
}

// Replaces an earlier busy period instead of adding to it. The time runs from now, even while a
// response is still going out.
void card_start_busy(Card& card, uint64_t us) {
    card.busy = true;
    card.busy_bytes = card.config.timing.busy_bytes;
    card.busy_until_us = card.now_us + us;
}

void card_start_gap(Card& card, uint32_t ms) {
    card.gap_bytes = card.config.timing.access_bytes;
    card.gap_until_us = card.now_us + static_cast<uint64_t>(ms) * 1000;
}

void card_start_register_read(Card& card, const uint8_t* data, size_t length) {
    // Copied because callers pass local arrays that are gone before the block is sent.
    card.register_block.assign(data, data + length);
    card.transfer = Transfer::READ_REGISTER;
    card_start_gap(card, 0);
}

void card_abort_transfer(Card& card) {
    card.transfer = Transfer::NONE;
    card.block.clear();
    card.block_left = 0;
    card.write_in_block = false;
    card.write_count = 0;
}

void card_reset_to_idle(Card& card) {
    card_abort_transfer(card);
    card.busy = false;
    card.idle = true;
    card.app_command = false;
    card.crc_on = false;
    card.cmd8_accepted = false;
    card.init_started = false;
    card.init_refused = false;
    card.init_count = 0;
    card.block_length = 512;
    card.erase_start_set = false;
    card.erase_end_set = false;
    card.status = 0;
}

// Builds a fresh card and swaps it in, so no state, counters or notes of the old one survive.
void card_power_on(Card& card, const CardConfig& config, const CardRegisters& regs, Image* image) {
    Card fresh;
    fresh.config = config;
    fresh.regs = regs;
    fresh.image = image;
    if (fresh.config.timing.response_delay < 1) {
        fresh.config.timing.response_delay = 1;
    }
    if (fresh.config.timing.access_bytes < 1) {
        fresh.config.timing.access_bytes = 1; // NAC is at least one byte
    }
    std::swap(card, fresh);
}

void card_set_selected(Card& card, bool selected) {
    // Only the change to deselected acts; a transfer, its block and busy are kept.
    if (card.selected && !selected) {
        card.response.clear();
        if (card.frame_length > 0) {
            card_note(card, "frame", "chip select released in the middle of a command frame");
            card.frame_length = 0;
        }
        if (card.vanish_after_response) {
            card.vanished = true;
        }
    }
    card.selected = selected;
}

uint8_t card_clock(Card& card, uint8_t mosi, uint64_t now_us) {
    card.now_us = now_us;
    if (card.vanished) {
        return 0xFF;
    }
    if (!card.selected) {
        if (card.powerup_clocks < 74) { // the card needs 74 clocks after power-up before CMD0
            card.powerup_clocks += 8;
        }
        if (card.busy && card.busy_bytes > 0) {
            --card.busy_bytes; // programming goes on while deselected
        }
        return 0xFF; // the data line floats high
    }
    // Output comes before input, so a byte can influence only later clocks: the answer to a frame
    // starts at the earliest on the clock after its sixth byte.
    uint8_t miso = next_output(card);
    if (!card.vanished) {
        take_input(card, mosi);
    }
    return card.vanished ? 0xFF : miso;
}
