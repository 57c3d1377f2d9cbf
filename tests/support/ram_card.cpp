/*
 * Keeps one simulated card in a file-wide object and serves the card_ functions from it, either
 * from a sparse map of sectors or from an open image file. A card_read or card_write call passes
 * the parameter, state and range checks, then the failure switches, and only then reaches
 * read_sector or write_sector. The ram_card_ functions set the switches and look at sectors,
 * counters and log directly. Resetting, loading or opening an image replaces the whole object, so
 * switches have to be set afterwards, and transfers are refused until the card is initialised.
 */
#include "tests/support/ram_card.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

using Sector = std::array<uint8_t, SECTOR_SIZE>;

// The member defaults are the state of a fresh card, since clear_state simply assigns a new Card.
// The descriptor is a plain number that this type does not close itself.
struct Card {
    uint32_t sector_count = 0;
    std::unordered_map<uint32_t, Sector> sectors; // memory mode; absent = zeros
    int image_fd = -1;                            // image mode when >= 0
    bool initialised = false;
    bool init_fails = false;
    bool write_protected = false;
    bool sync_fails = false;
    uint32_t erase_block = 1;
    CardTypeFlags card_type = CARD_SD | CARD_BLOCK_ADDR;
    // DC_READ_CSD to DC_READ_SD_STATUS: not modelled, failing, or these bytes.
    enum class Register : uint8_t { Unmodelled, Failing, Set };
    // Value-initialised to zero, which is Unmodelled because that enumerator comes first;
    // reordering the enum would change what a fresh card answers.
    std::array<Register, 4> register_state{};
    std::array<std::vector<uint8_t>, 4> register_bytes;
    uint32_t fail_read_in = 0;
    uint32_t fail_write_in = 0;
    std::set<uint32_t> bad_read_sectors;
    std::set<uint32_t> once_bad_read_sectors;
    std::set<uint32_t> bad_write_sectors;
    bool power_cut_armed = false;
    uint64_t writes_before_cut = 0;
    RamCardCounters counters{};
    std::vector<CardEvent> log;
};

Card card;

bool read_sector(uint32_t sector, uint8_t* out) {
    if (card.image_fd >= 0) {
        // The sector is widened before the multiplication. In 32 bits, sector 8388608 times 512
        // would wrap to offset 0.
        const ssize_t got =
            pread(card.image_fd, out, SECTOR_SIZE, static_cast<off_t>(sector) * 512);
        if (got < 0) {
            return false;
        }
        // The partial last sector of an image reads as zeros past the file's end.
        if (got < static_cast<ssize_t>(SECTOR_SIZE)) {
            std::memset(out + got, 0, SECTOR_SIZE - static_cast<size_t>(got));
        }
        return true;
    }
    const auto found = card.sectors.find(sector);
    if (found == card.sectors.end()) {
        std::memset(out, 0, SECTOR_SIZE);
    } else {
        std::memcpy(out, found->second.data(), SECTOR_SIZE);
    }
    return true;
}

bool write_sector(uint32_t sector, const uint8_t* data) {
    if (card.image_fd >= 0) {
        // A short write counts as a failure. Writing a partial last sector extends the file to a
        // whole sector.
        return pwrite(card.image_fd, data, SECTOR_SIZE, static_cast<off_t>(sector) * 512) ==
               static_cast<ssize_t>(SECTOR_SIZE);
    }
    // The index operator creates the sector on its first write, so the map grows only with sectors
    // that were written.
    std::memcpy(card.sectors[sector].data(), data, SECTOR_SIZE);
    return true;
}

bool in_range(uint32_t sector, uint32_t count) {
    // Subtracting avoids the overflow that sector + count could have, and the first test keeps the
    // subtraction from going below zero. On a card of 100 sectors, sector 98 with count 2 fits (2
    // <= 2) and with count 3 does not.
    return sector < card.sector_count && count <= card.sector_count - sector;
}

bool touches(const std::set<uint32_t>& bad, uint32_t sector, uint32_t count) {
    // The lowest bad sector at or after the start decides for the whole run. With 5 and 20 bad, 4
    // sectors from 3 touch 5 (5 - 3 = 2, below 4), while 4 sectors from 6 find 20 (14) and pass.
    const auto first = bad.lower_bound(sector);
    return first != bad.end() && *first - sector < count;
}

// Counts down a "fail the nth call" switch; true when this call is the one.
bool countdown(uint32_t& in) {
    if (in == 0) {
        return false;
    }
    // A switch set to 3 goes to 2, then 1, and fires on reaching 0. Zero also means off, so it
    // fires once and disarms itself.
    return --in == 0;
}

void clear_state() {
    // The descriptor must be closed before the assignment below overwrites it, or it would leak.
    if (card.image_fd >= 0) {
        close(card.image_fd);
    }
    card = Card{};
}

} // namespace

void ram_card_reset(uint32_t sector_count) {
    clear_state();
    card.sector_count = sector_count;
}

bool ram_card_load_image(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    // The limit leaves room for rounding up: at most 0xFFFFFFFE whole sectors plus a partial one
    // still fit the 32-bit count.
    if (size < 0 || static_cast<unsigned long>(size) / SECTOR_SIZE >= 0xFFFFFFFFul) {
        std::fclose(file);
        return false;
    }
    // Rounds up to whole sectors: 1000 bytes give (1000 + 511) / 512 = 2. The previous card is
    // dropped only here, so a file that cannot be opened or is too large leaves it in place.
    ram_card_reset(static_cast<uint32_t>((size + SECTOR_SIZE - 1) / SECTOR_SIZE));
    Sector sector{};
    for (uint32_t n = 0; n < card.sector_count; ++n) {
        // A short last read fills only the front of the buffer; without this the rest would still
        // hold the previous sector.
        sector.fill(0);
        const size_t got = std::fread(sector.data(), 1, SECTOR_SIZE, file);
        if (got == 0) {
            break;
        }
        // Keep only sectors that hold something: images are mostly empty.
        for (uint8_t b : sector) {
            if (b != 0) {
                card.sectors[n] = sector;
                break;
            }
        }
    }
    std::fclose(file);
    return true;
}

bool ram_card_save_image(const std::string& path) {
    // Opening empties the file at once, so the path must not name the image the card is currently
    // running on. Sectors come through read_sector, so either kind of card can be saved.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    Sector sector{};
    bool ok = true;
    for (uint32_t n = 0; n < card.sector_count && ok; ++n) {
        ok = read_sector(n, sector.data()) &&
             std::fwrite(sector.data(), 1, SECTOR_SIZE, file) == SECTOR_SIZE;
    }
    // fclose comes first in the condition so that the file is closed even after a failed write,
    // and an error while flushing also counts.
    return std::fclose(file) == 0 && ok;
}

bool ram_card_use_image(const std::string& path) {
    // The old card goes before the new file is tried, so after a failure the card has no sectors
    // at all.
    clear_state();
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_size / SECTOR_SIZE >= 0xFFFFFFFFll) {
        close(fd);
        return false;
    }
    // From here the card owns the descriptor, and clear_state closes it.
    card.image_fd = fd;
    card.sector_count = static_cast<uint32_t>((info.st_size + SECTOR_SIZE - 1) / SECTOR_SIZE);
    return true;
}

void ram_card_close() {
    clear_state();
}

uint32_t ram_card_sector_count() {
    return card.sector_count;
}

bool ram_card_peek(uint32_t sector, uint8_t* out) {
    if (!in_range(sector, 1)) {
        return false;
    }
    return read_sector(sector, out);
}

bool ram_card_poke(uint32_t sector, const uint8_t* data) {
    return in_range(sector, 1) && write_sector(sector, data);
}

// The reference is to the live counters: they go on changing with later calls and return to zero
// on a reset. Copy them to compare before and after.
const RamCardCounters& ram_card_counters() {
    return card.counters;
}
const std::vector<CardEvent>& ram_card_log() {
    return card.log;
}

void ram_card_clear_counters() {
    card.counters = RamCardCounters{};
    card.log.clear();
}

void ram_card_fail_read(uint32_t nth) {
    card.fail_read_in = nth;
}
void ram_card_fail_write(uint32_t nth) {
    card.fail_write_in = nth;
}
void ram_card_fail_sector_read_once(uint32_t sector) {
    card.once_bad_read_sectors.insert(sector);
}

void ram_card_reset_once_failures() {
    card.once_bad_read_sectors.clear();
}

void ram_card_fail_sector_read(uint32_t sector) {
    card.bad_read_sectors.insert(sector);
}
void ram_card_fail_sector_write(uint32_t sector) {
    card.bad_write_sectors.insert(sector);
}

void ram_card_cut_power_after(uint64_t sectors) {
    card.power_cut_armed = true;
    // The budget counts sectors, not calls, and 0 makes the very next write fail. Writes by
    // ram_card_poke neither use it up nor are stopped by it.
    card.writes_before_cut = sectors;
}

void ram_card_set_initialised(bool initialised) {
    card.initialised = initialised;
}
void ram_card_set_init_fails(bool fails) {
    card.init_fails = fails;
}
void ram_card_set_write_protected(bool write_protected) {
    card.write_protected = write_protected;
}
void ram_card_set_erase_block(uint32_t sectors) {
    card.erase_block = sectors;
}
void ram_card_set_card_type(CardTypeFlags type) {
    card.card_type = type;
}
void ram_card_set_sync_fails(bool fails) {
    card.sync_fails = fails;
}

namespace {

DiskStatus current_status() {
    DiskStatus status = 0;
    if (!card.initialised) {
        status |= ST_NOT_INITIALISED;
    }
    if (card.write_protected) {
        status |= ST_WRITE_PROTECTED;
    }
    return status;
}

} // namespace

DiskStatus card_init(uint8_t drive) {
    ++card.counters.init_calls;
    if (drive != 0) {
        return ST_NOT_INITIALISED;
    }
    // A failing init also takes away an earlier initialised state.
    card.initialised = !card.init_fails;
    return current_status();
}

DiskStatus card_status(uint8_t drive) {
    ++card.counters.status_calls;
    if (drive != 0) {
        return ST_NOT_INITIALISED;
    }
    return current_status();
}

DiskResult card_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint8_t count) {
    ++card.counters.read_calls;
    // The order of the checks matters: a call refused for its parameters, state or range does not
    // use up the countdown of ram_card_fail_read. The countdown is evaluated before the bad
    // sectors, so a call that hits one of those still counts.
    DiskResult result = DR_OK;
    if (drive != 0 || count == 0) {
        result = DR_BAD_PARAMETER;
    } else if (!card.initialised) {
        result = DR_NOT_READY;
    } else if (!in_range(sector, count)) {
        ++card.counters.out_of_range;
        result = DR_ERROR;
    } else if (countdown(card.fail_read_in) || touches(card.bad_read_sectors, sector, count)) {
        result = DR_ERROR;
    } else if (touches(card.once_bad_read_sectors, sector, count)) {
        // Removes only the lowest failing sector in the run, so a read over two of them fails
        // twice before it succeeds.
        card.once_bad_read_sectors.erase(card.once_bad_read_sectors.lower_bound(sector));
        result = DR_ERROR;
    }
    // Read in full before anything reaches the caller, so a failed read leaves it untouched.
    std::vector<uint8_t> staged(result == DR_OK ? count * SECTOR_SIZE : 0);
    for (uint32_t k = 0; k < count && result == DR_OK; ++k) {
        if (!read_sector(sector + k, staged.data() + k * SECTOR_SIZE)) {
            result = DR_ERROR;
        }
    }
    if (result != DR_OK) {
        ++card.counters.failed_calls; // the buffer is left as it was
        return result;
    }
    std::memcpy(buffer, staged.data(), staged.size());
    card.counters.sectors_read += count;
    card.log.push_back({CardOp::Read, sector, count});
    return DR_OK;
}

DiskResult card_write(uint8_t drive, const uint8_t* data, uint32_t sector, uint8_t count) {
    ++card.counters.write_calls;
    DiskResult result = DR_OK;
    if (drive != 0 || count == 0) {
        result = DR_BAD_PARAMETER;
    } else if (!card.initialised) {
        result = DR_NOT_READY;
    } else if (card.write_protected) {
        result = DR_WRITE_PROTECTED;
    } else if (!in_range(sector, count)) {
        ++card.counters.out_of_range;
        result = DR_ERROR;
    } else if (countdown(card.fail_write_in) || touches(card.bad_write_sectors, sector, count)) {
        result = DR_ERROR;
    }
    if (result != DR_OK) {
        ++card.counters.failed_calls;
        return result;
    }
    // Sectors are stored one at a time so that a power cut can tear a call. With 3 sectors left, a
    // write of 5 stores and counts the first 3, then returns DR_ERROR without a log entry. The
    // budget stays at 0, so later writes fail too, while reads go on working.
    for (uint32_t k = 0; k < count; ++k) {
        if (card.power_cut_armed) {
            if (card.writes_before_cut == 0) {
                ++card.counters.failed_calls;
                return DR_ERROR;
            }
            --card.writes_before_cut;
        }
        if (!write_sector(sector + k, data + k * SECTOR_SIZE)) {
            ++card.counters.failed_calls;
            return DR_ERROR;
        }
        ++card.counters.sectors_written;
    }
    card.log.push_back({CardOp::Write, sector, count});
    return DR_OK;
}

DiskResult card_control(uint8_t drive, DiskControlCode code, void* buffer) {
    ++card.counters.control_calls;
    if (drive != 0) {
        return DR_BAD_PARAMETER;
    }
    if (!card.initialised) {
        return DR_NOT_READY;
    }
    switch (code) {
    case DC_SYNC:
        return card.sync_fails ? DR_ERROR : DR_OK;
    case DC_SECTOR_COUNT:
        // Answers are copied bytewise, so the buffer needs no alignment, but it must have room for
        // the value: 4 bytes here, 2 for the sector size.
        std::memcpy(buffer, &card.sector_count, sizeof(uint32_t));
        return DR_OK;
    case DC_SECTOR_SIZE: {
        const uint16_t size = SECTOR_SIZE;
        std::memcpy(buffer, &size, sizeof(size));
        return DR_OK;
    }
    case DC_ERASE_BLOCK:
        std::memcpy(buffer, &card.erase_block, sizeof(uint32_t));
        return DR_OK;
    case DC_CARD_TYPE:
        std::memcpy(buffer, &card.card_type, sizeof(card.card_type));
        return DR_OK;
    case DC_READ_CSD:
    case DC_READ_CID:
    case DC_READ_OCR:
    case DC_READ_SD_STATUS: {
        // The four register codes must stay consecutive, with DC_READ_CSD first, for this index to
        // fit the arrays; ram_card_set_register relies on the same order.
        const size_t index = code - DC_READ_CSD;
        if (card.register_state[index] == Card::Register::Unmodelled) {
            return DR_BAD_PARAMETER;
        }
        if (card.register_state[index] == Card::Register::Failing) {
            return DR_ERROR;
        }
        // Copies as many bytes as the test supplied, so the caller's buffer must be at least that
        // long.
        std::memcpy(buffer, card.register_bytes[index].data(), card.register_bytes[index].size());
        return DR_OK;
    }
    default:
        return DR_BAD_PARAMETER;
    }
}

void ram_card_set_register(DiskControlCode code, const uint8_t* bytes, size_t size) {
    if (code < DC_READ_CSD || code > DC_READ_SD_STATUS) {
        return;
    }
    const size_t index = code - DC_READ_CSD;
    card.register_state[index] = bytes == nullptr ? Card::Register::Failing : Card::Register::Set;
    // With nullptr both ends of the range are null and the stored bytes become empty, whatever
    // size says.
    card.register_bytes[index].assign(bytes, bytes == nullptr ? bytes : bytes + size);
}

DiskResult card_end_transfer(uint8_t drive) {
    ++card.counters.end_transfer_calls;
    return drive != 0 ? DR_BAD_PARAMETER : DR_OK; // a memory card has no transfer to end
}
