#include "monitor/console.h"

#include <cstdio>

#include "platform/terminal.h"

LineBuffer line_buffer{};
uint8_t echo_input = 0;
uint8_t command_failed = 0;

namespace {

// Set once standard input has ended, so that no later read waits or reuses an old line.
bool input_ended = false;
// Set when a read found nothing more: the loop then ends without a further prompt.
bool input_empty = false;

// Names of the file-system results in code order; the empty text after the last ends the list.
const char result_names[] = "OK\0NOT_READY\0NO_FILE\0NO_PATH\0INVALID_NAME\0INVALID_DRIVE\0"
                            "DENIED\0EXIST\0RW_ERROR\0WRITE_PROTECTED\0NOT_ENABLED\0"
                            "NO_FILESYSTEM\0INVALID_OBJECT\0MKFS_ABORTED\0";

// NUL counts as an end too, which stops the digit loop at the end of the text. The cast keeps
// bytes from 128 up from comparing as negative where char is signed.
bool ends_token(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

} // namespace

int read_line() {
    std::fflush(stdout);
    if (input_ended) {
        input_empty = true;
        return 0;
    }
    // Waiting for the operator (the prompt, the be dialogue, the fm question), an interrupt ends
    // the monitor as it always did; the command that asked goes on noting them afterwards.
    const int noting = terminal_noting_interrupts();
    if (noting != 0) {
        terminal_note_interrupts(0);
    }
    uint32_t length = 0;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (length < LINE_SIZE - 1) {
            line_buffer[length++] = static_cast<char>(c);
        }
    }
    if (noting != 0) {
        terminal_note_interrupts(1);
    }
    if (c == EOF) {
        input_ended = true;
        if (length == 0) {
            line_buffer[0] = '\0';
            input_empty = true;
            return 0;
        }
    }
    if (length > 0 && line_buffer[length - 1] == '\r') {
        --length; // scripts written with CRLF line ends
    }
    line_buffer[length] = '\0';
    if (echo_input != 0) {
        std::printf("%s\n", line_buffer.data());
    }
    return 1;
}

int input_exhausted() {
    return input_empty ? 1 : 0;
}

int parse_number(char** position, int32_t* result) {
    char* p = *position;
    while (*p == ' ') {
        ++p;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    uint32_t base = 10;
    if (*p >= '1' && *p <= '9') {
        base = 10;
    } else if (*p == '0') {
        ++p;
        if (ends_token(*p)) {
            *result = 0;
            *position = p;
            return 1;
        }
        if (*p == 'x') {
            ++p;
            base = 16;
        } else if (*p == 'b') {
            ++p;
            base = 2;
        } else if (*p >= '0' && *p <= '9') {
            // The digit is not skipped here, so the loop below checks it too: 08 fails because 8
            // is no octal digit.
            base = 8;
        } else {
            *position = p;
            return 0;
        }
    } else {
        *position = p;
        return 0;
    }
    uint32_t value = 0;
    while (!ends_token(*p)) {
        char c = *p;
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'Z') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            *position = p;
            return 0;
        }
        // Letters count from 10 in every base, so this one test refuses them where they do not
        // belong: in 19a, A is 10 and fails in base 10.
        if (digit >= base) {
            *position = p;
            return 0;
        }
        // For 0x1F the value goes from 1 to 1 * 16 + 15 = 31.
        value = value * base + digit; // wraps in 32 bits by design
        ++p;
    }
    if (negative) {
        value = 0u - value;
    }
    *result = static_cast<int32_t>(value);
    *position = p;
    return 1;
}

void dump_line(const uint8_t* bytes, uint32_t address, uint32_t count) {
    std::printf("%08lX ", static_cast<unsigned long>(address));
    for (uint32_t i = 0; i < count; ++i) {
        std::printf(" %02X", static_cast<unsigned int>(bytes[i]));
    }
    std::printf(" ");
    for (uint32_t i = 0; i < count; ++i) {
        std::printf("%c", bytes[i] >= 32 && bytes[i] <= 126 ? bytes[i] : '.');
    }
    std::printf("\n");
}

int interrupt_requested() {
    if (terminal_interrupted() == 0) {
        return 0;
    }
    command_failed = 1;
    return 1;
}

void print_interrupted() {
    std::printf("Interrupted.\n");
}

void print_interrupted_transfer(uint32_t done) {
    std::printf("Interrupted after %lu bytes.\n", static_cast<unsigned long>(done));
}

void print_result(unsigned int result) {
    const char* name = result_names;
    // Each pass skips one name and its NUL, so 2 lands on NO_FILE. A code beyond the list stops at
    // the empty text and prints no name.
    for (unsigned int i = 0; i < result && *name != '\0'; ++i) {
        while (*name != '\0') {
            ++name;
        }
        ++name;
    }
    if (result != 0) {
        command_failed = 1;
    }
    std::printf("rc=%u FR_%s\n", result, name);
}

// Position 6 with width 4 over bytes 01 80 starts at mask 0x02, crosses into the second byte after
// two bits and collects 0110, which is 6.
uint32_t get_bits(const uint8_t* image, uint32_t position, uint32_t width) {
    uint32_t byte = position / 8;
    uint8_t mask = static_cast<uint8_t>(0x80u >> (position % 8));
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        value = (value << 1) | ((image[byte] & mask) != 0 ? 1u : 0u);
        mask = static_cast<uint8_t>(mask >> 1);
        if (mask == 0) {
            mask = 0x80;
            ++byte;
        }
    }
    return value;
}
