// Erase: the selection of its first and last unit, then CMD38, which zeroes them in the image
// (the SCR says DATA_STAT_AFTER_ERASE 0) and keeps the card busy for a while.
#include <algorithm>

#include "card_internal.h"

namespace {

constexpr uint32_t SD_ERASE_START = 32; // ERASE_WR_BLK_START
constexpr uint32_t SD_ERASE_END = 33;
constexpr uint32_t MMC_ERASE_START = 35; // ERASE_GROUP_START
constexpr uint32_t MMC_ERASE_END = 36;
constexpr uint32_t ERASE = 38;

// Erase time: 1 ms plus 1 us per sector, at most 250 ms (below the usual 500 ms ready-wait).
constexpr uint64_t ERASE_BASE_US = 1000;
constexpr uint64_t ERASE_MAX_US = 250000;

// An SD card erases whole write blocks (ERASE_BLK_EN is 1); an MMC erases whole erase groups,
// (ERASE_GRP_SIZE + 1) x (ERASE_GRP_MULT + 1) write blocks of its CSD.
uint32_t unit_sectors(const Card& card) {
    if (card_is_sd(card)) {
        return 1;
    }
    const uint8_t* csd = card.regs.csd.data();
    uint64_t size = register_field(csd, 16, 46, 42) + 1;
    uint64_t mult = register_field(csd, 16, 41, 37) + 1;
    uint64_t write_bl_len = register_field(csd, 16, 25, 22);
    uint64_t block_sectors = write_bl_len > 9 ? 1ull << (write_bl_len - 9) : 1;
    return static_cast<uint32_t>(std::max<uint64_t>(1, size * mult * block_sectors));
}

void respond_error(Card& card, uint8_t r1, const std::string& text) {
    card_note(card, "erase", text);
    card_respond(card, {r1});
}

// CMD38 after a complete selection: the whole units from the first to the last selected one.
void erase_selection(Card& card) {
    card.erase_start_set = false;
    card.erase_end_set = false;
    uint32_t unit = unit_sectors(card);
    uint64_t first = card.erase_start / unit * static_cast<uint64_t>(unit);
    uint64_t last = card.erase_end / unit * static_cast<uint64_t>(unit) + unit - 1;
    last = std::min<uint64_t>(last, card.regs.sector_count - 1ull);
    if (card.erase_end < card.erase_start) {
        card.status |= STATUS_ERASE_PARAM;
        respond_error(card, R1_PARAMETER_ERROR, "erase selection ends before it starts");
        return;
    }
    uint64_t count = last - first + 1;
    card_respond(card, {0x00});
    if (image_zero(*card.image, first, count)) {
        card.sectors_erased += count;
    } else {
        card_note(card, "image",
                  "cannot erase sectors " + std::to_string(first) + " to " + std::to_string(last) +
                      " of the image");
        card.status |= STATUS_CC_ERROR;
    }
    card_start_busy(card, std::min(ERASE_BASE_US + count, ERASE_MAX_US));
}

} // namespace

bool erase_is_sequence_command(const Card& card, const CardCommand& c) {
    if (c.app) {
        return false;
    }
    bool sd = card_is_sd(card);
    return c.index == ERASE || c.index == (sd ? SD_ERASE_START : MMC_ERASE_START) ||
           c.index == (sd ? SD_ERASE_END : MMC_ERASE_END);
}

bool erase_command(Card& card, const CardCommand& c) {
    if (!erase_is_sequence_command(card, c)) {
        return false;
    }
    if (c.index == ERASE) {
        if (!card.erase_start_set || !card.erase_end_set) {
            card.erase_start_set = false;
            card.erase_end_set = false;
            respond_error(card, R1_ERASE_SEQUENCE, "CMD38 without a complete erase selection");
            return true;
        }
        erase_selection(card);
        return true;
    }
    bool start = c.index == SD_ERASE_START || c.index == MMC_ERASE_START;
    // A byte address on byte-addressed cards (the bits below a sector do not count), a block
    // address on SDHC.
    uint32_t sector = card_byte_addressed(card) ? c.argument / 512 : c.argument;
    if (sector >= card.regs.sector_count) {
        card.status |= STATUS_OUT_OF_RANGE;
        respond_error(card, R1_PARAMETER_ERROR,
                      c.name + " names an address past the end: " + std::to_string(c.argument));
        return true;
    }
    if (start) {
        card.erase_start = sector;
        card.erase_start_set = true;
        card.erase_end_set = false;
    } else {
        if (!card.erase_start_set) {
            respond_error(card, R1_ERASE_SEQUENCE, c.name + " before the erase start");
            return true;
        }
        card.erase_end = sector;
        card.erase_end_set = true;
    }
    card_respond(card, {0x00});
    return true;
}
