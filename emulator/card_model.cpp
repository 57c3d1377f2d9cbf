#include "emulator/card_model.h"

#include <cstdio>
#include <utility>

namespace {

// R1 response bits.
constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t R1_CRC_ERROR = 0x08;
constexpr uint8_t R1_ADDRESS_ERROR = 0x20;   // address not aligned to the block length
constexpr uint8_t R1_PARAMETER_ERROR = 0x40; // argument out of range

constexpr uint8_t TOKEN_START = 0xFE;       // single-block read/write and every read block
constexpr uint8_t TOKEN_MULTI_WRITE = 0xFC; // each block of a CMD25
constexpr uint8_t TOKEN_STOP = 0xFD;        // ends a CMD25
constexpr uint8_t ERROR_TOKEN_ECC = 0x04;   // data error token: card ECC failed
constexpr uint8_t ERROR_TOKEN_RANGE = 0x08; // data error token: out of range

constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint8_t DATA_WRITE_ERROR = 0x0D;

constexpr uint32_t POWER_UP_CLOCKS = 74;
constexpr uint16_t NO_RESPONSE = 0x100; // clocks the card needs after power-up before CMD0

bool is_sd(const Card& card) {
    return card.config.kind != CardKind::MMC;
}

bool byte_addressed(const Card& card) {
    return card.config.kind != CardKind::SD_HC;
}

void note(Card& card, const std::string& text) {
    card.notes.push_back(text);
}

std::string hex8(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

std::string command_name(bool app, uint32_t index) {
    return (app ? "ACMD" : "CMD") + std::to_string(index);
}

// Queues a response after the card's NCR delay.
void respond(Card& card, std::initializer_list<uint8_t> bytes) {
    for (uint32_t i = 0; i < card.config.timing.response_delay; ++i) {
        card.response.push_back(0xFF);
    }
    for (uint8_t b : bytes) {
        card.response.push_back(b);
    }
    card.last_r1 = *bytes.begin();
}

uint8_t r1(const Card& card) {
    return card.idle ? R1_IDLE : 0x00;
}

void start_busy(Card& card, uint32_t ms) {
    card.busy = true;
    card.busy_bytes = card.config.timing.busy_bytes;
    card.busy_until_us = card.now_us + static_cast<uint64_t>(ms) * 1000;
}

void start_gap(Card& card, uint32_t ms) {
    card.gap_bytes = card.config.timing.access_bytes;
    card.gap_until_us = card.now_us + static_cast<uint64_t>(ms) * 1000;
}

void queue_block(Card& card, const uint8_t* data, uint32_t length, bool sector) {
    card.block.push_back(TOKEN_START);
    for (uint32_t i = 0; i < length; ++i) {
        card.block.push_back(data[i]);
    }
    uint16_t crc = crc16(data, length);
    card.block.push_back(static_cast<uint8_t>(crc >> 8));
    card.block.push_back(static_cast<uint8_t>(crc));
    card.block_left = sector ? length + 3 : 0;
}

void abort_transfer(Card& card) {
    card.transfer = Transfer::NONE;
    card.block.clear();
    card.block_left = 0;
    card.write_in_block = false;
    card.write_count = 0;
}

// The sector a read or write command names, or an R1 error when the card refuses the address.
uint8_t check_address(const Card& card, uint32_t argument, uint32_t& sector) {
    if (byte_addressed(card)) {
        if (argument % 512 != 0) {
            return R1_ADDRESS_ERROR;
        }
        sector = argument / 512;
    } else {
        sector = argument;
    }
    return sector < card.regs.sector_count ? 0 : R1_PARAMETER_ERROR;
}

// Produces the next block of a sector read: its token and data, an error token, or nothing.
void produce_sector_block(Card& card) {
    uint32_t sector = card.next_sector;
    bool multi = card.transfer == Transfer::READ_MULTI;
    card.transfer = multi ? Transfer::READ_MULTI : Transfer::NONE;
    if (sector >= card.regs.sector_count) {
        card.block.push_back(ERROR_TOKEN_RANGE);
        card.transfer = Transfer::READ_HALTED;
        return;
    }
    if (card.config.faults.no_token.count(sector) != 0) {
        if (multi) {
            card.transfer = Transfer::READ_HALTED;
        }
        return;
    }
    std::array<uint8_t, 512> data = {};
    if (card.config.faults.read_error.count(sector) != 0 ||
        !image_read(*card.image, sector, data.data())) {
        if (card.config.faults.read_error.count(sector) == 0) {
            note(card, "cannot read sector " + std::to_string(sector) + " of the image");
        }
        card.block.push_back(ERROR_TOKEN_ECC);
        card.transfer = multi ? Transfer::READ_HALTED : Transfer::NONE;
        return;
    }
    queue_block(card, data.data(), 512, true);
    card.next_sector = sector + 1;
}

// The byte the card drives on this clock, before it looks at the byte coming in.
uint8_t next_output(Card& card) {
    if (!card.response.empty()) {
        uint8_t b = card.response.front();
        card.response.pop_front();
        return b;
    }
    if (card.vanish_after_response) {
        card.vanished = true;
        return 0xFF;
    }
    if (card.busy) {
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
        if (card.transfer == Transfer::READ_REGISTER) {
            queue_block(card, card.register_block.data(),
                        static_cast<uint32_t>(card.register_block.size()), false);
            card.transfer = Transfer::NONE;
        } else {
            produce_sector_block(card);
        }
        if (card.block.empty()) {
            return 0xFF;
        }
    }
    uint8_t b = card.block.front();
    card.block.pop_front();
    if (card.block_left > 0 && --card.block_left == 0) {
        ++card.sectors_read;
        if (card.transfer == Transfer::READ_MULTI) {
            start_gap(card, card.config.timing.access_ms);
        }
    }
    return b;
}

// ACMD41 or CMD1: one initialisation attempt; the card leaves idle after enough of them.
void init_attempt(Card& card, bool accepted) {
    if (!card.idle || card.config.faults.init_never || !accepted) {
        return;
    }
    if (!card.init_started) {
        card.init_started = true;
        card.init_count = 0;
        card.init_start_us = card.now_us;
    }
    ++card.init_count;
    uint64_t elapsed = card.now_us - card.init_start_us;
    if (card.init_count >= card.config.timing.init_attempts &&
        elapsed >= static_cast<uint64_t>(card.config.timing.init_ms) * 1000) {
        card.idle = false;
    }
}

void reset_to_idle(Card& card) {
    abort_transfer(card);
    card.busy = false;
    card.idle = true;
    card.app_command = false;
    card.cmd8_accepted = false;
    card.init_started = false;
    card.init_count = 0;
    card.hcs_noted = false;
}

uint32_t current_ocr(const Card& card) {
    uint32_t ocr = card.regs.ocr;
    if (card.idle) {
        ocr &= 0x7FFFFFFFu; // bit 31: power-up not finished yet
        if (!card.config.ocr_given) {
            ocr &= ~0x40000000u; // the capacity bit is valid only once powered up
        }
    }
    return ocr;
}

void start_register_read(Card& card, const uint8_t* data, size_t length) {
    card.register_block.assign(data, data + length);
    card.transfer = Transfer::READ_REGISTER;
    start_gap(card, 0);
}

// Carries out a complete command frame.
void execute(Card& card) {
    const std::array<uint8_t, 6>& f = card.frame;
    uint32_t index = f[0] & 0x3Fu;
    uint32_t argument = (static_cast<uint32_t>(f[1]) << 24) | (static_cast<uint32_t>(f[2]) << 16) |
                        (static_cast<uint32_t>(f[3]) << 8) | f[4];
    bool app = card.app_command;
    card.app_command = false;

    const CardFaults& faults = card.config.faults;
    if (faults.vanish_after_commands >= 0 &&
        card.commands_seen >= static_cast<uint64_t>(faults.vanish_after_commands)) {
        card.vanished = true;
        return;
    }
    ++card.commands_seen;
    std::string name = command_name(app, index);
    ++card.command_counts[name];

    bool crc_checked = !app && (index == 0 || index == 8); // other CRCs are off in SPI mode
    bool crc_ok = !crc_checked || crc7(f.data(), 5) == (f[5] >> 1);

    if (!card.spi_mode) {
        if (app || index != 0) {
            return; // native mode answers on the command line, not on the SPI data line
        }
        if (card.powerup_clocks < POWER_UP_CLOCKS) {
            note(card, "CMD0 after only " + std::to_string(card.powerup_clocks) +
                           " clocks since power-up (the card needs 74): ignored");
            return;
        }
        card.spi_mode = true; // CMD0 seen with chip select active
    }
    if (!crc_ok) {
        note(card, name + " with a wrong CRC byte " + hex8(f[5]));
        respond(card, {static_cast<uint8_t>(r1(card) | R1_CRC_ERROR)});
        return;
    }
    if (faults.reject_cmd.count(index) != 0) {
        respond(card, {static_cast<uint8_t>(r1(card) | R1_ILLEGAL)});
        return;
    }

    bool reading = card.transfer == Transfer::READ_MULTI || card.transfer == Transfer::READ_HALTED;
    if (!app && index == 12) {
        if (!reading) {
            respond(card, {static_cast<uint8_t>(r1(card) | R1_ILLEGAL)});
            return;
        }
        // The card still drives one byte of the interrupted block (the stuff byte).
        uint8_t stuff = card.block.empty() ? 0xFF : card.block.front();
        abort_transfer(card);
        card.response.push_back(stuff);
        respond(card, {0x00});
        start_busy(card, 0);
        return;
    }
    if (reading) {
        note(card, name + " during a multi-block read, which only CMD12 ends");
        abort_transfer(card);
        respond(card, {static_cast<uint8_t>(r1(card) | R1_ILLEGAL)});
        return;
    }
    if (!card.block.empty() || card.transfer != Transfer::NONE) {
        note(card, name + " interrupts a data transfer");
        abort_transfer(card);
    }

    uint8_t illegal = static_cast<uint8_t>(r1(card) | R1_ILLEGAL);
    bool ready = !card.idle;
    uint32_t sector = 0;
    uint8_t error = 0;
    switch (app ? index + 64 : index) {
    case 0:
        reset_to_idle(card);
        respond(card, {R1_IDLE});
        return;
    case 1:
        if (is_sd(card)) {
            break;
        }
        init_attempt(card, true);
        respond(card, {r1(card)});
        return;
    case 8:
        if (card.config.kind != CardKind::SD_SC && card.config.kind != CardKind::SD_HC) {
            break;
        }
        if (((argument >> 8) & 0x0F) != 0x01) {
            note(card, "CMD8 offers a voltage range the card does not support: no response");
            return;
        }
        card.cmd8_accepted = true;
        // R7: command version 0, voltage accepted 2.7-3.6 V, the check pattern echoed.
        respond(card, {r1(card), 0x00, 0x00, 0x01, static_cast<uint8_t>(argument)});
        return;
    case 9:
    case 10:
        if (!ready) {
            break;
        }
        respond(card, {0x00});
        if (index == 9) {
            start_register_read(card, card.regs.csd.data(), card.regs.csd.size());
        } else {
            start_register_read(card, card.regs.cid.data(), card.regs.cid.size());
        }
        return;
    case 16:
        if (!ready) {
            break;
        }
        if (byte_addressed(card) && argument != 512) {
            note(card, "CMD16 with a block length of " + std::to_string(argument) +
                           ": this card transfers 512-byte blocks only");
            respond(card, {R1_PARAMETER_ERROR});
            return;
        }
        respond(card, {0x00}); // a block-addressed card always transfers 512 bytes
        return;
    case 17:
    case 18:
    case 24:
    case 25:
        if (!ready) {
            break;
        }
        error = check_address(card, argument, sector);
        if (error != 0) {
            note(card, name + " refused the address " + std::to_string(argument));
            respond(card, {error});
            return;
        }
        respond(card, {0x00});
        card.next_sector = sector;
        if (index == 17 || index == 18) {
            card.transfer = index == 17 ? Transfer::READ_SINGLE : Transfer::READ_MULTI;
            start_gap(card, card.config.timing.access_ms);
        } else {
            card.transfer = index == 24 ? Transfer::WRITE_SINGLE : Transfer::WRITE_MULTI;
            card.write_in_block = false;
        }
        return;
    case 55:
        if (!is_sd(card)) {
            break;
        }
        card.app_command = true;
        respond(card, {r1(card)});
        return;
    case 58: {
        uint32_t ocr = current_ocr(card);
        respond(card, {r1(card), static_cast<uint8_t>(ocr >> 24), static_cast<uint8_t>(ocr >> 16),
                       static_cast<uint8_t>(ocr >> 8), static_cast<uint8_t>(ocr)});
        return;
    }
    case 64 + 13:
        if (!ready) {
            break;
        }
        respond(card, {0x00, 0x00}); // R2: R1 and the second status byte
        start_register_read(card, card.regs.sd_status.data(), card.regs.sd_status.size());
        return;
    case 64 + 23:
        if (!ready) {
            break;
        }
        card.pre_erase_count = argument & 0x7FFFFFu;
        respond(card, {0x00});
        return;
    case 64 + 41: {
        bool hcs = (argument & 0x40000000u) != 0;
        bool accepted = true;
        if (card.config.kind == CardKind::SD_HC && !(hcs && card.cmd8_accepted)) {
            accepted = false;
            if (card.idle && !card.hcs_noted) {
                card.hcs_noted = true;
                note(card,
                     "ACMD41 without CMD8 and the host-capacity bit: an sdhc card stays idle");
            }
        }
        init_attempt(card, accepted);
        respond(card, {r1(card)});
        return;
    }
    default:
        break;
    }
    respond(card, {illegal});
}

// Finishes a written block: stores it unless the card refuses it, then answers and goes busy.
void finish_write_block(Card& card) {
    uint32_t sector = card.next_sector;
    bool accepted =
        sector < card.regs.sector_count && card.config.faults.write_refuse.count(sector) == 0;
    if (accepted && !image_write(*card.image, sector, card.write_buffer.data())) {
        note(card, "cannot write sector " + std::to_string(sector) + " of the image");
        accepted = false;
    }
    card.write_in_block = false;
    card.write_count = 0;
    card.response.push_back(accepted ? DATA_ACCEPTED : DATA_WRITE_ERROR);
    start_busy(card, card.config.faults.busy_ms);
    if (card.transfer == Transfer::WRITE_SINGLE) {
        card.transfer = Transfer::NONE;
    } else {
        card.next_sector = sector + 1;
    }
    if (accepted) {
        ++card.sectors_written;
        int64_t limit = card.config.faults.vanish_after_writes;
        if (limit >= 0 && card.sectors_written >= static_cast<uint64_t>(limit)) {
            card.vanish_after_response = true; // power cut right after this block's response
        }
    }
}

// A byte while a write waits for its token or receives its block.
void take_write_byte(Card& card, uint8_t mosi) {
    if (card.write_in_block) {
        card.write_buffer[card.write_count++] = mosi;
        if (card.write_count == card.write_buffer.size()) {
            finish_write_block(card);
        }
        return;
    }
    if (mosi == 0xFF) {
        return;
    }
    bool multi = card.transfer == Transfer::WRITE_MULTI;
    if (mosi == (multi ? TOKEN_MULTI_WRITE : TOKEN_START)) {
        card.write_in_block = true;
        card.write_count = 0;
        return;
    }
    if (multi && mosi == TOKEN_STOP) {
        card.transfer = Transfer::NONE;
        card.response.push_back(0xFF); // busy starts one byte after the stop token
        start_busy(card, card.config.faults.busy_ms);
        return;
    }
    if ((mosi & 0xC0) == 0x40) {
        note(card, "a command frame while the write waits for a data token: write abandoned");
        abort_transfer(card);
        card.frame[0] = mosi;
        card.frame_length = 1;
        return;
    }
    note(card, "byte " + hex8(mosi) + " while the write waits for a data token: ignored");
}

// Notes the command just executed and its R1 (or that it got none).
void trace(Card& card, bool app) {
    const std::array<uint8_t, 6>& f = card.frame;
    uint32_t index = f[0] & 0x3Fu;
    char text[96];
    std::snprintf(text, sizeof text, "%s%u arg 0x%02X%02X%02X%02X -> %s", app ? "ACMD" : "CMD",
                  index, f[1], f[2], f[3], f[4],
                  card.last_r1 == NO_RESPONSE ? "no response" : hex8(card.last_r1).c_str());
    note(card, text);
}

void take_input(Card& card, uint8_t mosi) {
    if (card.busy) {
        if (mosi != 0xFF) {
            note(card, "byte " + hex8(mosi) + " sent while the card is busy: ignored");
        }
        return;
    }
    if (card.frame_length > 0) {
        card.frame[card.frame_length++] = mosi;
        if (card.frame_length == card.frame.size()) {
            card.frame_length = 0;
            card.last_r1 = NO_RESPONSE;
            bool app = card.app_command;
            execute(card);
            if (card.config.trace) {
                trace(card, app);
            }
        }
        return;
    }
    if (card.transfer == Transfer::WRITE_SINGLE || card.transfer == Transfer::WRITE_MULTI) {
        take_write_byte(card, mosi);
        return;
    }
    if ((mosi & 0xC0) == 0x40) { // start bit 0, transmission bit 1
        card.frame[0] = mosi;
        card.frame_length = 1;
        return;
    }
    if (mosi != 0xFF && card.spi_mode) {
        note(card, "stray byte " + hex8(mosi) + " outside a command frame: ignored");
    }
}

} // namespace

void card_power_on(Card& card, const CardConfig& config, const CardRegisters& regs, Image* image) {
    Card fresh;
    fresh.config = config;
    fresh.regs = regs;
    fresh.image = image;
    if (fresh.config.timing.response_delay < 1) {
        fresh.config.timing.response_delay = 1;
    }
    std::swap(card, fresh);
}

void card_set_selected(Card& card, bool selected) {
    if (card.selected && !selected) {
        card.response.clear();
        if (card.frame_length > 0) {
            note(card, "chip select released in the middle of a command frame");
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
        if (card.powerup_clocks < POWER_UP_CLOCKS) {
            card.powerup_clocks += 8;
        }
        if (card.busy && card.busy_bytes > 0) {
            --card.busy_bytes; // programming goes on while deselected
        }
        return 0xFF; // the data line floats high
    }
    uint8_t miso = next_output(card);
    if (!card.vanished) {
        take_input(card, mosi);
    }
    return card.vanished ? 0xFF : miso;
}
