// Register and status commands: the card sends what registers.cpp derives.
#include "card_internal.h"

namespace {

// R2: R1, then the status byte, whose error bits are cleared once reported.
void respond_r2(Card& card) {
    card_respond(card, {card_r1(card), card.status});
    card.status = 0;
}

} // namespace

bool register_command(Card& card, const CardCommand& c) {
    bool sd = card_is_sd(card);
    if (c.app) {
        switch (c.index) {
        case 13:
            respond_r2(card);
            card_start_register_read(card, card.regs.sd_status.data(), card.regs.sd_status.size());
            return true;
        case 51:
            card_respond(card, {0x00});
            card_start_register_read(card, card.regs.scr.data(), card.regs.scr.size());
            return true;
        default:
            return false;
        }
    }
    switch (c.index) {
    case 6: {
        if (!sd) {
            return false; // not a command of this MMC version
        }
        std::array<uint8_t, 64> status = {};
        switch_function_status(card.config.kind != CardKind::SD_V1, c.argument, status);
        card_respond(card, {0x00});
        card_start_register_read(card, status.data(), status.size());
        return true;
    }
    case 9:
        card_respond(card, {0x00});
        card_start_register_read(card, card.regs.csd.data(), card.regs.csd.size());
        return true;
    case 10:
        card_respond(card, {0x00});
        card_start_register_read(card, card.regs.cid.data(), card.regs.cid.size());
        return true;
    case 13:
        respond_r2(card);
        return true;
    default:
        return false;
    }
}
