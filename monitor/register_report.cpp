// The register part of ds: CSD, CID, OCR and SD status, dumped and decoded field by field.
#include <array>
#include <charconv>
#include <cstdio>

#include "card/card.h"
#include "monitor/console.h"
#include "monitor/monitor.h"

namespace {

// Holds a short text by value, so that whole tables of them can be built in constant expressions;
// the size includes the terminating NUL.
struct RegisterText {
    char text[8]; // the longest is "120kbps"
};

// The multipliers 1 to 8 of a TACC or TRAN_SPEED code, in tenths; code 0 is reserved.
constexpr uint8_t multiplier_tenths[16] = {0,  10, 12, 13, 15, 20, 25, 30,
                                           35, 40, 45, 50, 55, 60, 70, 80};

// Writes tenths × 10^scale / 10 in decimal ("1.2" for scale 0, "12" for 1, "120" for 2), no
// fraction when the value is whole, followed by `suffix`.
constexpr RegisterText decimal_text(uint32_t tenths, uint32_t scale, const char* suffix) {
    // Zero-filling supplies the terminator in advance, so digits, fraction and suffix together may
    // take at most 7 characters.
    RegisterText result{};
    uint32_t whole = tenths / 10;
    uint32_t fraction = tenths % 10;
    // From scale 1 on the factor cancels the division by 10, so the tenths are the whole value: 12
    // stays 12 for scale 1 and becomes 120 for scale 2. Callers pass scales 0 to 2 only.
    if (scale >= 1) {
        whole = tenths;
        fraction = 0;
    }
    if (scale >= 2) {
        whole *= 10;
    }
    char digits[8]{};
    uint32_t count = 0;
    // Digits come out lowest first, so they are collected here and copied in reverse below: 120 is
    // gathered as 0, 2, 1. The loop tests at its end so that a value of 0 still yields one digit.
    do {
        digits[count++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    uint32_t length = 0;
    while (count > 0) {
        result.text[length++] = digits[--count];
    }
    if (fraction != 0) {
        result.text[length++] = '.';
        result.text[length++] = static_cast<char>('0' + fraction);
    }
    for (const char* s = suffix; *s != '\0'; ++s) {
        result.text[length++] = *s;
    }
    return result;
}

// The text for reserved codes: a bare "0" without a unit.
constexpr RegisterText zero_text() {
    RegisterText result{};
    result.text[0] = '0';
    return result;
}

// TACC: multiplier code in bits 6 to 3, unit 1 ns × 10^u in bits 2 to 0, shown in ns, us or ms.
constexpr std::array<RegisterText, 128> make_tacc_texts() {
    std::array<RegisterText, 128> texts{};
    for (uint32_t i = 0; i < 128; ++i) {
        // Code 0x26 splits into m = 4 and u = 6: the multiplier is 15 tenths, the scale 6 % 3 = 0
        // and the prefix "ms", which gives "1.5ms". Each prefix covers three powers of ten, hence
        // the remainder.
        uint32_t m = i >> 3;
        uint32_t u = i & 7;
        const char* prefix = u < 3 ? "ns" : u < 6 ? "us" : "ms";
        texts[i] = m == 0 ? zero_text() : decimal_text(multiplier_tenths[m], u % 3, prefix);
    }
    return texts;
}

// TRAN_SPEED: units 100 kbit/s, 1, 10 and 100 Mbit/s for u 0 to 3; u 4 to 7 are reserved.
constexpr std::array<RegisterText, 128> make_tran_speed_texts() {
    std::array<RegisterText, 128> texts{};
    for (uint32_t i = 0; i < 128; ++i) {
        uint32_t m = i >> 3;
        uint32_t u = i & 7;
        // Reserved units are sorted out first, so u - 1 below stays between 0 and 2. Code 0x32 has
        // m = 6 and u = 2: 25 tenths at scale 1 give "25Mbps". Unit 0 uses scale 2, because 1.2 ×
        // 100 kbit/s is 120.
        if (m == 0 || u >= 4) {
            texts[i] = zero_text();
        } else if (u == 0) {
            texts[i] = decimal_text(multiplier_tenths[m], 2, "kbps");
        } else {
            texts[i] = decimal_text(multiplier_tenths[m], u - 1, "Mbps");
        }
    }
    return texts;
}

// Both tables are computed at compile time, so a text too long for RegisterText stops the build
// instead of overrunning its buffer.
constexpr std::array<RegisterText, 128> tacc_texts = make_tacc_texts();
constexpr std::array<RegisterText, 128> tran_speed_texts = make_tran_speed_texts();

// Indexed by the 3-bit current codes of the CSD, in mA; they are strings because the lowest
// minimum is a fraction.
constexpr const char* vdd_min_current_texts[8] = {"0.5", "1", "5", "10", "25", "35", "60", "100"};
constexpr const char* vdd_max_current_texts[8] = {"1", "5", "10", "25", "35", "45", "80", "200"};

const char* yes_no(const uint8_t* image, uint32_t position) {
    return get_bits(image, position, 1) != 0 ? "Yes" : "No";
}

// Positions count from the register's first bit, the top bit of byte 0, whereas the SD
// specification numbers bits downwards. In a 128-bit register the position is 127 minus the
// field's highest bit: READ_BL_LEN at [83:80] is position 44.
unsigned int field(const uint8_t* image, uint32_t position, uint32_t width) {
    return static_cast<unsigned int>(get_bits(image, position, width));
}

// Copies `count` register bytes into line_buffer as a NUL-terminated text; an embedded NUL ends
// it early, as it would on the card's own display.
const char* register_string(const uint8_t* bytes, uint32_t count) {
    // The result lives in line_buffer, which binary_text uses too, so it must be printed before
    // the next call of either. The command line that was held there is overwritten, arguments
    // included.
    static_assert(LINE_SIZE > 5, "the longest register string is the 5-byte PNM");
    for (uint32_t i = 0; i < count; ++i) {
        line_buffer[i] = static_cast<char>(bytes[i]);
    }
    line_buffer[count] = '\0';
    return line_buffer.data();
}

// CCC as binary digits without leading zeros, in line_buffer.
const char* binary_text(uint32_t value) {
    // The last byte is kept back for the NUL, which std::to_chars does not write itself.
    char* end = line_buffer.data() + LINE_SIZE - 1; // 32 digits at most
    std::to_chars_result result = std::to_chars(line_buffer.data(), end, value, 2);
    *result.ptr = '\0';
    return line_buffer.data();
}

// The fields of both CSD layouts; `version_2` selects the high-capacity one.
void print_csd_fields(const uint8_t* csd, bool version_2) {
    unsigned int tacc = field(csd, 8, 8);
    // The printed value keeps all 8 bits, but the table covers only the lower 7, so the reserved
    // top bit is masked off for the lookup. TRAN_SPEED is treated the same way.
    std::printf("TACC = 0x%X (%s)\n", tacc, tacc_texts[tacc & 0x7F].text);
    if (version_2) {
        std::printf("NSAC = %uclk\n", field(csd, 16, 8));
    } else {
        // In this layout NSAC counts in units of 100 clocks, so a field of 5 prints as 500.
        std::printf("NSAC = %uclock\n", field(csd, 16, 8) * 100);
    }
    unsigned int tran_speed = field(csd, 24, 8);
    std::printf("TRAN_SPEED = 0x%X (%s)\n", tran_speed, tran_speed_texts[tran_speed & 0x7F].text);
    std::printf("CCC = 0b%s\n", binary_text(get_bits(csd, 32, 12)));
    // The field is a power-of-two exponent: 9 stands for 512 bytes.
    std::printf("READ_BL_LEN = %u\n", 1u << field(csd, 44, 4));
    std::printf("READ_BL_PARTIAL = %s\n", yes_no(csd, 48));
    std::printf("WRITE_BLK_MISALIGN = %s\n", yes_no(csd, 49));
    std::printf("READ_BLK_MISALIGN = %s\n", yes_no(csd, 50));
    std::printf("DSR_IMP = %s\n", yes_no(csd, 51));
    // The layouts differ between positions 54 and 80: the high-capacity one uses the space of the
    // current limits and C_SIZE_MULT for a wider C_SIZE. From ERASE_BLK_EN at 81 on, both share
    // the same positions.
    if (version_2) {
        std::printf("C_SIZE = %u\n", field(csd, 58, 22));
    } else {
        std::printf("C_SIZE = %u\n", field(csd, 54, 12));
        unsigned int r_min = field(csd, 66, 3);
        unsigned int r_max = field(csd, 69, 3);
        unsigned int w_min = field(csd, 72, 3);
        unsigned int w_max = field(csd, 75, 3);
        std::printf("VDD_R_CURR_MIN = %u (%smA)\n", r_min, vdd_min_current_texts[r_min]);
        std::printf("VDD_R_CURR_MAX = %u (%smA)\n", r_max, vdd_max_current_texts[r_max]);
        std::printf("VDD_W_CURR_MIN = %u (%smA)\n", w_min, vdd_min_current_texts[w_min]);
        std::printf("VDD_W_CURR_MAX = %u (%smA)\n", w_max, vdd_max_current_texts[w_max]);
        unsigned int c_size_mult = field(csd, 78, 3);
        // The multiplier is 2^(code + 2), so code 7 gives 512.
        std::printf("C_SIZE_MULT = %u (%u)\n", c_size_mult, 4u << c_size_mult);
    }
    std::printf("ERASE_BLK_EN = %s\n", yes_no(csd, 81));
    if (version_2) {
        // The card stores this size and the next minus one: a field of 127 means 128.
        std::printf("SECTOR_SIZE = %ublk\n", field(csd, 82, 7) + 1);
        std::printf("WP_GRP_SIZE = %usect\n", field(csd, 89, 7) + 1);
    } else {
        std::printf("SECTOR_SIZE = %ublock\n", field(csd, 82, 7) + 1);
        std::printf("WP_GRP_SIZE = %usector\n", field(csd, 89, 7) + 1);
    }
    std::printf("WP_GRP_ENABLE = %s\n", yes_no(csd, 96));
    std::printf("R2W_FACTOR = %u\n", 1u << field(csd, 99, 3));
    std::printf("WRITE_BL_LEN = %u\n", 1u << field(csd, 102, 4));
    std::printf("WP_BL_PARTIAL = %s\n", yes_no(csd, 106));
    std::printf("FILE_FORMAT_GRP = %u\n", field(csd, 112, 1));
    std::printf("COPY = %u\n", field(csd, 113, 1));
    std::printf("PERM_WRITE_PROTECT = %u\n", field(csd, 114, 1));
    std::printf("TEMP_WRITE_PROTECT = %u\n", field(csd, 115, 1));
    std::printf("FILE_FORMAT = %u\n", field(csd, 116, 2));
}

void report_csd(const uint8_t* csd) {
    std::printf("[CSD]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n");
    dump_line(csd, 0, 16);
    unsigned int structure = field(csd, 0, 2);
    // The line is left open, so every case below must finish it, with or without a version text.
    std::printf("CSD_STRUCTURE = %d", static_cast<int>(structure));
    switch (structure) {
    case 0:
        std::printf(" (Ver 1.0)\n");
        print_csd_fields(csd, false);
        std::printf("\n");
        break;
    case 1:
        std::printf(" (Ver 2.0)\n");
        print_csd_fields(csd, true);
        std::printf("\n");
        break;
    // Structure 2 is decoded by the first layout, without a version text.
    case 2:
        std::printf("\n");
        print_csd_fields(csd, false);
        std::printf("\n");
        break;
    default:
        std::printf("\n"); // reserved structure: nothing to decode
        break;
    }
}

void report_cid(const uint8_t* cid) {
    std::printf("[CID]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n");
    dump_line(cid, 0, 16);
    std::printf("MID = 0x%02X\n", field(cid, 0, 8));
    std::printf("OID = \"%s\"\n", register_string(cid + 1, 2));
    std::printf("PNM = \"%s\"\n", register_string(cid + 3, 5));
    std::printf("PRV = 0x%02X\n", field(cid, 64, 8));
    std::printf("PSN = 0x%08X\n", field(cid, 72, 32));
    unsigned int mdt = field(cid, 108, 12);
    // The upper 8 bits count years from 2000 and the lower 4 hold the month: 0x15A is 21 and 10,
    // printed as 2021-10.
    std::printf("MDT = 0x%03X (%u-%u)\n", mdt, (mdt >> 4) + 2000, mdt & 0x0F);
    std::printf("\n");
}

void report_ocr(const uint8_t* ocr) {
    std::printf("[OCR]     +0 +1 +2 +3\n");
    dump_line(ocr, 0, 4);
    std::printf("\n");
}

void report_sd_status(const uint8_t* status) {
    std::printf("[SD Stat] +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n");
    // The SD status is 64 bytes long, four times the size of CSD or CID, hence four dump lines.
    for (uint32_t line = 0; line < 4; ++line) {
        dump_line(status + 16 * line, 16 * line, 16);
    }
    // The code is an exponent: 0 prints a 1-bit bus and 2 a 4-bit bus.
    std::printf("DATA_BUS_WIDTH = %u\n", 1u << field(status, 0, 2));
    std::printf("SECURED_MODE = %s\n", yes_no(status, 2));
    std::printf("SD_CARD_TYPE = 0x%04X\n", field(status, 16, 16));
    std::printf("SIZE_OF_PROTECTED_AREA = %u\n", field(status, 32, 32));
    std::printf("SPEED_CLASS = %u\n", field(status, 64, 8) * 2);
    unsigned int move = field(status, 72, 8);
    if (move == 255) {
        std::printf("PERFORMANCE_MOVE = Infinite\n");
    } else {
        std::printf("PERFORMANCE_MOVE = %uMB/s\n", move);
    }
    unsigned int au_size = field(status, 80, 4);
    // Zero is kept out of the shift, which would otherwise show an undefined size as 8KB.
    if (au_size == 0) {
        std::printf("AU_SIZE = 0\n");
    } else {
        std::printf("AU_SIZE = %uKB\n", 8u << au_size);
    }
    unsigned int erase_size = field(status, 88, 16);
    if (erase_size == 0) {
        std::printf("ERASE_SIZE = Not Supported\n");
    } else {
        std::printf("ERASE_SIZE = %uAU\n", erase_size);
    }
    unsigned int erase_timeout = field(status, 104, 6);
    if (erase_timeout == 0) {
        std::printf("ERASE_TIMEOUT = Not Supported\n");
    } else {
        std::printf("ERASE_TIMEOUT = %usec\n", erase_timeout);
    }
    std::printf("ERASE_OFFSET = %usec\n", field(status, 110, 2));
    std::printf("\n");
}

} // namespace

void report_registers() {
    // All registers pass through work_buffer in turn, so each must be printed before the next is
    // read, and whatever the buffer held before ds is lost. A register that fails to read skips
    // only its own report.
    uint8_t* image = work_buffer.data();
    if (card_control(0, DC_READ_CSD, image) == DR_OK) {
        report_csd(image);
    }
    if (card_control(0, DC_READ_CID, image) == DR_OK) {
        report_cid(image);
    }
    if (card_control(0, DC_READ_OCR, image) == DR_OK) {
        report_ocr(image);
    }
    if (card_control(0, DC_READ_SD_STATUS, image) == DR_OK) {
        report_sd_status(image);
    }
}
