#include <cstring>

#include "card/bridge.h"
#include "card/card.h"
#include "card/card_protocol.h"
#include "card/card_state.h"
#include "card/card_stream.h"

namespace {

constexpr uint8_t CSD_VERSION_2 = 0x40; // CSD_STRUCTURE 01 in the top two bits of byte 0
constexpr uint32_t AU_SIZE_BASE = 16;   // AU_SIZE 1 is 16 KiB = 32 sectors: 16 << AU_SIZE
constexpr uint32_t AU_SIZE_BYTE = 10;   // the SD status byte whose high nibble is AU_SIZE
constexpr uint32_t CRC_BYTES = 2;

void store_u32(void* buffer, uint32_t value) {
    std::memcpy(buffer, &value, sizeof value);
}

static_assert(CSD_SIZE == CID_SIZE, "both registers arrive as one 16-byte block");

// A 16-byte register sent as a data block (CMD9: CSD, CMD10: CID); 1 on success.
// The block's read-backs go out behind the response's, as for a sector.
int read_register(uint8_t command, uint8_t* buffer) {
    const uint32_t follow[2] = {CSD_SIZE, CRC_BYTES + 1}; // and the byte that shows it idle
    if (card_command_then(command, 0, card_timing.gap_bytes + 1, follow, 2) != 0x00 ||
        !card_receive_data(buffer, CSD_SIZE, 1)) {
        return 0;
    }
    card_note_idle();
    return 1;
}

// ACMD13 up to the SD status block's start token; 1 when the card accepted it.
int start_sd_status() {
    const uint32_t follow[2] = {SD_STATUS_SIZE, CRC_BYTES};
    if (card_command_then(ACMD13, 0, 1 + card_timing.gap_bytes + 1, follow, 2) != 0x00) {
        return 0;
    }
    uint8_t second;
    stream_next(&second, 1); // the second byte of ACMD13's R2 response
    return 1;
}

// The erase block of a block-addressed SD card, from AU_SIZE in its SD status; 0 on failure.
uint32_t read_au_erase_block() {
    uint8_t status[SD_STATUS_SIZE];
    if (!start_sd_status() || !card_receive_data(status, SD_STATUS_SIZE, 0)) {
        return 0;
    }
    return sd_status_erase_block(status[AU_SIZE_BYTE]);
}

// Carries out one served control code; DR_BAD_PARAMETER for any other.
DiskResult control(DiskControlCode code, void* buffer) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint8_t csd[CSD_SIZE];
    switch (code) {
    case DC_SYNC:
        bridge_control(CTRL_SELECTED);
        return card_wait_ready() == 0xFF ? DR_OK : DR_ERROR;
    case DC_SECTOR_COUNT:
        if (!read_register(CMD9, csd)) {
            return DR_ERROR;
        }
        store_u32(buffer, csd_sector_count(csd));
        return DR_OK;
    case DC_SECTOR_SIZE: {
        uint16_t size = SECTOR_SIZE;
        std::memcpy(buffer, &size, sizeof size);
        return DR_OK;
    }
    case DC_ERASE_BLOCK:
        if (card_type & CARD_BLOCK_ADDR) {
            uint32_t block = read_au_erase_block();
            if (block == 0) {
                return DR_ERROR;
            }
            store_u32(buffer, block);
            return DR_OK;
        }
        if (!read_register(CMD9, csd)) {
            return DR_ERROR;
        }
        store_u32(buffer, csd_erase_block(csd, card_type));
        return DR_OK;
    case DC_CARD_TYPE:
        bytes[0] = card_type;
        return DR_OK;
    case DC_READ_CSD:
        return read_register(CMD9, bytes) ? DR_OK : DR_ERROR;
    case DC_READ_CID:
        return read_register(CMD10, bytes) ? DR_OK : DR_ERROR;
    case DC_READ_OCR: {
        // Rare and short: polled a byte at a time, then one byte more to see the card idle.
        if (card_command_polled(CMD58, 0) != 0x00) {
            return DR_ERROR;
        }
        uint8_t ocr[OCR_SIZE];
        for (uint32_t i = 0; i < OCR_SIZE; ++i) {
            ocr[i] = stream_exchange();
        }
        card_timing.idle_seen = stream_exchange() == 0xFF ? 1 : 0;
        if (!bridge_in_step()) {
            return DR_ERROR; // an OCR byte did not come
        }
        std::memcpy(bytes, ocr, OCR_SIZE);
        return DR_OK;
    }
    case DC_READ_SD_STATUS:
        return start_sd_status() && card_receive_data(bytes, SD_STATUS_SIZE, 0) ? DR_OK : DR_ERROR;
    default:
        return DR_BAD_PARAMETER;
    }
}

} // namespace

uint32_t csd_sector_count(const uint8_t* csd) {
    if ((csd[0] & 0xC0) == CSD_VERSION_2) {
        // C_SIZE is 22 bits, [69:48]; the card holds (C_SIZE + 1) × 512 KiB.
        uint64_t c_size = (uint64_t(csd[7] & 0x3F) << 16) | (uint64_t(csd[8]) << 8) | csd[9];
        uint64_t sectors = (c_size + 1) * 1024;
        return sectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sectors);
    }
    uint32_t read_bl_len = csd[5] & 0x0F;
    uint32_t c_size = (uint32_t(csd[6] & 0x03) << 10) | (uint32_t(csd[7]) << 2) | (csd[8] >> 6);
    uint32_t c_size_mult = (uint32_t(csd[9] & 0x03) << 1) | (csd[10] >> 7);
    // Bytes = (C_SIZE + 1) << (C_SIZE_MULT + 2) << READ_BL_LEN, in 512-byte sectors.
    int32_t shift = int32_t(read_bl_len + c_size_mult + 2) - 9;
    return shift >= 0 ? (c_size + 1) << shift : (c_size + 1) >> -shift;
}

uint32_t csd_erase_block(const uint8_t* csd, CardTypeFlags type) {
    if (type & CARD_SD) {
        uint32_t sector_size = (uint32_t(csd[10] & 0x3F) << 1) | (csd[11] >> 7);
        uint32_t write_bl_low = csd[13] >> 6; // low two bits of WRITE_BL_LEN: 1 is 512 bytes
        if (write_bl_low == 0) {
            return 1; // a write block below 512 bytes: no erase grouping to report
        }
        return (sector_size + 1) << (write_bl_low - 1);
    }
    uint32_t group_size = (csd[10] & 0x7C) >> 2;
    uint32_t group_mult = (uint32_t(csd[10] & 0x03) << 3) | (csd[11] >> 5);
    return (group_size + 1) * (group_mult + 1);
}

uint32_t sd_status_erase_block(uint8_t status_byte_10) {
    return AU_SIZE_BASE << (status_byte_10 >> 4);
}

DiskResult card_control(uint8_t drive, DiskControlCode code, void* buffer) {
    if (drive != 0) {
        return DR_BAD_PARAMETER;
    }
    if (drive_status & ST_NOT_INITIALISED) {
        return DR_NOT_READY;
    }
    // A query never goes out inside an open transfer, nor does a sync; a transfer that could
    // not be ended fails them (a sync then cannot vouch for anything).
    if (!card_transfer_end() || !stream_sync()) {
        return DR_ERROR;
    }
    DiskResult result = control(code, buffer);
    card_deselect();
    return result;
}
