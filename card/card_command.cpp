#include "card/bridge.h"
#include "card/card.h"
#include "card/card_protocol.h"
#include "card/card_state.h"
#include "card/timer.h"

namespace {

constexpr uint32_t RESPONSE_POLLS = 10;   // R1 comes within 8 bytes of the frame; 10 gives slack
constexpr uint32_t POWER_UP_CLOCKS = 10;  // 10 bytes = 80 clocks with chip select high
constexpr uint8_t R1_IDLE = 0x01;         // accepted while in the idle state
constexpr uint8_t R1_NO_RESPONSE = 0x80;  // bit 7 set: not a response byte yet
constexpr uint32_t CMD8_PATTERN = 0x1AA;  // 2.7-3.6 V supply and the check pattern 0xAA
constexpr uint32_t ACMD41_HCS = 1u << 30; // host supports high-capacity cards
constexpr uint8_t OCR_CCS = 0x40;         // OCR bit 30 in the first byte: block addressing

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

// Repeats `code` with argument `argument` until the card leaves the idle state or the
// initialisation window closes. 1 when the card became ready in time.
int wait_until_ready_state(uint8_t code, uint32_t argument) {
    while (timer_running(TIMER_OPERATION) && card_command(code, argument) != 0x00) {
    }
    return timer_running(TIMER_OPERATION);
}

// The type of an SD version 2 card, whose R7 follows CMD8's response; 0 when it fails.
CardTypeFlags init_sd_version_2() {
    uint8_t r7[4];
    for (uint8_t& byte : r7) {
        byte = bridge_exchange();
    }
    if (r7[2] != 0x01 || r7[3] != 0xAA) {
        return 0; // the card refuses our voltage or garbled the pattern
    }
    if (!wait_until_ready_state(ACMD41, ACMD41_HCS)) {
        return 0;
    }
    if (card_command(CMD58, 0) != 0x00) {
        return 0;
    }
    uint8_t ocr[OCR_SIZE];
    for (uint8_t& byte : ocr) {
        byte = bridge_exchange();
    }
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

uint8_t card_wait_ready() {
    timer_start(TIMER_READY, READY_WAIT_MS);
    bridge_exchange(); // the byte clocked while the card notices chip select says nothing
    uint8_t byte;
    do {
        byte = bridge_exchange();
    } while (byte != 0xFF && timer_running(TIMER_READY));
    return byte;
}

void card_deselect() {
    bridge_control(CTRL_DESELECTED);
    bridge_exchange(); // eight clocks with chip select high release the data line
}

uint8_t card_command(uint8_t code, uint32_t argument) {
    if (code & APP_COMMAND) {
        code &= uint8_t(~APP_COMMAND);
        uint8_t response = card_command(CMD55, 0);
        if (response > R1_IDLE) {
            return response;
        }
    }
    // Every command starts with a fresh falling edge of chip select.
    bridge_control(CTRL_DESELECTED);
    bridge_control(CTRL_SELECTED);
    if (card_wait_ready() != 0xFF) {
        return 0xFF;
    }
    bridge_send(code);
    bridge_send(uint8_t(argument >> 24));
    bridge_send(uint8_t(argument >> 16));
    bridge_send(uint8_t(argument >> 8));
    bridge_send(uint8_t(argument));
    bridge_send(frame_trailer(code));
    if (code == CMD12) {
        bridge_exchange(); // the stuff byte the card sends while it stops the transfer
    }
    uint8_t response = 0xFF;
    for (uint32_t poll = 0; poll < RESPONSE_POLLS; ++poll) {
        response = bridge_exchange();
        if (!(response & R1_NO_RESPONSE)) {
            break;
        }
    }
    return response;
}

DiskStatus card_status(uint8_t drive) {
    return drive != 0 ? ST_NOT_INITIALISED : drive_status;
}

DiskStatus card_init(uint8_t drive) {
    if (drive != 0) {
        return ST_NOT_INITIALISED;
    }
    for (uint32_t i = 0; i < POWER_UP_CLOCKS; ++i) {
        bridge_exchange();
    }
    CardTypeFlags type = 0;
    if (card_command(CMD0, 0) == R1_IDLE) {
        timer_start(TIMER_OPERATION, INIT_WINDOW_MS);
        if (card_command(CMD8, CMD8_PATTERN) == R1_IDLE) {
            type = init_sd_version_2();
        } else {
            type = init_sd_version_1_or_mmc();
        }
    }
    card_type = type;
    card_deselect();
    if (type != 0) {
        drive_status &= DiskStatus(~ST_NOT_INITIALISED);
    } else {
        drive_status |= ST_NOT_INITIALISED;
    }
    return drive_status;
}
