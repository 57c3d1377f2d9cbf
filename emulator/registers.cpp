#include "registers.h"

uint8_t crc7(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            uint8_t in = static_cast<uint8_t>(((byte >> 7) ^ (crc >> 6)) & 1);
            crc = static_cast<uint8_t>((crc << 1) & 0x7F);
            if (in != 0) {
                crc ^= 0x09; // x^3 + 1
            }
            byte = static_cast<uint8_t>(byte << 1);
        }
    }
    return crc;
}

uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

uint64_t register_field(const uint8_t* reg, size_t size, uint32_t high, uint32_t low) {
    uint64_t value = 0;
    for (uint32_t bit = high + 1; bit-- > low;) {
        size_t byte = size - 1 - bit / 8;
        value = (value << 1) | ((reg[byte] >> (bit % 8)) & 1u);
    }
    return value;
}

void register_set_field(uint8_t* reg, size_t size, uint32_t high, uint32_t low, uint64_t value) {
    for (uint32_t bit = low; bit <= high; ++bit) {
        size_t byte = size - 1 - bit / 8;
        uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if (((value >> (bit - low)) & 1u) != 0) {
            reg[byte] |= mask;
        } else {
            reg[byte] &= static_cast<uint8_t>(~mask);
        }
    }
}

namespace {

constexpr uint32_t OCR_VOLTAGE_WINDOW = 0x00FF8000; // 2.7 to 3.6 V
constexpr uint32_t OCR_POWERED_UP = 0x80000000;
constexpr uint32_t OCR_CCS = 0x40000000; // card capacity status: block addressing

void set16(std::array<uint8_t, 16>& reg, uint32_t high, uint32_t low, uint64_t value) {
    register_set_field(reg.data(), reg.size(), high, low, value);
}

void seal_crc7(std::array<uint8_t, 16>& reg) {
    reg[15] = static_cast<uint8_t>((crc7(reg.data(), 15) << 1) | 1); // end bit is always 1
}

// CSD version 1 size fields: capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN) bytes.
struct V1Geometry {
    uint32_t c_size;
    uint32_t c_size_mult;
    uint32_t read_bl_len;
    uint64_t sectors;
};

// The largest version 1 geometry not above `sectors`; the smallest block length that reaches it.
V1Geometry v1_geometry(uint64_t sectors) {
    V1Geometry best = {0, 0, 9, 0};
    uint64_t bytes = sectors * 512;
    for (uint32_t bl = 9; bl <= 11; ++bl) {
        for (uint32_t mult = 0; mult <= 7; ++mult) {
            uint32_t shift = mult + 2 + bl;
            uint64_t units = bytes >> shift;
            if (units > 4096) {
                units = 4096; // C_SIZE is 12 bits
            }
            uint64_t capacity = (units << shift) / 512;
            if (units > 0 && capacity > best.sectors) {
                best = {static_cast<uint32_t>(units - 1), mult, bl, capacity};
            }
        }
    }
    return best;
}

// Fields common to both CSD structures of SD cards.
void sd_csd_common(std::array<uint8_t, 16>& csd, uint32_t read_bl_len) {
    set16(csd, 119, 112, 0x0E); // TAAC: 1 ms
    set16(csd, 111, 104, 0x00); // NSAC
    set16(csd, 103, 96, 0x32);  // TRAN_SPEED: 25 Mbit/s
    set16(csd, 95, 84, 0x5B5);  // CCC: classes 0, 2, 4, 5, 7, 8, 10
    set16(csd, 83, 80, read_bl_len);
    set16(csd, 46, 46, 1);           // ERASE_BLK_EN: erase by write block
    set16(csd, 45, 39, 0x7F);        // SECTOR_SIZE: 128 write blocks
    set16(csd, 28, 26, 2);           // R2W_FACTOR: writes take 4 times as long
    set16(csd, 25, 22, read_bl_len); // WRITE_BL_LEN equals READ_BL_LEN on SD
}

void derive_csd_v1_sd(std::array<uint8_t, 16>& csd, const V1Geometry& g) {
    csd.fill(0);
    set16(csd, 127, 126, 0);
    sd_csd_common(csd, g.read_bl_len);
    set16(csd, 79, 79, 1); // READ_BL_PARTIAL: always 1 on SD
    set16(csd, 73, 62, g.c_size);
    set16(csd, 61, 59, 5); // VDD_R_CURR_MIN: 35 mA
    set16(csd, 58, 56, 5); // VDD_R_CURR_MAX: 45 mA
    set16(csd, 55, 53, 5);
    set16(csd, 52, 50, 5);
    set16(csd, 49, 47, g.c_size_mult);
    seal_crc7(csd);
}

void derive_csd_v2(std::array<uint8_t, 16>& csd, uint32_t c_size) {
    csd.fill(0);
    set16(csd, 127, 126, 1);
    sd_csd_common(csd, 9);
    set16(csd, 69, 48, c_size);
    seal_crc7(csd);
}

// MMC CSD, structure 2 (version 1.2), with MMC's own erase-group fields.
void derive_csd_mmc(std::array<uint8_t, 16>& csd, const V1Geometry& g) {
    csd.fill(0);
    set16(csd, 127, 126, 2);
    set16(csd, 125, 122, 3);    // SPEC_VERS: MMC 3.1 to 3.31
    set16(csd, 119, 112, 0x0E); // TAAC: 1 ms
    set16(csd, 111, 104, 0x01); // NSAC: 100 clocks
    set16(csd, 103, 96, 0x2A);  // TRAN_SPEED: 20 MHz
    set16(csd, 95, 84, 0x0F5);  // CCC: classes 0, 2, 4, 5, 6, 7
    set16(csd, 83, 80, g.read_bl_len);
    set16(csd, 73, 62, g.c_size);
    set16(csd, 61, 59, 5);
    set16(csd, 58, 56, 5);
    set16(csd, 55, 53, 5);
    set16(csd, 52, 50, 5);
    set16(csd, 49, 47, g.c_size_mult);
    set16(csd, 46, 42, 31); // ERASE_GRP_SIZE: 32 write blocks ...
    set16(csd, 41, 37, 0);  // ... times ERASE_GRP_MULT + 1 = 1
    set16(csd, 28, 26, 2);
    set16(csd, 25, 22, g.read_bl_len);
    seal_crc7(csd);
}

void derive_cid_sd(std::array<uint8_t, 16>& cid, const char* product) {
    cid.fill(0);
    cid[0] = 0x54; // MID
    cid[1] = 'T';  // OID
    cid[2] = 'V';
    for (int i = 0; i < 5; ++i) {
        cid[3 + i] = static_cast<uint8_t>(product[i]); // PNM
    }
    cid[8] = 0x10;                      // PRV 1.0
    set16(cid, 55, 24, 0x7A5E0001);     // PSN
    set16(cid, 19, 8, (24u << 4) | 6u); // MDT: 2024-06
    seal_crc7(cid);
}

void derive_cid_mmc(std::array<uint8_t, 16>& cid) {
    cid.fill(0);
    cid[0] = 0x54;                // MID
    set16(cid, 119, 104, 0x5456); // OID "TV"
    const char* product = "SIMMMC";
    for (int i = 0; i < 6; ++i) {
        cid[3 + i] = static_cast<uint8_t>(product[i]); // PNM, six characters on MMC
    }
    cid[9] = 0x10;                                // PRV
    set16(cid, 47, 16, 0x7A5E0002);               // PSN
    set16(cid, 15, 8, (6u << 4) | (2008 - 1997)); // MDT: month, years since 1997
    seal_crc7(cid);
}

// SD status: one-bit bus in SPI mode, the allocation unit the standard allows for the capacity.
void derive_sd_status(std::array<uint8_t, 64>& status, uint64_t sectors, bool v2) {
    status.fill(0);
    uint8_t* s = status.data();
    size_t n = status.size();
    uint64_t bytes = sectors * 512;
    uint32_t au = 9; // 4 MiB
    if (bytes <= 64ull << 20) {
        au = 6; // 512 KiB
    } else if (bytes <= 256ull << 20) {
        au = 7; // 1 MiB
    } else if (bytes <= 512ull << 20) {
        au = 8; // 2 MiB
    }
    register_set_field(s, n, 447, 440, v2 ? 2 : 0); // SPEED_CLASS: class 4
    register_set_field(s, n, 439, 432, v2 ? 4 : 0); // PERFORMANCE_MOVE: 4 MB/s
    register_set_field(s, n, 431, 428, au);
    register_set_field(s, n, 423, 408, 1); // ERASE_SIZE: one AU
    register_set_field(s, n, 407, 402, 1); // ERASE_TIMEOUT: 1 s
    register_set_field(s, n, 401, 400, 1); // ERASE_OFFSET: 1 s
}

// SCR: structure 0, the physical layer version of the type, erased data reads as 0, the security
// version that goes with the capacity, 1- and 4-bit buses.
void derive_scr(std::array<uint8_t, 8>& scr, CardKind kind) {
    scr.fill(0);
    uint8_t* s = scr.data();
    size_t n = scr.size();
    register_set_field(s, n, 63, 60, 0);                               // SCR_STRUCTURE
    register_set_field(s, n, 59, 56, kind == CardKind::SD_V1 ? 1 : 2); // SD_SPEC: 1.10 or 2.00
    register_set_field(s, n, 55, 55, 0); // DATA_STAT_AFTER_ERASE: zeros
    register_set_field(s, n, 54, 52, kind == CardKind::SD_HC ? 3 : 2); // SD_SECURITY
    register_set_field(s, n, 51, 48, 0x5);                             // SD_BUS_WIDTHS: 1 and 4
}

} // namespace

void switch_function_status(bool v2, uint32_t argument, std::array<uint8_t, 64>& out) {
    out.fill(0);
    uint8_t* s = out.data();
    size_t n = out.size();
    bool error = false;
    for (uint32_t group = 0; group < 6; ++group) {
        uint32_t asked = (argument >> (4 * group)) & 0xF;
        uint32_t result = asked == 0xF ? 0 : asked; // 0xF keeps the current function, the default
        if (result != 0) {
            result = 0xF; // not supported
            error = true;
        }
        register_set_field(s, n, 415 + 16 * group, 400 + 16 * group, 0x0001); // function 0 only
        register_set_field(s, n, 379 + 4 * group, 376 + 4 * group, result);
    }
    register_set_field(s, n, 511, 496, error ? 0 : 100); // maximum current: 100 mA
    register_set_field(s, n, 375, 368, v2 ? 1 : 0);      // data structure version
}

const char* card_kind_name(CardKind kind) {
    switch (kind) {
    case CardKind::MMC:
        return "mmc";
    case CardKind::SD_V1:
        return "sdv1";
    case CardKind::SD_SC:
        return "sdsc";
    case CardKind::SD_HC:
        return "sdhc";
    }
    return "?";
}

bool registers_derive(CardKind kind, uint64_t image_sectors, CardRegisters& out, std::string& error,
                      std::string& note) {
    error.clear();
    note.clear();
    out = {};
    if (image_sectors == 0) {
        error = "the image holds no sector";
        return false;
    }
    uint64_t sectors = 0;
    if (kind == CardKind::SD_HC) {
        if (image_sectors < 1024) {
            error =
                "an sdhc card counts its size in units of 512 KiB; the image is smaller than one";
            return false;
        }
        if (image_sectors > (1ull << 32)) {
            error = "an sdhc card addresses at most 2^32 sectors (2 TiB); the image is larger";
            return false;
        }
        uint64_t units = image_sectors / 1024;
        derive_csd_v2(out.csd, static_cast<uint32_t>(units - 1));
        sectors = units * 1024;
        out.ocr = OCR_POWERED_UP | OCR_CCS | OCR_VOLTAGE_WINDOW;
    } else {
        if (image_sectors > (4ull << 30) / 512) {
            error = std::string("a byte-addressed card (") + card_kind_name(kind) +
                    ") holds at most 4 GiB (CSD version 1 with 2048-byte blocks); use --type sdhc";
            return false;
        }
        V1Geometry g = v1_geometry(image_sectors);
        if (g.sectors == 0) {
            error = "a CSD version 1 describes at least 4 sectors; the image is smaller";
            return false;
        }
        if (kind == CardKind::MMC) {
            derive_csd_mmc(out.csd, g);
        } else {
            derive_csd_v1_sd(out.csd, g);
        }
        sectors = g.sectors;
        out.ocr = OCR_POWERED_UP | OCR_VOLTAGE_WINDOW;
    }
    out.sector_count = static_cast<uint32_t>(sectors > 0xFFFFFFFFull ? 0xFFFFFFFFull : sectors);
    if (sectors < image_sectors) {
        note = "the CSD cannot express " + std::to_string(image_sectors) +
               " sectors exactly; the card presents the first " + std::to_string(sectors);
    }
    switch (kind) {
    case CardKind::MMC:
        derive_cid_mmc(out.cid);
        break;
    case CardKind::SD_V1:
        derive_cid_sd(out.cid, "SIMV1");
        break;
    case CardKind::SD_SC:
        derive_cid_sd(out.cid, "SIMSC");
        break;
    case CardKind::SD_HC:
        derive_cid_sd(out.cid, "SIMHC");
        break;
    }
    if (kind != CardKind::MMC) {
        derive_sd_status(out.sd_status, sectors, kind != CardKind::SD_V1);
        derive_scr(out.scr, kind);
    }
    return true;
}
