// Command decoding: native mode and the entry into SPI mode, application commands, CRC checks,
// the states a command is valid in, and the initialisation commands. Register, data and erase
// commands have files of their own.
#include "card_internal.h"

namespace {

constexpr uint32_t POWER_UP_CLOCKS = 74; // clocks the card needs after power-up before CMD0
constexpr uint32_t ARG_HCS = 0x40000000; // ACMD41/CMD1: the host supports high capacity

// Indices the SD standard gives an application command. After CMD55 any other index runs as the
// regular command. Those not served are refused as illegal: ACMD6 is SD mode only; 18, 25, 26, 38
// and 43 to 49 belong to the security extension.
bool has_app_command(uint32_t index) {
    switch (index) {
    case 6:
    case 13:
    case 18:
    case 22:
    case 23:
    case 25:
    case 26:
    case 38:
    case 41:
    case 42:
    case 51:
        return true;
    default:
        return index >= 43 && index <= 49;
    }
}

// In the idle state a card takes only the commands of its initialisation.
bool valid_while_idle(const CardCommand& c) {
    if (c.app) {
        return c.index == 41;
    }
    switch (c.index) {
    case 0:
    case 1:
    case 8:
    case 55:
    case 58:
    case 59:
        return true;
    default:
        return false;
    }
}

// Index and argument of the frame; a CMD55 just before makes it an application command.
CardCommand decode(Card& card) {
    const std::array<uint8_t, 6>& f = card.frame;
    CardCommand c;
    c.index = f[0] & 0x3Fu;
    c.argument = (static_cast<uint32_t>(f[1]) << 24) | (static_cast<uint32_t>(f[2]) << 16) |
                 (static_cast<uint32_t>(f[3]) << 8) | f[4];
    c.app = card.app_command && has_app_command(c.index);
    card.app_command = false;
    c.name = (c.app ? "ACMD" : "CMD") + std::to_string(c.index);
    return c;
}

bool crc_ok(const Card& card) {
    return crc7(card.frame.data(), 5) == (card.frame[5] >> 1); // the end bit is not checked
}

// ACMD41 or CMD1: one initialisation attempt; the card leaves idle after enough of them. Only the
// first attempt since CMD0 decides whether the host's capacity support suits the card.
void init_attempt(Card& card, bool hcs) {
    if (!card.idle) {
        return;
    }
    if (!card.init_started) {
        card.init_started = true;
        card.init_count = 0;
        card.init_start_us = card.now_us;
        card.init_refused = card.config.kind == CardKind::SD_HC && !(hcs && card.cmd8_accepted);
        if (card.init_refused) {
            card_note(card, "init",
                      "first ACMD41 without CMD8 and the host-capacity bit: an sdhc card stays "
                      "idle until CMD0");
        }
    }
    if (card.config.faults.init_never || card.init_refused) {
        return;
    }
    ++card.init_count;
    uint64_t elapsed = card.now_us - card.init_start_us;
    if (card.init_count >= card.config.timing.init_attempts &&
        elapsed >= static_cast<uint64_t>(card.config.timing.init_ms) * 1000) {
        card.idle = false;
    }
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

// Initialisation and card settings: CMD0, CMD1, CMD8, CMD55, CMD58, CMD59, ACMD41 and ACMD42.
bool init_command(Card& card, const CardCommand& c) {
    bool sd = card_is_sd(card);
    bool v2 = card.config.kind == CardKind::SD_SC || card.config.kind == CardKind::SD_HC;
    if (c.app && c.index == 41) {
        init_attempt(card, (c.argument & ARG_HCS) != 0);
        card_respond(card, {card_r1(card)});
        return true;
    }
    if (c.app && c.index == 42) {
        card.card_detect_pullup = (c.argument & 1u) != 0;
        card_respond(card, {0x00});
        return true;
    }
    if (c.app) {
        return false;
    }
    switch (c.index) {
    case 0:
        card_reset_to_idle(card);
        card_respond(card, {R1_IDLE});
        return true;
    case 1: // SD cards take CMD1 in SPI mode too, with the same HCS bit as ACMD41
        init_attempt(card, sd && (c.argument & ARG_HCS) != 0);
        card_respond(card, {card_r1(card)});
        return true;
    case 8: {
        if (!v2) {
            return false;
        }
        uint8_t voltage = 0x00;
        if (((c.argument >> 8) & 0x0F) == 0x01) {
            voltage = 0x01; // 2.7-3.6 V
            card.cmd8_accepted = true;
        } else {
            // In SPI mode the card still answers, with no voltage range accepted.
            card_note(card, "voltage", "CMD8 offers a voltage range the card does not support");
            card.cmd8_accepted = false;
        }
        // R7: command version 0, the voltage accepted, the check pattern echoed.
        card_respond(card, {card_r1(card), 0x00, 0x00, voltage, static_cast<uint8_t>(c.argument)});
        return true;
    }
    case 55:
        if (!sd) {
            return false; // the MMC's CCC has no application-specific class
        }
        card.app_command = true;
        card_respond(card, {card_r1(card)});
        return true;
    case 58: {
        uint32_t ocr = current_ocr(card);
        card_respond(card, {card_r1(card), static_cast<uint8_t>(ocr >> 24),
                            static_cast<uint8_t>(ocr >> 16), static_cast<uint8_t>(ocr >> 8),
                            static_cast<uint8_t>(ocr)});
        return true;
    }
    case 59:
        card.crc_on = (c.argument & 1u) != 0;
        card_respond(card, {card_r1(card)});
        return true;
    default:
        return false;
    }
}

// Before SPI mode the card listens for CMD0 with chip select active and a correct CRC only.
bool enter_spi_mode(Card& card, const CardCommand& c) {
    if (c.app || c.index != 0) {
        return false; // native mode answers on the command line, not on the SPI data line
    }
    if (card.powerup_clocks < POWER_UP_CLOCKS) {
        card_note(card, "power-up",
                  "CMD0 after only " + std::to_string(card.powerup_clocks) +
                      " clocks since power-up (the card needs 74): ignored");
        return false;
    }
    if (!crc_ok(card)) {
        card_note(card, "crc",
                  "CMD0 with a wrong CRC byte " + card_hex8(card.frame[5]) +
                      " before SPI mode: not answered, the card stays in native mode");
        return false;
    }
    card.spi_mode = true;
    return true;
}

} // namespace

void card_execute(Card& card) {
    CardCommand c = decode(card);
    card.last_name = c.name;

    const CardFaults& faults = card.config.faults;
    if (faults.vanish_after_commands >= 0 &&
        card.commands_seen >= static_cast<uint64_t>(faults.vanish_after_commands)) {
        card.vanished = true;
        return;
    }
    ++card.commands_seen;
    ++card.command_counts[c.name];

    if (!card.spi_mode && !enter_spi_mode(card, c)) {
        return;
    }
    // In SPI mode CRCs are off until CMD59, except that of CMD8.
    if ((card.crc_on || (!c.app && c.index == 8)) && !crc_ok(card)) {
        card_note(card, "crc", c.name + " with a wrong CRC byte " + card_hex8(card.frame[5]));
        card_respond(card, {static_cast<uint8_t>(card_r1(card) | R1_CRC_ERROR)});
        return;
    }
    if (faults.reject_cmd.count(c.index) != 0) {
        card_respond_illegal(card);
        return;
    }
    bool reset = !c.app && c.index == 0; // valid in every state
    if ((card.erase_start_set || card.erase_end_set) && !erase_is_sequence_command(card, c) &&
        !reset && !(!c.app && c.index == 13)) {
        card.erase_start_set = false;
        card.erase_end_set = false;
        card.r1_extra = R1_ERASE_RESET;
    }

    bool reading = card.transfer == Transfer::READ_MULTI || card.transfer == Transfer::READ_HALTED;
    if (!c.app && c.index == 12) {
        if (!reading) {
            card_respond_illegal(card);
            return;
        }
        transfer_stop(card);
        return;
    }
    if (reading && !reset) {
        card_note(card, "transfer", c.name + " during a multi-block read, which only CMD12 ends");
        card_abort_transfer(card);
        card_respond_illegal(card);
        return;
    }
    if (!card.block.empty() || card.transfer != Transfer::NONE) {
        if (!reset) {
            card_note(card, "transfer", c.name + " interrupts a data transfer");
        }
        card_abort_transfer(card);
    }
    if (card.idle && !valid_while_idle(c)) {
        card_respond_illegal(card);
        return;
    }
    if (init_command(card, c) || register_command(card, c) || transfer_command(card, c) ||
        erase_command(card, c)) {
        return;
    }
    card_respond_illegal(card);
}
