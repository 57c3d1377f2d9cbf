#include "tests/fuzz/card_replies_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "card/card.h"
#include "card/card_state.h"
#include "tests/support/fuzz_bridge.h"
#include "tests/support/stepping_clock.h"

namespace {

constexpr size_t OPERATIONS = 8;
constexpr size_t HEADER_SIZE = 1 + OPERATIONS;
constexpr uint8_t CANARY = 0xA5; // what the caller's buffers hold before a call

// Milliseconds the clock moves on per reading: a 500 ms ready-wait gives up after 100 polls, a
// 100 ms token wait after 20, so an input that ends mid-command costs little.
constexpr int64_t CLOCK_STEP_MS = 5;

// Sectors a transfer names: both ends of the card, and both sides of the last sector a
// byte-addressed card can reach.
constexpr uint32_t SECTORS[16] = {
    0,        1,        2,         7,          0x1000,     0x12345,    0x3FFFFF,   0x7FFFFF,
    0x800000, 0x800001, 0x1000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFE, 0xFFFFFFFF};

enum Operation : uint8_t {
    READ_ONE,   // card_read of one sector, high bits pick the sector
    READ_MANY,  // card_read of 0 to 15 sectors at sector 0x1000
    WRITE_ONE,  // card_write of one sector, high bits pick the sector
    WRITE_MANY, // card_write of 0 to 15 sectors at sector 0x1000
    READ_CSD,   // the register reads of card_control
    READ_CID,
    READ_OCR,
    READ_SD_STATUS,
    SECTOR_COUNT, // the derived answers of card_control
    ERASE_BLOCK,
    SYNC,
    SMALL_ANSWERS, // DC_SECTOR_SIZE, DC_CARD_TYPE and an unknown code
    INIT,          // card_init again, mid-run
    OTHER_DRIVE,   // drive 1 for every entry point: refused, nothing on the wire
    READ_FAR,      // card_read of 1 to 16 sectors at a sector from the table
    NOTHING,
};

[[noreturn]] void fail(const char* what, unsigned detail) {
    std::fprintf(stderr, "card fuzz invariant broken: %s (%u)\n", what, detail);
    std::abort();
}

// A caller's buffer of exactly `size` bytes on the heap, so that the sanitiser sees any byte
// past its end; filled with the canary.
std::unique_ptr<uint8_t[]> canary_buffer(size_t size) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    std::memset(buffer.get(), CANARY, size);
    return buffer;
}

bool all_canary(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != CANARY) {
            return false;
        }
    }
    return true;
}

bool is_result(DiskResult result) {
    return result <= DR_BAD_PARAMETER;
}

// A transfer the card layer must refuse before it touches the bus, with the code it must give.
DiskResult expected_refusal(uint32_t sector, uint32_t count, bool write) {
    if (count == 0) {
        return DR_BAD_PARAMETER;
    }
    if (card_status(0) & ST_NOT_INITIALISED) {
        return DR_NOT_READY;
    }
    if (write && (card_status(0) & ST_WRITE_PROTECTED)) {
        return DR_WRITE_PROTECTED;
    }
    if (!(card_type & CARD_BLOCK_ADDR) && sector >= 0x800000) {
        return DR_BAD_PARAMETER; // sector × 512 has no 32-bit byte address
    }
    return DR_OK;
}

// The address a transfer of `sector` carries on this card.
uint32_t address_of(uint32_t sector) {
    return (card_type & CARD_BLOCK_ADDR) ? sector : sector * SECTOR_SIZE;
}

// Every read or write command sent since the log was cleared: a write command only in a write,
// a read command only in a read, and each carrying the address of the caller's sector.
void check_commands(uint8_t read_command, uint8_t write_command, uint32_t address) {
    const std::vector<uint8_t>& bytes = fuzz_bridge.sent_bytes;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if ((bytes[i] & 0xC0) != 0x40) {
            continue; // a data token
        }
        if (i + 6 > bytes.size()) {
            fail("a command frame was cut short", bytes[i]);
        }
        const uint8_t index = bytes[i] & 0x3F;
        const uint32_t argument = uint32_t(bytes[i + 1]) << 24 | uint32_t(bytes[i + 2]) << 16 |
                                  uint32_t(bytes[i + 3]) << 8 | bytes[i + 4];
        const bool reads = index == 17 || index == 18;
        const bool writes = index == 24 || index == 25;
        if ((reads && index != read_command) || (writes && index != write_command)) {
            fail("a transfer command the call did not ask for", index);
        }
        if ((reads || writes) && argument != address) {
            fail("a transfer command names another sector", argument);
        }
        i += 5;
    }
}

void check_refusal(DiskResult result, DiskResult refusal, const char* what) {
    if (refusal == DR_OK) {
        return;
    }
    if (result != refusal) {
        fail(what, result);
    }
    if (fuzz_bridge.messages != 0) {
        fail("a refused transfer reached the wire", unsigned(fuzz_bridge.messages));
    }
}

// The data bytes of every read-back that arrived whole, in order. Once the input runs out every
// later read-back comes back short, so this is the stream the card layer parsed, as far as it
// arrived.
std::vector<uint8_t> received_stream() {
    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t>& reply : fuzz_bridge.received) {
        stream.insert(stream.end(), reply.begin(), reply.end());
    }
    return stream;
}

// CRC16 of a data block as the card computes it (x^16 + x^12 + x^5 + 1, from 0).
uint16_t data_crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc = uint16_t(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// Where in `stream`, from `from` on, the card sent the `size` bytes at `block` as a data block:
// behind a start token and followed by their CRC16. Returns the position after the CRC, or 0
// when the card sent no such block. However the read-backs grouped the bytes, a block that
// reached the caller must be in the stream this way.
size_t block_end(const std::vector<uint8_t>& stream, size_t from, const uint8_t* block,
                 size_t size) {
    const uint16_t crc = data_crc16(block, size);
    for (size_t token = from; token + 1 + size + 2 <= stream.size(); ++token) {
        const uint8_t* at = stream.data() + token;
        if (at[0] == 0xFE && std::memcmp(at + 1, block, size) == 0 &&
            at[1 + size] == uint8_t(crc >> 8) && at[2 + size] == uint8_t(crc)) {
            return token + 1 + size + 2;
        }
    }
    return 0;
}

// Sector k of a read either holds a block the card sent whole, with its token and CRC, after
// the blocks of the sectors before it, or was not touched. A successful read holds every block
// it asked for.
void read_sectors(uint32_t sector, uint32_t count) {
    const size_t size = size_t(count) * SECTOR_SIZE;
    std::unique_ptr<uint8_t[]> buffer = canary_buffer(size);
    const DiskResult refusal = expected_refusal(sector, count, false);
    fuzz_bridge_clear_log();
    const DiskResult result = card_read(0, buffer.get(), sector, uint8_t(count));
    if (!is_result(result)) {
        fail("card_read gave an unknown result", result);
    }
    check_refusal(result, refusal, "card_read did not refuse");
    check_commands(count == 1 ? 17 : 18, 0, address_of(sector));
    const std::vector<uint8_t> stream = received_stream();
    size_t from = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* got = buffer.get() + size_t(k) * SECTOR_SIZE;
        const size_t end = block_end(stream, from, got, SECTOR_SIZE);
        if (result == DR_OK && end == 0) {
            fail("a successful read does not hold the block the card sent", k);
        }
        if (end == 0 && !all_canary(got, SECTOR_SIZE)) {
            fail("a read changed a sector of the caller's buffer without a whole block", k);
        }
        from = end != 0 ? end : from;
    }
}

// Every block on the wire is the caller's sector of the same index; a successful write sent
// each of them.
void write_sectors(uint32_t sector, uint32_t count) {
    const size_t size = size_t(count) * SECTOR_SIZE;
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    for (size_t i = 0; i < size; ++i) {
        data[i] = uint8_t(i * 7 + i / SECTOR_SIZE);
    }
    const DiskResult refusal = expected_refusal(sector, count, true);
    fuzz_bridge_clear_log();
    const DiskResult result = card_write(0, data.get(), sector, uint8_t(count));
    if (!is_result(result)) {
        fail("card_write gave an unknown result", result);
    }
    check_refusal(result, refusal, "card_write did not refuse");
    check_commands(0, count == 1 ? 24 : 25, address_of(sector));
    uint32_t blocks = 0;
    for (const std::vector<uint8_t>& block : fuzz_bridge.sent) {
        if (block.size() != SECTOR_SIZE) {
            continue; // the CRC placeholder
        }
        if (blocks >= count) {
            fail("more blocks written than asked for", blocks);
        }
        if (std::memcmp(block.data(), data.get() + size_t(blocks) * SECTOR_SIZE, SECTOR_SIZE)) {
            fail("a written block differs from the caller's sector", blocks);
        }
        ++blocks;
    }
    if (result == DR_OK && blocks != count) {
        fail("a successful write sent fewer blocks", blocks);
    }
}

// A register read of `size` bytes: untouched on failure; on success a data block register holds
// the block that arrived.
void read_register(DiskControlCode code, size_t size, bool block) {
    std::unique_ptr<uint8_t[]> buffer = canary_buffer(size);
    const bool ready = !(card_status(0) & ST_NOT_INITIALISED);
    fuzz_bridge_clear_log();
    const DiskResult result = card_control(0, code, buffer.get());
    if (result != DR_OK && result != DR_ERROR && !(result == DR_NOT_READY && !ready)) {
        fail("register read gave an unexpected result", result);
    }
    if (!ready && fuzz_bridge.messages != 0) {
        fail("a control call on an uninitialised card reached the wire", code);
    }
    check_commands(0, 0, 0);
    if (result != DR_OK) {
        if (!all_canary(buffer.get(), size)) {
            fail("a failed register read changed the caller's buffer", code);
        }
        return;
    }
    if (block) {
        if (block_end(received_stream(), 0, buffer.get(), size) == 0) {
            fail("a register read does not hold the block the card sent", code);
        }
        return;
    }
    // The OCR bytes are the exchanges just before the one that deselects the card.
    const std::vector<uint8_t>& exchanged = fuzz_bridge.exchanged;
    if (exchanged.size() < size + 1 ||
        std::memcmp(buffer.get(), exchanged.data() + exchanged.size() - size - 1, size) != 0) {
        fail("the OCR read does not hold the bytes the card sent", code);
    }
}

// A control code answered in a buffer of exactly `size` bytes.
DiskResult control(DiskControlCode code, size_t size) {
    std::unique_ptr<uint8_t[]> buffer = canary_buffer(size);
    fuzz_bridge_clear_log();
    const DiskResult result = card_control(0, code, size == 0 ? nullptr : buffer.get());
    check_commands(0, 0, 0);
    if (!is_result(result)) {
        fail("card_control gave an unknown result", result);
    }
    if (result != DR_OK && size != 0 && !all_canary(buffer.get(), size)) {
        fail("a failed control call changed the caller's buffer", code);
    }
    return result;
}

void other_drive() {
    uint8_t sector[SECTOR_SIZE];
    uint32_t value = 0;
    fuzz_bridge_clear_log();
    if (card_init(1) != ST_NOT_INITIALISED || card_status(1) != ST_NOT_INITIALISED ||
        card_read(1, sector, 0, 1) != DR_BAD_PARAMETER ||
        card_write(1, sector, 0, 1) != DR_BAD_PARAMETER ||
        card_control(1, DC_SECTOR_COUNT, &value) != DR_BAD_PARAMETER) {
        fail("drive 1 was not refused", 1);
    }
    if (fuzz_bridge.messages != 0) {
        fail("a call for drive 1 reached the wire", unsigned(fuzz_bridge.messages));
    }
}

void run(uint8_t operation) {
    const uint8_t high = operation >> 4;
    switch (Operation(operation & 0x0F)) {
    case READ_ONE:
        read_sectors(SECTORS[high], 1);
        break;
    case READ_MANY:
        read_sectors(0x1000, high);
        break;
    case WRITE_ONE:
        write_sectors(SECTORS[high], 1);
        break;
    case WRITE_MANY:
        write_sectors(0x1000, high);
        break;
    case READ_CSD:
        read_register(DC_READ_CSD, 16, true);
        break;
    case READ_CID:
        read_register(DC_READ_CID, 16, true);
        break;
    case READ_OCR:
        read_register(DC_READ_OCR, 4, false);
        break;
    case READ_SD_STATUS:
        read_register(DC_READ_SD_STATUS, 64, true);
        break;
    case SECTOR_COUNT:
        control(DC_SECTOR_COUNT, sizeof(uint32_t));
        break;
    case ERASE_BLOCK:
        control(DC_ERASE_BLOCK, sizeof(uint32_t));
        break;
    case SYNC:
        control(DC_SYNC, 0);
        break;
    case SMALL_ANSWERS:
        control(DC_SECTOR_SIZE, sizeof(uint16_t));
        control(DC_CARD_TYPE, sizeof(uint8_t));
        if (control(DiskControlCode(0x20 + high), 1) == DR_OK) {
            fail("an unknown control code was served", 0x20 + high);
        }
        break;
    case INIT:
        fuzz_bridge_clear_log();
        card_init(0);
        check_commands(0, 0, 0);
        break;
    case OTHER_DRIVE:
        other_drive();
        break;
    case READ_FAR:
        read_sectors(SECTORS[high], 1 + (high & 0x07));
        break;
    case NOTHING:
        break;
    }
}

} // namespace

void fuzz_card_replies(const uint8_t* data, size_t size) {
    uint8_t header[HEADER_SIZE];
    std::memset(header, 0xFF, sizeof header);
    std::memcpy(header, data, size < HEADER_SIZE ? size : HEADER_SIZE);
    const size_t skip = size < HEADER_SIZE ? size : HEADER_SIZE;
    stepping_clock_set_step(CLOCK_STEP_MS);
    fuzz_bridge_start(data + skip, size - skip);

    static const CardTypeFlags preset[4] = {0, CARD_MMC, CARD_SD, CARD_SD | CARD_BLOCK_ADDR};
    const uint8_t setup = header[0];
    drive_status = ST_NOT_INITIALISED | ((setup & 0x04) ? ST_WRITE_PROTECTED : 0);
    card_type = 0;
    if (preset[setup & 0x03] != 0) {
        card_type = preset[setup & 0x03];
        drive_status &= DiskStatus(~ST_NOT_INITIALISED);
    } else {
        const DiskStatus status = card_init(0);
        if ((status & ST_NOT_INITIALISED) ? card_type != 0 : card_type == 0) {
            fail("card_init's status and card type disagree", status);
        }
    }
    for (size_t i = 0; i < OPERATIONS; ++i) {
        run(header[1 + i]);
    }
}
