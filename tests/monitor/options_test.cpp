/*
 * Checks parse_options by its return value and by what it leaves in the globals port_number and
 * bit_rate. Both tests call it through run, which resets those globals first, so no result depends
 * on an earlier case.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "monitor/monitor.h"

namespace {

struct OptionCase {
    std::vector<std::string> args;
    // Expected return value; when it is 0, port and rate are not compared.
    int valid;
    uint32_t port;
    uint32_t rate;
};

const OptionCase option_cases[] = {
    {{}, 1, 1, 312500},
    {{"-PB3:115200"}, 1, 3, 115200},
    {{"-Pb2:9600"}, 1, 2, 9600},
    {{"-pb4"}, 1, 4, 312500},
    {{"-pb:9600"}, 1, 0, 9600},
    {{"-pb2:"}, 1, 2, 0},
    {{"-pb3", "-pb5"}, 1, 5, 312500},
    {{"-pb 7"}, 1, 7, 312500}, // leading white space is accepted
    {{"-pb+7"}, 1, 7, 312500},
    {{"-pb4294967295:4294967295"}, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}, // the largest that fit
    // Negative, or beyond 32 bits: no port or rate anyone means.
    {{"-pb-1"}, 0, 0, 0},
    {{"-pb1:-5"}, 0, 0, 0},
    {{"-pb -2"}, 0, 0, 0},
    {{"-pb99999999999"}, 0, 0, 0},
    {{"-pb4294967296"}, 0, 0, 0},
    {{"-pb1:4294967296"}, 0, 0, 0},
    {{"-pb1:18446744073709551617"}, 0, 0, 0}, // 2^64 + 1: no wrap to a small number either
    {{"-pb1\t"}, 1, 1, 312500},               // a control character ends the argument
    {{"-pb3x"}, 0, 0, 0},
    {{"pb3"}, 0, 0, 0},
    {{"-px3"}, 0, 0, 0},
    {{"-pb3:96k"}, 0, 0, 0},
    {{"-pb1", "x"}, 0, 0, 0},
    {{"-"}, 0, 0, 0},
};

int run(const std::vector<std::string>& args) {
    std::vector<std::string> texts{"tavrek"};
    texts.insert(texts.end(), args.begin(), args.end());
    // The pointers refer into texts, so it must be complete before they are taken: a later
    // insertion could move the strings.
    std::vector<char*> argv;
    for (std::string& t : texts) {
        argv.push_back(t.data());
    }
    argv.push_back(nullptr);
    // Options that leave out a part keep these values: "-pb4" changes the port and still expects
    // rate 312500.
    port_number = 1;
    bit_rate = 312500;
    return parse_options(static_cast<int>(texts.size()), argv.data());
}

} // namespace

TEST(ParseOptions, AcceptsPortAndRateForms) {
    for (const OptionCase& c : option_cases) {
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        ASSERT_EQ(run(c.args), c.valid) << shown;
        if (c.valid) {
            EXPECT_EQ(port_number, c.port) << shown;
            EXPECT_EQ(bit_rate, c.rate) << shown;
        }
    }
}

TEST(ParseOptions, LooksAtNineteenArgumentsOnly) {
    std::vector<std::string> args(19, "-pb2");
    // Lands in argv[20], after the program name and 19 options, so it goes unread.
    args.push_back("bogus");
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(port_number, 2u);
    // This is argv[19], the last argument examined, so now parsing fails.
    args[18] = "bogus";
    EXPECT_EQ(run(args), 0);
}
