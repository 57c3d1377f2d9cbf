/*
 * Pins down the monitor's number parser, its two printing functions and its bit field reader. The
 * parser's cases check return value, result and stop position together, because successive calls
 * share one position pointer to walk along a command line. Printed lines are compared whole, as
 * capture_stdout() collects them, so spacing counts too.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "monitor/console.h"
#include "tests/monitor/capture.h"

namespace {

struct NumberCase {
    const char* text;
    int ok;
    int32_t value; // when ok
    size_t stop;   // where the position is left
};

// A leading 0 means octal, so "017" is 15 and "08" stops at the 8. A bare "0x" or "0b" reads as
// zero. Values wrap modulo 2^32: 0xFFFFFFFF gives -1 and 4294967296 gives 0. A tab ends a number
// but is not skipped before one.
const NumberCase number_cases[] = {
    {"  42", 1, 42, 4},       {"-0x10", 1, -16, 5}, {"0b101", 1, 5, 5},  {"017", 1, 15, 3},
    {"0", 1, 0, 1},           {"0 7", 1, 0, 1},     {"12 34", 1, 12, 2}, {"0x", 1, 0, 2},
    {"0b", 1, 0, 2},          {"0xab", 1, 171, 4},  {"0xAB", 1, 171, 4}, {"0xFFFFFFFF", 1, -1, 10},
    {"4294967296", 1, 0, 10}, {"-1", 1, -1, 2},     {"7\t", 1, 7, 1},    {"", 0, 0, 0},
    {"   ", 0, 0, 3},         {"+5", 0, 0, 0},      {"- 5", 0, 0, 1},    {"-", 0, 0, 1},
    {"0X10", 0, 0, 1},        {"0B1", 0, 0, 1},     {"08", 0, 0, 1},     {"0x1:", 0, 0, 3},
    {"0x1G", 0, 0, 3},        {"12ab", 0, 0, 2},    {"1a", 0, 0, 1},     {"0b102", 0, 0, 4},
    {"\t5", 0, 0, 0},         {"9\xC8", 0, 0, 1}, // bytes above 127 are characters, not ends
};

} // namespace

TEST(ParseNumber, ReadsEveryNotationAndStopsWhereItShould) {
    for (const NumberCase& c : number_cases) {
        char text[32];
        std::strcpy(text, c.text);
        char* position = text;
        // A marker value: a failed parse must leave the result untouched.
        int32_t result = 12345;
        int ok = parse_number(&position, &result);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        EXPECT_EQ(result, c.ok ? c.value : 12345) << '"' << c.text << '"';
        EXPECT_EQ(static_cast<size_t>(position - text), c.stop) << '"' << c.text << '"';
    }
}

TEST(ParseNumber, ConsecutiveCallsReadEachNumber) {
    char text[] = " 1 0x20   -3 x";
    char* position = text;
    int32_t a = 0, b = 0, c = 0, d = 99;
    EXPECT_EQ(parse_number(&position, &a), 1);
    EXPECT_EQ(parse_number(&position, &b), 1);
    EXPECT_EQ(parse_number(&position, &c), 1);
    EXPECT_EQ(parse_number(&position, &d), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 32);
    EXPECT_EQ(c, -3);
    EXPECT_EQ(d, 99);
    EXPECT_STREQ(position, "x"); // the rest of the line is a path argument
}

TEST(DumpLine, PrintsAddressHexAndPrintableColumn) {
    uint8_t letters[16];
    for (int i = 0; i < 16; ++i) {
        letters[i] = static_cast<uint8_t>(0x41 + i);
    }
    EXPECT_EQ(capture_stdout([&] { dump_line(letters, 0x1F0, 16); }),
              "000001F0  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n");

    // 0x20 and 0x7E are the first and last bytes shown as themselves; their neighbours become
    // dots. A short line is not padded, so the text column follows the sixth byte directly.
    const uint8_t edges[6] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0xFF};
    EXPECT_EQ(capture_stdout([&] { dump_line(edges, 0xFFFFFFFF, 6); }),
              "FFFFFFFF  00 1F 20 7E 7F FF .. ~..\n");
}

TEST(PrintResult, NamesEveryCodeAndLeavesUnknownOnesBlank) {
    const struct {
        unsigned int code;
        const char* line;
    } cases[] = {
        {0, "rc=0 FR_OK\n"},
        {1, "rc=1 FR_NOT_READY\n"},
        {3, "rc=3 FR_NO_PATH\n"},
        {8, "rc=8 FR_RW_ERROR\n"},
        {12, "rc=12 FR_INVALID_OBJECT\n"},
        {13, "rc=13 FR_MKFS_ABORTED\n"},
        {14, "rc=14 FR_\n"},
        {20, "rc=20 FR_\n"},
        {4000000000u, "rc=4000000000 FR_\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture_stdout([&] { print_result(c.code); }), c.line);
    }
}

TEST(GetBits, ExtractsFieldsAcrossByteBoundaries) {
    const uint8_t a[2] = {0x40, 0x0E};
    const uint8_t b[2] = {0x12, 0x34};
    const uint8_t c[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x80};
    EXPECT_EQ(get_bits(a, 0, 2), 1u);
    EXPECT_EQ(get_bits(a, 12, 4), 14u);
    EXPECT_EQ(get_bits(b, 4, 8), 0x23u);
    EXPECT_EQ(get_bits(b, 3, 0), 0u);
    EXPECT_EQ(get_bits(c, 0, 32), 0xDEADBEEFu);
    // Bits count from the top of the first byte. Starting at bit 1, 32 bits reach into a fifth
    // byte: 0xDEADBEEF shifted left once, with the top bit of 0x80 filling the last place.
    EXPECT_EQ(get_bits(c, 1, 32), 0xBD5B7DDFu);
    EXPECT_EQ(get_bits(c, 15, 1), 1u);
}
