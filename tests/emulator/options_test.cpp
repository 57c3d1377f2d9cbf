// The command line: every fault spelling, sizes, registers and the help text.
#include <gtest/gtest.h>

#include "emulator/options.h"

namespace {

// Puts the program name in front, since options_parse takes an argument vector laid out like
// main's, so the tests list only what a user types after it. The vector is a copy, so the
// insertion leaves the caller's list alone. No null pointer follows the last entry, so the count
// alone marks the end.
ParseResult parse(std::vector<const char*> args, SimOptions& options, std::string& error) {
    args.insert(args.begin(), "tavrek-sim");
    return options_parse(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(Options, DefaultsAndCommandAfterDoubleDash) {
    SimOptions o;
    std::string error;
    // Everything after the double dash belongs to the command, even a word such as -pb1:312500
    // that itself starts with a dash.
    ASSERT_EQ(parse({"--", "tavrek", "-pb1:312500"}, o, error), ParseResult::OK);
    EXPECT_EQ(o.image, "card.img");
    EXPECT_EQ(o.size, 128ull << 20);
    EXPECT_EQ(o.kind, CardKind::SD_HC);
    EXPECT_EQ(o.port, 1u);
    EXPECT_EQ(o.command, (std::vector<std::string>{"tavrek", "-pb1:312500"}));
    // Zero stands for no --pace given; the option itself refuses 0, as the table of malformed
    // values checks.
    EXPECT_EQ(o.pace_bps, 0u);
    // Help has its own result, so a caller can tell it from a normal start and from an error.
    EXPECT_EQ(parse({"--help"}, o, error), ParseResult::HELP);
}

TEST(Options, EveryFaultFormParses) {
    SimOptions o;
    std::string error;
    // All forms go through one call, so they must also add up without overwriting each other. The
    // last one uses the --fault=value spelling in place of two separate arguments.
    ASSERT_EQ(parse({"--fault",
                     "read-error:12",
                     "--fault",
                     "no-token:13",
                     "--fault",
                     "write-refuse:0x10",
                     "--fault",
                     "busy-ms:250",
                     "--fault",
                     "init-never",
                     "--fault",
                     "reject-cmd:41",
                     "--fault",
                     "vanish-after-commands:100",
                     "--fault",
                     "vanish-after-writes:5",
                     "--fault",
                     "silent-bridge",
                     "--fault",
                     "corrupt-replies:500:42",
                     "--fault",
                     "stall:7:1200",
                     "--fault",
                     "lose-byte:300",
                     "--fault=read-error:14"},
                    o, error),
              ParseResult::OK)
        << error;
    const CardFaults& f = o.card_faults;
    // A repeated fault adds to the set: 12 comes from the first argument pair and 14 from the last
    // argument.
    EXPECT_EQ(f.read_error, (std::set<uint32_t>{12, 14}));
    EXPECT_EQ(f.no_token, (std::set<uint32_t>{13}));
    // Numbers may be hexadecimal: 0x10 is sector 16.
    EXPECT_EQ(f.write_refuse, (std::set<uint32_t>{16}));
    EXPECT_EQ(f.busy_ms, 250u);
    EXPECT_TRUE(f.init_never);
    EXPECT_EQ(f.reject_cmd, (std::set<uint32_t>{41}));
    EXPECT_EQ(f.vanish_after_commands, 100);
    EXPECT_EQ(f.vanish_after_writes, 5);
    EXPECT_TRUE(o.bridge_faults.silent);
    // The two numbers are told apart by position: 500:42 gives 500 ppm and seed 42, and
    // stall:7:1200 below gives reply 7 and 1200 ms.
    EXPECT_EQ(o.bridge_faults.corrupt_ppm, 500u);
    EXPECT_EQ(o.bridge_faults.corrupt_seed, 42u);
    EXPECT_EQ(o.bridge_faults.stall_reply, 7u);
    EXPECT_EQ(o.bridge_faults.stall_ms, 1200u);
    EXPECT_EQ(o.bridge_faults.lose_byte, 300u);
}

TEST(Options, MalformedValuesAreRefusedWithAMessage) {
    // Several rows sit just past a limit: command indices have six bits, so 64 is one too many,
    // and 1000001 is one more than a million parts per million. The twenty nines do not fit in 64
    // bits, whose largest value is 18446744073709551615. Others lack a value, carry one too many,
    // or give a register the wrong number of digits.
    const std::vector<std::vector<const char*>> bad = {
        {"--fault", "read-error"},
        {"--fault", "read-error:x"},
        {"--fault", "read-error:-1"},
        {"--fault", "init-never:1"},
        {"--fault", "reject-cmd:64"},
        {"--fault", "corrupt-replies:5"},
        {"--fault", "corrupt-replies:1000001:1"},
        {"--fault", "stall:0:100"}, // replies count from 1
        {"--fault", "stall:5"},
        {"--fault", "stall:5:600001"},
        {"--fault", "lose-byte:0"},
        {"--fault", "vanish"},
        {"--fault", "busy-ms:"},
        {"--size", "100"},
        {"--size", "0"},
        {"--size", "12T"},
        {"--size", "99999999999999999999"},
        {"--type", "sdxc"},
        {"--csd", "00"},
        {"--cid", "0000000000000000000000000000000"},
        {"--ocr", "C0FF80"},
        {"--ocr", "C0FF80GG"},
        {"--sd-status", "00"},
        {"--response-delay", "0"},
        {"--response-delay", "9"},
        {"--access-delay", "0"}, // at least one byte comes before a data token
        {"--init-attempts", "0"},
        {"--pace", "0"},
        {"--port"},
        {"--bogus", "1"},
        {"--bogus"},
        {"--size", "100"},
        {"--size", "1P"},
        {"stray"},
        {"--"},
    };
    for (const auto& args : bad) {
        // Fresh options and an empty message for each row, so that a message found below can only
        // come from this call.
        SimOptions o;
        std::string error;
        // Rows such as --port alone have one element, so the second is read only when it exists.
        EXPECT_EQ(parse(args, o, error), ParseResult::ERROR)
            << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_NE(error, "");
    }
}

TEST(Options, SizesTakeBinarySuffixes) {
    // Suffixes are powers of 1024 in either case, and a bare number is bytes: 1536k is 1536 * 1024
    // = 1572864. The ull keeps shifts such as 2 << 30 from overflowing an int.
    const std::pair<const char*, uint64_t> cases[] = {{"512", 512},
                                                      {"4K", 4096},
                                                      {"128M", 128ull << 20},
                                                      {"2g", 2ull << 30},
                                                      {"1536k", 1536ull << 10},
                                                      {"1T", 1ull << 40},
                                                      {"2t", 2ull << 40}};
    for (const auto& [text, size] : cases) {
        // No case expects 0, so a parser that returned true without storing a size would fail
        // here.
        uint64_t value = 0;
        EXPECT_TRUE(options_parse_size(text, value)) << text;
        EXPECT_EQ(value, size) << text;
    }
}

TEST(Options, RegistersAreHexBytesInSendingOrder) {
    SimOptions o;
    std::string error;
    // 32 digits make 16 bytes, the first pair being byte 0. Digits 16 to 19 are 3B37, hence bytes
    // 8 and 9 below.
    std::string csd = "400E00325B5900003B377F800A4000"
                      "01";
    std::string status(128, '0');
    // Two digits make a byte, so digit 20 is the high half of byte 10, which becomes 0x90.
    status[20] = '9';
    ASSERT_EQ(
        parse({"--csd", csd.c_str(), "--ocr", "c0ff8000", "--sd-status", status.c_str()}, o, error),
        ParseResult::OK)
        << error;
    EXPECT_EQ((*o.csd)[8], 0x3B);
    EXPECT_EQ((*o.csd)[9], 0x37);
    // The four bytes form one number with the first byte highest, and lower-case digits are
    // accepted.
    EXPECT_EQ(*o.ocr, 0xC0FF8000u);
    EXPECT_EQ((*o.sd_status)[10], 0x90);
}

TEST(Options, HelpNamesEveryFaultAndOption) {
    std::string help = options_help_text();
    // This list is kept by hand: a new fault or option is checked here only once its word is
    // added.
    for (const char* word : {"read-error:SECTOR",
                             "no-token:SECTOR",
                             "write-refuse:SECTOR",
                             "busy-ms:MS",
                             "init-never",
                             "reject-cmd:INDEX",
                             "vanish-after-commands:N",
                             "vanish-after-writes:N",
                             "silent-bridge",
                             "corrupt-replies:PPM:SEED",
                             "stall:N:MS",
                             "lose-byte:N",
                             "--image",
                             "--size",
                             "--type",
                             "--port",
                             "--csd",
                             "--cid",
                             "--ocr",
                             "--sd-status",
                             "--pace",
                             "--latency",
                             "--stats",
                             "--link",
                             "--response-delay",
                             "--access-delay",
                             "--access-ms",
                             "--busy-bytes",
                             "--init-attempts",
                             "--init-ms",
                             "--trace"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // The table's help lines are wrapped by hand: none may run past a wide terminal's width.
    size_t start = 0;
    // The length leaves out the newline, and the next search starts just after it. For "ab\ncd\n"
    // the lines measured are 0 to 2 and 3 to 5.
    for (size_t end = help.find('\n'); end != std::string::npos; end = help.find('\n', start)) {
        EXPECT_LE(end - start, 100u) << help.substr(start, end - start);
        start = end + 1;
    }
}

// Every row of the tables parses a value of its own form, and a form missing an argument or
// with one too many is refused.
TEST(Options, EveryFormOfTheTableTakesItsArguments) {
    for (const SimFaultForm& form : options_fault_forms()) {
        std::string args = form.args;
        // Builds a value from the form's own argument text: one ":1" if it has any, then another
        // for each colon in it. PPM:SEED thus gives corrupt-replies:1:1, and init-never stays
        // bare. The number 1 has to be valid in every position of every form.
        std::string spelled = form.name + std::string(args.empty() ? "" : ":1");
        for (char c : args) {
            spelled += c == ':' ? ":1" : "";
        }
        SimOptions o;
        std::string error;
        EXPECT_TRUE(options_parse_fault(spelled, o, error)) << spelled << ": " << error;
        EXPECT_FALSE(options_parse_fault(spelled + ":1", o, error)) << spelled << ":1";
        // A form without arguments is complete as a bare name, so only the others must refuse it.
        if (!args.empty()) {
            EXPECT_FALSE(options_parse_fault(form.name, o, error)) << form.name;
        }
    }
}

} // namespace

// An option the parser does not know is named as such, also where a value could follow it.
TEST(Options, UnknownOptionsAndVersion) {
    SimOptions o;
    std::string error;
    // An option before --version does not hide it, and no command is needed.
    EXPECT_EQ(parse({"--size", "1M", "--version"}, o, error), ParseResult::VERSION);
    for (const char* unknown : {"--bogus", "--verbose"}) {
        EXPECT_EQ(parse({unknown, "--size", "1M"}, o, error), ParseResult::ERROR);
        // The whole message is compared, so the parser's wording and this line change together.
        // Because the string is reused, the second message must replace the first, not be appended
        // to it.
        EXPECT_EQ(error, std::string("unknown option ") + unknown + " (see --help)");
    }
}
