// Data transfer: block length, read and write commands, the blocks a read sends, the bytes of a
// written block, and the count of well-written blocks.
#include "card_internal.h"

namespace {

constexpr uint8_t TOKEN_START = 0xFE;       // single-block read/write and every read block
constexpr uint8_t TOKEN_MULTI_WRITE = 0xFC; // each block of a CMD25
constexpr uint8_t TOKEN_STOP = 0xFD;        // ends a CMD25
constexpr uint8_t ERROR_TOKEN_ERROR = 0x01; // data error token: general error
constexpr uint8_t ERROR_TOKEN_ECC = 0x04;   // data error token: card ECC failed
constexpr uint8_t ERROR_TOKEN_RANGE = 0x08; // data error token: out of range

constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint8_t DATA_CRC_ERROR = 0x0B;
constexpr uint8_t DATA_WRITE_ERROR = 0x0D;

constexpr uint32_t SECTOR = 512;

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

// The image offset a read command names, or an R1 error when the card refuses it. Byte-addressed
// cards do not let a block cross a sector (READ_BLK_MISALIGN is 0 in their CSD).
uint8_t read_address(const Card& card, uint32_t argument, uint64_t& offset) {
    if (card_byte_addressed(card)) {
        if (argument % SECTOR + card.block_length > SECTOR) {
            return R1_ADDRESS_ERROR;
        }
        offset = argument;
    } else {
        offset = static_cast<uint64_t>(argument) * SECTOR;
    }
    return offset / SECTOR < card.regs.sector_count ? 0 : R1_PARAMETER_ERROR;
}

// The sector a write command names, or an R1 error. Writes are whole 512-byte blocks
// (WRITE_BL_PARTIAL is 0).
uint8_t write_address(const Card& card, uint32_t argument, uint32_t& sector) {
    if (card.block_length != SECTOR) {
        return R1_PARAMETER_ERROR;
    }
    if (card_byte_addressed(card)) {
        if (argument % SECTOR != 0) {
            return R1_ADDRESS_ERROR;
        }
        sector = argument / SECTOR;
    } else {
        sector = argument;
    }
    return sector < card.regs.sector_count ? 0 : R1_PARAMETER_ERROR;
}

// CMD16. Block-addressed cards and the MMC transfer 512-byte blocks only; byte-addressed SD cards
// read partial blocks of 1 to 512 bytes (READ_BL_PARTIAL is 1 in their CSD).
void set_block_length(Card& card, uint32_t length) {
    bool partial = card_is_sd(card) && card_byte_addressed(card);
    bool valid = partial ? length >= 1 && length <= SECTOR : length == SECTOR;
    if (!valid) {
        card_note(card, "block-length",
                  "CMD16 with a block length of " + std::to_string(length) + ": this card takes " +
                      (partial ? "1 to 512" : "512 only"));
        card_respond(card, {R1_PARAMETER_ERROR});
        return;
    }
    card.block_length = length;
    card_respond(card, {0x00});
}

// After an error token a single-block read is over; a multi-block read waits for CMD12.
void halt_read(Card& card, bool multi) {
    card.transfer = multi ? Transfer::READ_HALTED : Transfer::NONE;
}

} // namespace

bool transfer_command(Card& card, const CardCommand& c) {
    if (c.app) {
        switch (c.index) {
        case 22: { // the number of well-written blocks, as a 4-byte data block
            uint8_t count[4] = {static_cast<uint8_t>(card.well_written >> 24),
                                static_cast<uint8_t>(card.well_written >> 16),
                                static_cast<uint8_t>(card.well_written >> 8),
                                static_cast<uint8_t>(card.well_written)};
            card_respond(card, {0x00});
            card_start_register_read(card, count, sizeof count);
            return true;
        }
        case 23:
            card.pre_erase_count = c.argument & 0x7FFFFFu;
            card_respond(card, {0x00});
            return true;
        default:
            return false;
        }
    }
    uint8_t error = 0;
    switch (c.index) {
    case 16:
        set_block_length(card, c.argument);
        return true;
    case 17:
    case 18: {
        uint64_t offset = 0;
        error = read_address(card, c.argument, offset);
        if (error == 0) {
            card_respond(card, {0x00});
            card.read_offset = offset;
            card.transfer = c.index == 17 ? Transfer::READ_SINGLE : Transfer::READ_MULTI;
            card_start_gap(card, card.config.timing.access_ms);
            return true;
        }
        break;
    }
    case 24:
    case 25: {
        uint32_t sector = 0;
        error = write_address(card, c.argument, sector);
        if (error == 0) {
            card_respond(card, {0x00});
            card.next_sector = sector;
            card.well_written = 0;
            card.transfer = c.index == 24 ? Transfer::WRITE_SINGLE : Transfer::WRITE_MULTI;
            card.write_in_block = false;
            return true;
        }
        break;
    }
    default:
        return false;
    }
    card_note(card, "address", c.name + " refused the address " + std::to_string(c.argument));
    card_respond(card, {error});
    return true;
}

void transfer_stop(Card& card) {
    // The card still drives one byte of the interrupted block (the stuff byte).
    uint8_t stuff = card.block.empty() ? 0xFF : card.block.front();
    card_abort_transfer(card);
    card.response.push_back(stuff);
    card_respond(card, {0x00});
    card_start_busy(card, 0);
}

// The next block of a read: a register block, or the token and data of a read command, or an
// error token, or nothing (the no-token fault).
void transfer_produce_block(Card& card) {
    if (card.transfer == Transfer::READ_REGISTER) {
        queue_block(card, card.register_block.data(),
                    static_cast<uint32_t>(card.register_block.size()), false);
        card.transfer = Transfer::NONE;
        return;
    }
    bool multi = card.transfer == Transfer::READ_MULTI;
    card.transfer = multi ? Transfer::READ_MULTI : Transfer::NONE;
    uint32_t length = card_byte_addressed(card) ? card.block_length : SECTOR;
    uint64_t sector = card.read_offset / SECTOR;
    uint32_t within = static_cast<uint32_t>(card.read_offset % SECTOR);
    if (sector >= card.regs.sector_count) {
        card.block.push_back(ERROR_TOKEN_RANGE);
        card.status |= STATUS_OUT_OF_RANGE;
        card.transfer = Transfer::READ_HALTED;
        return;
    }
    if (within + length > SECTOR) {
        card_note(card, "address", "a partial block of a multi-block read crosses a sector");
        card.block.push_back(ERROR_TOKEN_ERROR);
        card.status |= STATUS_ERROR;
        halt_read(card, multi);
        return;
    }
    uint32_t index = static_cast<uint32_t>(sector);
    if (card.config.faults.no_token.count(index) != 0) {
        if (multi) {
            card.transfer = Transfer::READ_HALTED;
        }
        return;
    }
    std::array<uint8_t, SECTOR> data = {};
    bool injected = card.config.faults.read_error.count(index) != 0;
    if (injected || !image_read(*card.image, sector, data.data())) {
        if (!injected) {
            card_note(card, "image",
                      "cannot read sector " + std::to_string(sector) + " of the image");
        }
        card.block.push_back(ERROR_TOKEN_ECC);
        card.status |= STATUS_ECC_FAILED;
        halt_read(card, multi);
        return;
    }
    queue_block(card, data.data() + within, length, true);
    card.read_offset += length;
}

namespace {

// Finishes a written block: checks its CRC when CRCs are on, stores it unless the card refuses
// it, then answers and goes busy.
void finish_write_block(Card& card) {
    uint32_t sector = card.next_sector;
    card.write_in_block = false;
    card.write_count = 0;
    if (card.transfer == Transfer::WRITE_SINGLE) {
        card.transfer = Transfer::NONE;
    } else {
        card.next_sector = sector + 1;
    }
    const std::array<uint8_t, 514>& w = card.write_buffer;
    uint16_t received = static_cast<uint16_t>((w[512] << 8) | w[513]);
    if (card.crc_on && crc16(w.data(), SECTOR) != received) {
        card_note(card, "crc",
                  "written block for sector " + std::to_string(sector) +
                      " with a wrong CRC16: refused");
        card.response.push_back(DATA_CRC_ERROR); // nothing to program: no busy time
        return;
    }
    bool accepted =
        sector < card.regs.sector_count && card.config.faults.write_refuse.count(sector) == 0;
    if (!accepted) {
        card.status |= STATUS_ERROR;
    } else if (!image_write(*card.image, sector, w.data())) {
        card_note(card, "image", "cannot write sector " + std::to_string(sector) + " of the image");
        card.status |= STATUS_CC_ERROR;
        accepted = false;
    }
    card.response.push_back(accepted ? DATA_ACCEPTED : DATA_WRITE_ERROR);
    card_start_busy(card, static_cast<uint64_t>(card.config.faults.busy_ms) * 1000);
    if (accepted) {
        ++card.sectors_written;
        ++card.well_written;
        int64_t limit = card.config.faults.vanish_after_writes;
        if (limit >= 0 && card.sectors_written >= static_cast<uint64_t>(limit)) {
            card.vanish_after_response = true; // power cut right after this block's response
        }
    }
}

} // namespace

void transfer_take_write_byte(Card& card, uint8_t mosi) {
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
        if (card.config.trace) {
            // A transfer may span many calls of the host: the trace says where it ended.
            card_note(card, "trace",
                      "stop token after " + std::to_string(card.well_written) + " blocks");
        }
        card.transfer = Transfer::NONE;
        card.response.push_back(0xFF); // busy starts one byte after the stop token
        card_start_busy(card, static_cast<uint64_t>(card.config.faults.busy_ms) * 1000);
        return;
    }
    if ((mosi & 0xC0) == 0x40) {
        card_note(card, "transfer",
                  "a command frame while the write waits for a data token: write abandoned");
        card_abort_transfer(card);
        card.frame[0] = mosi;
        card.frame_length = 1;
        return;
    }
    card_note(card, "transfer",
              "byte " + card_hex8(mosi) + " while the write waits for a data token: ignored");
}
