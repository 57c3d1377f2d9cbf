#include "card/bridge.h"
#include "card/card.h"
#include "card/card_protocol.h"
#include "card/card_state.h"
#include "card/card_stream.h"
#include "card/timer.h"

namespace {

constexpr uint32_t RESPONSE_POLLS = 10;   // R1 comes within 8 bytes of the frame; 10 gives slack
constexpr uint32_t POWER_UP_CLOCKS = 10;  // 10 bytes = 80 clocks with chip select high
constexpr uint8_t R1_IDLE = 0x01;         // accepted while in the idle state
constexpr uint8_t R1_NO_RESPONSE = 0x80;  // bit 7 set: not a response byte yet
constexpr uint32_t CMD8_PATTERN = 0x1AA;  // 2.7-3.6 V supply and the check pattern 0xAA
constexpr uint32_t ACMD41_HCS = 1u << 30; // host supports high-capacity cards
constexpr uint8_t OCR_CCS = 0x40;         // OCR bit 30 in the first byte: block addressing
constexpr uint32_t R7_SIZE = 4;
constexpr uint32_t POLL_SINGLY = 0xFFFFFFFFu; // `ahead` of a command polled one exchange a time

// The frame's last byte: a real CRC only where the card checks it before CRC is switched off.
uint8_t frame_trailer(uint8_t code) {
    switch (code) {
    case CMD0:
        return 0x95;
    case CMD8:
        return 0x87;
    default:
        return 0x00;
    }
}

// Commands whose R1 is all the card sends: the byte after it shows whether it is idle.
bool answers_r1_only(uint8_t code) {
    switch (code) {
    case CMD0:
    case CMD1:
    case CMD16:
    case CMD24:
    case CMD25:
    case CMD55:
    case uint8_t(ACMD23 & ~APP_COMMAND):
    case uint8_t(ACMD41 & ~APP_COMMAND):
        return true;
    default:
        return false;
    }
}

// Application commands whose CMD55 goes out in the same trip, its answer read behind theirs. A
// CMD55 the card refused turns them into a plain command that is harmless and refused in turn
// (CMD41 is no command of an SD card), and its answer still decides.
bool pairs_with_cmd55(uint8_t code) {
    return code == uint8_t(ACMD41 & ~APP_COMMAND);
}

// CMD55 as the lead of an application command that shares its trip.
constexpr CardLead CMD55_LEAD = {CMD55, 0, true};

void send_frame(uint8_t code, uint32_t argument) {
    bridge_send(code);
    bridge_send(uint8_t(argument >> 24));
    bridge_send(uint8_t(argument >> 16));
    bridge_send(uint8_t(argument >> 8));
    bridge_send(uint8_t(argument));
    bridge_send(frame_trailer(code));
}

// The R1 among `count` bytes clocked for a response, taking all of them from the stream; 0xFF
// when none came.
uint8_t take_response(uint32_t count) {
    uint8_t response = 0xFF;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t byte;
        stream_next(&byte, count - i);
        if ((response & R1_NO_RESPONSE) && !(byte & R1_NO_RESPONSE)) {
            response = byte;
        }
    }
    return response;
}

// `leads`, when there are any, go out first in the same trip (see card_command_behind).
uint8_t command(uint8_t code, uint32_t argument, uint32_t ahead, const uint32_t* follow,
                uint32_t follow_count, const CardLead* leads = nullptr, uint32_t lead_count = 0,
                uint8_t* lead_response = nullptr) {
    // CMD12, and CMD13 behind a refused CMD12, go to a card that may still be streaming data: a
    // wait for 0xFF would read on through the next block. (ACMD13 is not CMD13.)
    const bool to_streaming_card = code == CMD12 || code == CMD13;
    if (code & APP_COMMAND) {
        code &= uint8_t(~APP_COMMAND);
        if (pairs_with_cmd55(code) && ahead != POLL_SINGLY) {
            leads = &CMD55_LEAD;
            lead_count = 1;
        } else {
            uint8_t response =
                command(CMD55, 0, ahead == POLL_SINGLY ? POLL_SINGLY : 1, nullptr, 0);
            if (response > R1_IDLE) {
                return response;
            }
        }
    }
    stream_forget(); // what was clocked ahead belongs to the step before
    stream_clear_short();
    if (!bridge_in_step() && !stream_sync()) {
        return 0xFF; // a reply of the step before came short, and the link is not back
    }
    for (uint32_t i = 0; i < lead_count; ++i) {
        // Every command starts with a fresh falling edge of chip select.
        bridge_control(CTRL_DESELECTED);
        bridge_control(CTRL_SELECTED);
        if (i == 0 && card_wait_ready() != 0xFF) {
            return 0xFF;
        }
        if (i > 0) {
            bridge_send(0xFF); // the ready-wait's byte: the lead before left the card ready
        }
        send_frame(uint8_t(leads[i].code & ~APP_COMMAND), leads[i].argument);
        stream_request(RESPONSE_POLLS); // the longest response delay and the response
    }
    bridge_control(CTRL_DESELECTED);
    bridge_control(CTRL_SELECTED);
    if (lead_count > 0) {
        bridge_send(0xFF); // the ready-wait's byte, which nobody needs to look at
    } else if (!to_streaming_card && card_wait_ready() != 0xFF) {
        return 0xFF;
    }
    card_timing.idle_seen = 0;
    send_frame(code, argument);
    const uint32_t stuff = code == CMD12 ? 1 : 0; // the byte the card sends while it stops
    uint8_t response = 0xFF;
    if (ahead == POLL_SINGLY) {
        if (stuff) {
            stream_exchange();
        }
        for (uint32_t poll = 0; poll < RESPONSE_POLLS; ++poll) {
            response = stream_exchange();
            if (!(response & R1_NO_RESPONSE)) {
                break;
            }
        }
        return response;
    }
    // One read-back reaches where the last R1 came, plus what the caller reads next.
    stream_request(stuff + card_timing.response_delay + 1 + ahead);
    for (uint32_t i = 0; i < follow_count; ++i) {
        stream_request(follow[i]);
    }
    bool decided = false;
    for (uint32_t i = 0; i < lead_count; ++i) {
        const uint8_t answer = take_response(RESPONSE_POLLS);
        if (!leads[i].examined) {
            continue;
        }
        if (!decided && lead_response != nullptr) {
            *lead_response = answer;
            decided = true;
        }
        if (answer > R1_IDLE) {
            return answer; // this command's answer is read away behind the next one
        }
    }
    if (stuff) {
        stream_next(&response, 1);
    }
    for (uint32_t poll = 0; poll < RESPONSE_POLLS; ++poll) {
        stream_next(&response, RESPONSE_POLLS - poll + ahead);
        if (!(response & R1_NO_RESPONSE)) {
            card_timing.response_delay = poll;
            if (answers_r1_only(code)) {
                card_note_idle();
            }
            break;
        }
    }
    return response;
}

// Repeats `code` with `argument` while the initialisation window is open, until the card
// leaves the idle state. The answer decides: a card that answers 0x00 in the attempt that
// crosses the deadline is ready.
int wait_until_ready_state(uint8_t code, uint32_t argument) {
    while (timer_running(TIMER_OPERATION)) {
        if (card_command(code, argument) == 0x00) {
            return 1;
        }
    }
    return 0;
}

// `count` bytes that follow a response, from the stream.
void take_bytes(uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        stream_next(&bytes[i], count - i + 1);
    }
}

// The type of an SD version 2 card, whose R7 follows CMD8's response; 0 when it fails.
CardTypeFlags init_sd_version_2() {
    uint8_t r7[R7_SIZE];
    take_bytes(r7, R7_SIZE);
    if (r7[2] != 0x01 || r7[3] != 0xAA) {
        return 0; // the card refuses our voltage or garbled the pattern
    }
    card_note_idle();
    if (!wait_until_ready_state(ACMD41, ACMD41_HCS)) {
        return 0;
    }
    if (card_command_ahead(CMD58, 0, OCR_SIZE + 1) != 0x00) {
        return 0;
    }
    uint8_t ocr[OCR_SIZE];
    take_bytes(ocr, OCR_SIZE);
    card_note_idle();
    return (ocr[0] & OCR_CCS) ? CardTypeFlags(CARD_SD | CARD_BLOCK_ADDR) : CARD_SD;
}

// The type of an SD version 1 or MMC card, which ignores CMD8; 0 when it fails.
CardTypeFlags init_sd_version_1_or_mmc() {
    CardTypeFlags type = CARD_SD;
    uint8_t repeat = ACMD41;
    if (card_command(ACMD41, 0) > R1_IDLE) {
        type = CARD_MMC; // no application commands: an MMC card
        repeat = CMD1;
    }
    if (!wait_until_ready_state(repeat, 0)) {
        return 0;
    }
    if (card_command(CMD16, SECTOR_SIZE) != 0x00) {
        return 0;
    }
    return type;
}

} // namespace

void card_note_idle() {
    if (stream_queued() > 0) {
        uint8_t byte;
        stream_next(&byte, 1);
        card_timing.idle_seen = byte == 0xFF ? 1 : 0;
    }
}

uint8_t card_wait_ready() {
    if (!bridge_in_step()) {
        // A reply of the step before came short: the link is resynced, which deselects the card.
        if (!stream_sync()) {
            return 0x00;
        }
        bridge_control(CTRL_SELECTED);
    }
    timer_start(TIMER_READY, READY_WAIT_MS);
    if (card_timing.idle_seen) {
        // The card let go of the data line after its last answer and nothing since can have
        // made it busy: the wait's byte is clocked, but nobody needs to look at it.
        stream_forget();
        bridge_send(0xFF);
        return 0xFF;
    }
    uint8_t byte;
    // The byte clocked while the card notices chip select says nothing; the card's last wait
    // shows how many more it may need.
    uint32_t burst = 1 + card_timing.ready_bytes;
    stream_next(&byte, burst);
    uint32_t polled = 0;
    uint32_t misses = 0;
    do {
        if (stream_queued() == 0 && stream_outstanding() == 0 && polled > 0) {
            if (!timer_running(TIMER_READY)) {
                break;
            }
            // The card is busier than it was: the longest read-backs, several on their way once
            // one of them was not enough.
            stream_request_wait(misses++);
        }
        stream_next(&byte, burst);
        ++polled;
    } while (byte != 0xFF && !stream_short());
    if (stream_short()) {
        return 0x00; // a missing byte is no sign of a ready card
    }
    // What the card needed is kept even when the wait ran out, so that the next wait asks for it.
    card_timing.ready_bytes = polled < STREAM_AHEAD_MAX ? polled : STREAM_AHEAD_MAX - 1;
    if (byte == 0xFF) {
        card_timing.idle_seen = 1;
        stream_forget(); // idle clocks, nothing in them
    }
    return byte;
}

void card_deselect() {
    // Replies still on their way (only a failed step leaves any) are read now, so that no
    // operation leaves anything on the line for the next one.
    stream_drop();
    bridge_control(CTRL_DESELECTED);
    bridge_send(0xFF); // eight clocks with chip select high release the data line; no reply
}

uint32_t card_note_ready_in_stream() {
    uint32_t busy = 0;
    while (stream_queued() > 0) {
        uint8_t byte;
        stream_next(&byte, 1);
        if (byte == 0xFF) {
            card_timing.idle_seen = 1;
            break;
        }
        ++busy;
    }
    return busy;
}

uint8_t card_command(uint8_t code, uint32_t argument) {
    return command(code, argument, 1, nullptr, 0);
}

uint8_t card_command_ahead(uint8_t code, uint32_t argument, uint32_t ahead) {
    return command(code, argument, ahead, nullptr, 0);
}

uint8_t card_command_then(uint8_t code, uint32_t argument, uint32_t ahead, const uint32_t* follow,
                          uint32_t follow_count) {
    return command(code, argument, ahead, follow, follow_count);
}

uint8_t card_command_behind(const CardLead* leads, uint32_t lead_count, uint8_t code,
                            uint32_t argument, uint32_t ahead, uint8_t* lead_response) {
    *lead_response = 0xFF;
    return command(code, argument, ahead, nullptr, 0, leads, lead_count, lead_response);
}

uint8_t card_command_polled(uint8_t code, uint32_t argument) {
    return command(code, argument, POLL_SINGLY, nullptr, 0);
}

DiskStatus card_status(uint8_t drive) {
    return drive != 0 ? ST_NOT_INITIALISED : drive_status;
}

DiskStatus card_init(uint8_t drive) {
    if (drive != 0) {
        return ST_NOT_INITIALISED;
    }
    card_transfer_end();                // a card mid-transfer would take CMD0's frame for data
    open_transfer = OPEN_TRANSFER_NONE; // what the card showed before counts no more
    card_timing.idle_seen = 0; // a card just put in, or one that lost power, may be anywhere
    if (!stream_sync()) {
        // Initialisation starts from the beginning, on a line in step; without a bridge that
        // answers, there is no card.
        card_type = 0;
        drive_status |= ST_NOT_INITIALISED;
        return drive_status;
    }
    static const uint8_t power_up[POWER_UP_CLOCKS] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bridge_send_block(power_up, POWER_UP_CLOCKS); // nothing to learn from these clocks
    CardTypeFlags type = 0;
    // CMD8 goes out behind CMD0 in the same trip: it only asks, and a card that did not go idle
    // fails the initialisation whatever it answered.
    static constexpr CardLead CMD0_LEAD = {CMD0, 0, true};
    uint8_t idle = 0xFF;
    const uint8_t r8 = card_command_behind(&CMD0_LEAD, 1, CMD8, CMD8_PATTERN, R7_SIZE + 1, &idle);
    if (idle == R1_IDLE) {
        timer_start(TIMER_OPERATION, INIT_WINDOW_MS);
        if (r8 == R1_IDLE) {
            type = init_sd_version_2();
        } else {
            card_note_idle();
            type = init_sd_version_1_or_mmc();
        }
    }
    card_type = type;
    card_deselect();
    if (type != 0) {
        drive_status &= DiskStatus(~ST_NOT_INITIALISED);
    } else {
        drive_status |= ST_NOT_INITIALISED;
        card_timing.idle_seen = 0;
    }
    return drive_status;
}
