// The working-buffer commands bd, be and bf.
#include <cstdio>

#include "monitor/console.h"
#include "monitor/monitor.h"

WorkBuffer work_buffer{};

namespace {
constexpr uint32_t DUMP_LINES = 32;
constexpr uint32_t DUMP_LAST_OFFSET = WORK_SIZE - DUMP_LINES * 16; // 3584: the dump must fit
} // namespace

// Nothing here checks the offset: the 32 lines cover 512 bytes, so callers must keep it at or
// below DUMP_LAST_OFFSET.
void dump_work_buffer(uint32_t offset) {
    for (uint32_t k = 0; k < DUMP_LINES; ++k) {
        dump_line(&work_buffer[offset + 16 * k], offset + 16 * k, 16);
    }
}

void command_bd(char* args) {
    int32_t number;
    if (parse_number(&args, &number) == 0) {
        return;
    }
    // A negative number turns into a huge unsigned one: -1 becomes 4294967295, which the single
    // check below refuses.
    uint32_t offset = static_cast<uint32_t>(number);
    if (offset > DUMP_LAST_OFFSET) {
        return;
    }
    dump_work_buffer(offset);
}

// Values after the offset are stored until a token fails to parse or the buffer ends. With no
// readable value there, it prompts byte by byte instead.
void command_be(char* args) {
    int32_t number;
    if (parse_number(&args, &number) == 0) {
        return;
    }
    uint32_t offset = static_cast<uint32_t>(number);
    if (offset >= WORK_SIZE) {
        return;
    }
    int32_t value;
    if (parse_number(&args, &value) != 0) {
        do {
            work_buffer[offset++] = static_cast<uint8_t>(value);
        } while (offset < WORK_SIZE && parse_number(&args, &value) != 0);
        return;
    }
    while (offset < WORK_SIZE) {
        std::printf("%04X %02X-", static_cast<unsigned int>(offset & 0xFFFF),
                    static_cast<unsigned int>(work_buffer[offset]));
        if (read_line() == 0) {
            return;
        }
        if (line_buffer[0] == '.') {
            return;
        }
        // An empty line starts with NUL, which is below 32, so Enter keeps the byte and moves on.
        if (static_cast<unsigned char>(line_buffer[0]) < 32) {
            ++offset;
            continue;
        }
        char* answer = line_buffer.data();
        if (parse_number(&answer, &value) != 0) {
            work_buffer[offset++] = static_cast<uint8_t>(value);
        } else {
            // The offset stays put, so the same byte is prompted again.
            std::printf("???\n");
        }
    }
}

void command_bf(char* args) {
    int32_t value;
    if (parse_number(&args, &value) == 0) {
        return;
    }
    // Only the low 8 bits count: 0x1FF fills with 0xFF.
    for (uint8_t& byte : work_buffer) {
        byte = static_cast<uint8_t>(value);
    }
}
