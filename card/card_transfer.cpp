#include <cstring>

#include "card/bridge.h"
#include "card/card.h"
#include "card/card_protocol.h"
#include "card/card_state.h"
#include "card/timer.h"

namespace {

constexpr uint8_t DATA_RESPONSE_MASK = 0x1F;     // low five bits of the data response
constexpr uint8_t DATA_RESPONSE_ACCEPTED = 0x05; // 0 010 1: data accepted
constexpr uint32_t CRC_SIZE = 2;

// A block lands in the top of bridge_buffer: the read-back message that clocks it out is already
// sent when the reply arrives, and the CRC read-back's short message stays below it.
constexpr uint32_t BLOCK_LANDING = BRIDGE_BUFFER_SIZE - SECTOR_SIZE;

// Byte-addressed cards hold at most 4 GiB: a sector from here on has no 32-bit byte address.
constexpr uint32_t FIRST_SECTOR_WITHOUT_BYTE_ADDRESS = 0xFFFFFFFFu / SECTOR_SIZE + 1;

// The address a read or write command carries for `sector`; 0 when it has none on this card.
int card_address(uint32_t sector, uint32_t* address) {
    if (card_type & CARD_BLOCK_ADDR) {
        *address = sector;
        return 1;
    }
    if (sector >= FIRST_SECTOR_WITHOUT_BYTE_ADDRESS) {
        return 0; // the byte address would wrap onto the start of the card
    }
    *address = sector * SECTOR_SIZE;
    return 1;
}

// CRC16 of a data block (polynomial x^16 + x^12 + x^5 + 1, starting at 0). The card sends it
// after every block, also while CRC checking of what the host sends is off.
uint16_t block_crc16(const uint8_t* data, uint32_t length) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// The checks every transfer makes before it touches the bus; DR_OK when it may go ahead.
DiskResult check_transfer(uint8_t drive, uint8_t count) {
    if (drive != 0 || count == 0) {
        return DR_BAD_PARAMETER;
    }
    if (drive_status & ST_NOT_INITIALISED) {
        return DR_NOT_READY;
    }
    return DR_OK;
}

} // namespace

int card_receive_data(uint8_t* buffer, uint32_t length) {
    return card_receive_data_head(buffer, length, length);
}

int card_receive_data_head(uint8_t* buffer, uint32_t length, uint32_t block_length) {
    if (length > SECTOR_SIZE) {
        return 0; // the landing area holds one sector
    }
    timer_start(TIMER_OPERATION, TOKEN_WAIT_MS);
    uint8_t token;
    do {
        token = bridge_exchange();
    } while (token == 0xFF && timer_running(TIMER_OPERATION));
    if (token != TOKEN_DATA_START) {
        return 0; // no token in time, or an error token
    }
    uint8_t* landing = bridge_buffer + BLOCK_LANDING;
    uint32_t arrived = bridge_receive_block(landing, length);
    uint8_t crc[CRC_SIZE];
    uint32_t crc_arrived = bridge_receive_block(crc, CRC_SIZE);
    // Each read-back reply carries one framing byte before and one after the data.
    if (arrived != length + 2 || crc_arrived != CRC_SIZE + 2) {
        return 0;
    }
    // A block garbled on the way must never reach the module: written back, a damaged FAT or
    // directory sector would destroy what the operation never meant to touch. Only a whole block
    // is followed by its CRC.
    if (length == block_length && block_crc16(landing, length) != (crc[0] << 8 | crc[1])) {
        return 0;
    }
    std::memcpy(buffer, landing, length);
    return 1;
}

int card_transmit_data(const uint8_t* data, uint8_t token) {
    if (card_wait_ready() != 0xFF) {
        return 0; // still programming the previous block
    }
    bridge_send(token);
    if (token == TOKEN_STOP) {
        return 1; // the programming it starts is waited out by the next ready-wait
    }
    static const uint8_t crc_placeholder[CRC_SIZE] = {0xFF, 0xFF}; // CRC is off in SPI mode
    bridge_send_block(data, SECTOR_SIZE);
    bridge_send_block(crc_placeholder, CRC_SIZE);
    uint8_t response = bridge_exchange();
    return (response & DATA_RESPONSE_MASK) == DATA_RESPONSE_ACCEPTED ? 1 : 0;
}

DiskResult card_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint8_t count) {
    DiskResult result = check_transfer(drive, count);
    if (result != DR_OK) {
        return result;
    }
    uint32_t address;
    if (!card_address(sector, &address)) {
        return DR_BAD_PARAMETER;
    }
    uint8_t received = 0;
    if (count == 1) {
        if (card_command(CMD17, address) == 0x00 && card_receive_data(buffer, SECTOR_SIZE)) {
            received = 1;
        }
    } else if (card_command(CMD18, address) == 0x00) {
        while (received < count &&
               card_receive_data(buffer + uint32_t(received) * SECTOR_SIZE, SECTOR_SIZE)) {
            ++received;
        }
        card_command(CMD12, 0); // ends the transfer whether or not every block came
    }
    card_deselect();
    return received == count ? DR_OK : DR_ERROR;
}

DiskResult card_write(uint8_t drive, const uint8_t* data, uint32_t sector, uint8_t count) {
    DiskResult result = check_transfer(drive, count);
    if (result != DR_OK) {
        return result;
    }
    if (drive_status & ST_WRITE_PROTECTED) {
        return DR_WRITE_PROTECTED;
    }
    uint32_t address;
    if (!card_address(sector, &address)) {
        return DR_BAD_PARAMETER;
    }
    bool done = false;
    if (count == 1) {
        done = card_command(CMD24, address) == 0x00 && card_transmit_data(data, TOKEN_DATA_START);
    } else {
        if (card_type & CARD_SD) {
            card_command(ACMD23, count); // lets the card pre-erase; a refusal costs only speed
        }
        if (card_command(CMD25, address) == 0x00) {
            uint8_t sent = 0;
            while (sent < count &&
                   card_transmit_data(data + uint32_t(sent) * SECTOR_SIZE, TOKEN_MULTI_WRITE)) {
                ++sent;
            }
            int stopped = card_transmit_data(nullptr, TOKEN_STOP);
            done = sent == count && stopped;
        }
    }
    card_deselect();
    return done ? DR_OK : DR_ERROR;
}
