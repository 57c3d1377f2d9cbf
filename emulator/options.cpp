/*
 * Turns the command line into a SimOptions through two tables, one of options and one of fault
 * forms. options_parse looks each argument up in the first table and hands its value to that row's
 * parser, which writes straight into the SimOptions; the --fault row passes its value on to
 * options_parse_fault, which searches the second table. The small parsers report bad input by
 * returning false, and options_parse words the message unless the row has already done so. The
 * help text is built from the same tables, so a new row is both parsed and documented.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace {

// Takes the whole text as one unsigned number or refuses it, leaving `value` untouched. The check
// of the first character is needed because strtoull accepts signs and blanks itself: it would turn
// "-1" into 18446744073709551615.
bool parse_u64(const std::string& text, uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // Decimal, or hexadecimal with 0x; a leading 0 is no octal prefix here.
    int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    // strtoull sets errno on overflow but does not clear it on success, and its overflow result is
    // also a valid number, so a stale errno would refuse good input.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // `end` must have reached the terminator: "12x" stops at the x and is refused. So is "0x",
    // which is too short to count as hexadecimal and stops after its 0.
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

// `max` is inclusive. The comparison is made on the 64-bit value before the cast, which would
// otherwise turn 4294967296 into 0. There is no lower bound here, so callers that refuse 0 test
// the stored value afterwards.
bool parse_u32(const std::string& text, uint32_t& value, uint64_t max = 0xFFFFFFFFull) {
    uint64_t v = 0;
    if (!parse_u64(text, v) || v > max) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Wants exactly two digits per byte, in either case, without prefix or separators. On a bad digit
// `out` keeps the bytes decoded so far, so callers must not use it after false.
template <size_t N>
bool parse_hex(const std::string& text, std::array<uint8_t, N>& out) {
    if (text.size() != 2 * N) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        uint8_t byte = 0;
        for (size_t k = 0; k < 2; ++k) {
            char c = text[2 * i + k];
            uint8_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<uint8_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<uint8_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<uint8_t>(c - 'A' + 10);
            } else {
                return false;
            }
            // The first digit ends up as the high half: "A7" gives 0 * 16 + 10 = 10, then 10 * 16
            // + 7 = 167, which is 0xA7.
            byte = static_cast<uint8_t>(byte * 16 + digit);
        }
        out[i] = byte;
    }
    return true;
}

// Names match exactly and in lower case; `kind` keeps its value when none does.
bool parse_kind(const std::string& text, CardKind& kind) {
    if (text == "mmc") {
        kind = CardKind::MMC;
    } else if (text == "sdv1") {
        kind = CardKind::SD_V1;
    } else if (text == "sdsc") {
        kind = CardKind::SD_SC;
    } else if (text == "sdhc") {
        kind = CardKind::SD_HC;
    } else {
        return false;
    }
    return true;
}

const char* const SIZE_RULE = "a whole number of 512-byte sectors, as bytes or with K, M, G or T: "
                              "at most 4G for mmc, sdv1 and sdsc, 2T for sdhc";

// Splits "name:a:b" at its colons.
std::vector<std::string> split(const std::string& text) {
    // There is at least one part, even for an empty text, and options_parse_fault relies on that
    // when it reads the first. "stall:3:500" gives "stall", "3", "500"; a trailing colon adds an
    // empty last part.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

// A count of events that may be any 63-bit number.
bool parse_count(const std::string& text, int64_t& count) {
    // The bound keeps the cast from going negative. In the fault fields -1 means never, so typed
    // input cannot produce that value, while 0 is accepted.
    uint64_t wide = 0;
    if (!parse_u64(text, wide) || wide > 0x7FFFFFFFFFFFFFFFull) {
        return false;
    }
    count = static_cast<int64_t>(wide);
    return true;
}

// Adds to the set instead of replacing it, so repeating a fault with other sectors collects them
// all; a repeated sector changes nothing.
bool parse_sector_set(const std::string& text, std::set<uint32_t>& set) {
    uint32_t sector = 0;
    if (!parse_u32(text, sector)) {
        return false;
    }
    set.insert(sector);
    return true;
}

// Stores the value even when it is empty, but then returns false, which ends the parse with an
// error.
bool parse_text(const std::string& value, std::string& field) {
    field = value;
    return !value.empty();
}

using Args = std::vector<std::string>;

// Each row holds the form's name, its argument names, its parser and its help. The argument names
// are more than help text: arg_count derives from them how many arguments a form takes, and the
// parsers index `a` without checking because options_parse_fault has compared that count first.
// Changing a row's argument string therefore means changing its parser as well.
const SimFaultForm FAULT_FORMS[] = {
    {"read-error", "SECTOR",
     [](const Args& a, SimOptions& o) { return parse_sector_set(a[0], o.card_faults.read_error); },
     "an error token instead of the start token for\nthat sector"},
    {"no-token", "SECTOR",
     [](const Args& a, SimOptions& o) { return parse_sector_set(a[0], o.card_faults.no_token); },
     "no start token at all for that sector"},
    {"write-refuse", "SECTOR",
     [](const Args& a, SimOptions& o) {
         return parse_sector_set(a[0], o.card_faults.write_refuse);
     },
     "data response 0x0D for a block written to\nthat sector"},
    {"busy-ms", "MS",
     [](const Args& a, SimOptions& o) { return parse_u32(a[0], o.card_faults.busy_ms, 600000); },
     "the card stays busy MS ms after every written\nblock and stop token"},
    {"init-never", "",
     [](const Args&, SimOptions& o) {
         o.card_faults.init_never = true;
         return true;
     },
     "the card never leaves the idle state"},
    {"reject-cmd", "INDEX",
     [](const Args& a, SimOptions& o) {
         uint32_t index = 0;
         // A command index has six bits in the SPI command frame, hence the limit of 63.
         if (!parse_u32(a[0], index, 63)) {
             return false;
         }
         o.card_faults.reject_cmd.insert(index);
         return true;
     },
     "commands of that index are answered 0x04\n"
     "(illegal; with the idle bit 0x01 while idle);\n"
     "CMD and ACMD of one index alike"},
    {"vanish-after-commands", "N",
     [](const Args& a, SimOptions& o) {
         return parse_count(a[0], o.card_faults.vanish_after_commands);
     },
     "after N commands the card answers nothing\n(all 0xFF)"},
    {"vanish-after-writes", "N",
     [](const Args& a, SimOptions& o) {
         return parse_count(a[0], o.card_faults.vanish_after_writes);
     },
     "after N sectors written the card answers\nnothing (a power cut)"},
    {"silent-bridge", "",
     [](const Args&, SimOptions& o) {
         o.bridge_faults.silent = true;
         return true;
     },
     "the bridge never answers, not even the\nhandshake"},
    {"corrupt-replies", "PPM:SEED",
     [](const Args& a, SimOptions& o) {
         // The rate is in parts per million, so 1000000 is the top of the range and stands for
         // every byte. The seed may be any 64-bit number.
         return parse_u32(a[0], o.bridge_faults.corrupt_ppm, 1000000) &&
                parse_u64(a[1], o.bridge_faults.corrupt_seed);
     },
     "each reply byte is replaced by a random one\nwith that rate per million"},
    {"stall", "N:MS",
     [](const Args& a, SimOptions& o) {
         // The order of the tests matters: parse_u64 has to store the count before it is compared
         // with 1. Replies are numbered from 1, so 0 would name none.
         return parse_u64(a[0], o.bridge_faults.stall_reply) && o.bridge_faults.stall_reply >= 1 &&
                parse_u32(a[1], o.bridge_faults.stall_ms, 600000);
     },
     "the bridge holds its replies MS ms before its\n"
     "Nth reply (from 1; handshake, exchange and\n"
     "read-back replies count), then sends them all:\n"
     "delayed, not lost"},
    {"lose-byte", "N",
     [](const Args& a, SimOptions& o) {
         return parse_u64(a[0], o.bridge_faults.lose_byte) && o.bridge_faults.lose_byte >= 1;
     },
     "the bridge never sends its Nth reply byte\n(from 1)"},
};

// Each row holds the section title, name, alias, value placeholder, parser, the result for rows
// without a parser, and help. A null title continues the section above, so the first row of a
// section has to carry it. A null placeholder means that the option takes no value, and a null
// parser makes options_parse return the row's result at once.
const SimOption OPTIONS[] = {
    {"Card and image", "--image", nullptr, "PATH",
     [](const std::string& v, SimOptions& o, std::string&) { return parse_text(v, o.image); },
     ParseResult::OK,
     "card image (created, sparse and zero-filled, when missing; default: card.img).\n"
     "An existing image keeps its size, which must be a whole number of 512-byte\n"
     "sectors"},
    {nullptr, "--size", nullptr, "SIZE",
     [](const std::string& v, SimOptions& o, std::string& error) {
         // Recorded so that image_open can tell a requested size from the default when the image
         // already exists. The bound below is the largest for any type; the smaller limit of the
         // byte-addressed types cannot be judged here, since --type may still follow.
         o.size_given = true;
         // No card type addresses more than 2^32 sectors (2 TiB, sdhc).
         if (options_parse_size(v, o.size) && o.size > 0 && o.size % 512 == 0 &&
             o.size <= (2ull << 40)) {
             return true;
         }
         // A message set here is kept: options_parse writes its general one only when `error` is
         // still empty.
         error = "bad value '" + v + "' for --size: " + SIZE_RULE;
         return false;
     },
     ParseResult::OK,
     "size of a new image: a whole number of 512-byte sectors, as bytes or with K,\n"
     "M, G or T (default 128M); at most 4G for mmc, sdv1 and sdsc, 2T for sdhc"},
    {nullptr, "--type", nullptr, "TYPE",
     [](const std::string& v, SimOptions& o, std::string&) { return parse_kind(v, o.kind); },
     ParseResult::OK,
     "mmc | sdv1 | sdsc | sdhc (default sdhc). sdsc: SD v2, byte addressing, CSD v1;\n"
     "sdhc: SD v2, block addressing, CSD v2. Byte-addressed types hold at most 4 GiB"},
    {nullptr, "--csd", nullptr, "HEX",
     [](const std::string& v, SimOptions& o, std::string&) {
         // The optional needs a value before parse_hex can fill it. It stays set when the digits
         // are bad, but the false returned then ends the whole parse.
         o.csd.emplace();
         return parse_hex(v, *o.csd);
     },
     ParseResult::OK,
     "present this CSD instead of the derived one: its bytes in the order the card\n"
     "sends them, as 32 hex digits"},
    {nullptr, "--cid", nullptr, "HEX",
     [](const std::string& v, SimOptions& o, std::string&) {
         o.cid.emplace();
         return parse_hex(v, *o.cid);
     },
     ParseResult::OK, "the same for the CID (32 hex digits)"},
    {nullptr, "--ocr", nullptr, "HEX",
     [](const std::string& v, SimOptions& o, std::string&) {
         std::array<uint8_t, 4> bytes = {};
         bool ok = parse_hex(v, bytes);
         // The first byte is the most significant: "80FF8000" becomes 0x80FF8000. The casts keep
         // the shift by 24 out of the sign bit of int.
         o.ocr = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                 (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
         return ok;
     },
     ParseResult::OK,
     "the same for the OCR (8 hex digits); its bit 31 stays clear until the card\n"
     "leaves the idle state"},
    {nullptr, "--sd-status", nullptr, "HEX",
     [](const std::string& v, SimOptions& o, std::string&) {
         o.sd_status.emplace();
         return parse_hex(v, *o.sd_status);
     },
     ParseResult::OK, "the same for the SD status (128 hex digits)"},

    {"Card timing", "--response-delay", nullptr, "N",
     [](const std::string& v, SimOptions& o, std::string&) {
         // parse_u32 checks the upper limit and stores the number; the second test then refuses 0.
         return parse_u32(v, o.timing.response_delay, 8) && o.timing.response_delay >= 1;
     },
     ParseResult::OK, "0xFF bytes before each command response, 1 to 8 (default 1)"},
    {nullptr, "--access-delay", nullptr, "N",
     [](const std::string& v, SimOptions& o, std::string&) {
         // NAC is at least one byte.
         return parse_u32(v, o.timing.access_bytes, 100000) && o.timing.access_bytes >= 1;
     },
     ParseResult::OK, "0xFF bytes before each data token, at least 1 (default 1)"},
    {nullptr, "--access-ms", nullptr, "MS",
     [](const std::string& v, SimOptions& o, std::string&) {
         return parse_u32(v, o.timing.access_ms, 60000);
     },
     ParseResult::OK, "further milliseconds before the token of each sector read (default 0)"},
    {nullptr, "--busy-bytes", nullptr, "N",
     [](const std::string& v, SimOptions& o, std::string&) {
         return parse_u32(v, o.timing.busy_bytes, 1000000);
     },
     ParseResult::OK, "busy bytes after each written block, stop token and CMD12 (default 4)"},
    {nullptr, "--init-attempts", nullptr, "N",
     [](const std::string& v, SimOptions& o, std::string&) {
         return parse_u32(v, o.timing.init_attempts, 1000000) && o.timing.init_attempts >= 1;
     },
     ParseResult::OK, "ACMD41 or CMD1 attempts until the card leaves idle, at least 1 (default 3)"},
    {nullptr, "--init-ms", nullptr, "MS",
     [](const std::string& v, SimOptions& o, std::string&) {
         return parse_u32(v, o.timing.init_ms, 600000);
     },
     ParseResult::OK, "and the least milliseconds since the first attempt (default 0)"},

    {"Faults", "--fault", nullptr, "FORM",
     [](const std::string& v, SimOptions& o, std::string& error) {
         return options_parse_fault(v, o, error);
     },
     ParseResult::OK, "inject a fault (repeatable), one of:"},

    {"Link and process", "--port", nullptr, "N",
     [](const std::string& v, SimOptions& o, std::string&) { return parse_u32(v, o.port); },
     ParseResult::OK, "port number to serve: sets TAVREK_COM<N> for COMMAND (default 1)"},
    {nullptr, "--pace", nullptr, "BPS",
     [](const std::string& v, SimOptions& o, std::string&) {
         return parse_u32(v, o.pace_bps) && o.pace_bps > 0;
     },
     ParseResult::OK,
     "model a line of BPS bit/s with 8N1 framing in both directions: a byte from\n"
     "the host counts as arrived, and a reply byte is sent, no sooner than the line\n"
     "allows (default: unpaced)"},
    {nullptr, "--latency", nullptr, "MS",
     [](const std::string& v, SimOptions& o, std::string&) {
         return parse_u32(v, o.latency_ms, 60000);
     },
     ParseResult::OK, "add MS to every reply turnaround (default 0)"},
    {nullptr, "--stats", nullptr, "FILE",
     [](const std::string& v, SimOptions& o, std::string&) { return parse_text(v, o.stats_path); },
     ParseResult::OK,
     "at exit, write statistics as one JSON object: bytes_from_host,\n"
     "bytes_to_host, bridge_commands (handshake, config, control, exchange,\n"
     "readback, unknown), card_commands (\"CMD0\", \"ACMD41\", ...), sectors_read,\n"
     "sectors_written, sectors_erased"},
    {nullptr, "--link", nullptr, "PATH",
     [](const std::string& v, SimOptions& o, std::string&) { return parse_text(v, o.link_path); },
     ParseResult::OK, "also make PATH a symlink to the pseudo-terminal (removed at exit)"},
    {nullptr, "--trace", nullptr, nullptr,
     [](const std::string&, SimOptions& o, std::string&) {
         o.trace = true;
         return true;
     },
     ParseResult::OK, "write every card command to standard error"},
    {nullptr, "--help", "-h", nullptr, nullptr, ParseResult::HELP, "print this text"},
    {nullptr, "--version", nullptr, nullptr, nullptr, ParseResult::VERSION, "print the version"},
};

// In a raw string the line breaks are part of the text. This one ends with a newline, and
// options_help_text puts another before each section title, which gives the blank line between
// them.
const char* const HELP_HEAD = R"(Usage: tavrek-sim [options] [-- COMMAND [ARG...]]
Emulates the serial SPI bridge and an SD/MMC card in SPI mode over an image file, on a
pseudo-terminal. With a COMMAND, starts it with TAVREK_COM<N> naming the terminal, passes standard
input and output through, and exits with its status. Without one, prints the terminal's path and
serves until interrupted. Diagnostics go to standard error, at most one line per kind and second
(then a count of those suppressed), and never hold up the card when standard error is full.
)";

const char* const HELP_TAIL = R"(
Without COMMAND, point the monitor at the terminal it names, e.g. for port 1:
  TAVREK_COM1=/dev/pts/3 tavrek -pb1

Exit status: COMMAND's status (128 + signal number when a signal ended it), 0 after an interrupt
without COMMAND, 1 when the image or the terminal cannot be set up, 2 for a bad command line.
)";

// Where the help of an option starts, and where that of a fault form starts behind it.
constexpr size_t OPTION_COLUMN = 22;
// The 26 columns fit the longest form, "corrupt-replies:PPM:SEED", with its 24 characters and two
// blanks. A longer one would push its first help line out of the column.
constexpr size_t FORM_COLUMN = OPTION_COLUMN + 26;

// `lead` padded to `column` (or two blanks past it), then the help lines, each continued at
// `column`.
void append_entry(std::string& text, std::string lead, const char* help, size_t column) {
    // At least two blanks separate the lead from its help. "  --response-delay N" has 20
    // characters and just fits column 22; one character more would start the help at 23.
    lead.resize(lead.size() + 2 > column ? lead.size() + 2 : column, ' ');
    text += lead;
    for (const char* c = help; *c != '\0'; ++c) {
        text += *c;
        // Indents the line that follows, so a help text must not end with a newline, or a line of
        // blanks would come after it.
        if (*c == '\n') {
            text.append(column, ' ');
        }
    }
    text += '\n';
}

// Matches full names or the alias; abbreviations are not recognised. The pointer refers to the
// static table, so the caller does not own it, and null means unknown.
const SimOption* find_option(const std::string& name) {
    for (const SimOption& option : OPTIONS) {
        if (name == option.name || (option.alias != nullptr && name == option.alias)) {
            return &option;
        }
    }
    return nullptr;
}

// One argument more than there are colons, unless the string is empty: "" gives 0, "SECTOR" gives
// 1 and "PPM:SEED" gives 2.
size_t arg_count(const SimFaultForm& form) {
    size_t count = form.args[0] == '\0' ? 0 : 1;
    for (const char* c = form.args; *c != '\0'; ++c) {
        count += *c == ':' ? 1 : 0;
    }
    return count;
}

} // namespace

// The span refers to a table with static lifetime, so callers may keep it.
std::span<const SimOption> options_table() {
    return OPTIONS;
}

std::span<const SimFaultForm> options_fault_forms() {
    return FAULT_FORMS;
}

// Walks the table in order, so the rows' order is the order of the help. The fault forms are
// listed right below --fault, which is recognised by its name: renaming that option means changing
// the test here too.
std::string options_help_text() {
    std::string text = HELP_HEAD;
    for (const SimOption& option : OPTIONS) {
        if (option.section != nullptr) {
            text += std::string("\n") + option.section + ":\n";
        }
        std::string lead = "  ";
        if (option.alias != nullptr) {
            lead += std::string(option.alias) + ", ";
        }
        lead += option.name;
        if (option.value != nullptr) {
            lead += std::string(" ") + option.value;
        }
        append_entry(text, lead, option.help, OPTION_COLUMN);
        if (option.parse != nullptr && std::string(option.name) == "--fault") {
            for (const SimFaultForm& form : FAULT_FORMS) {
                std::string spelled = std::string(OPTION_COLUMN, ' ') + form.name;
                if (form.args[0] != '\0') {
                    spelled += std::string(":") + form.args;
                }
                append_entry(text, spelled, form.help, FORM_COLUMN);
            }
        }
    }
    return text + HELP_TAIL;
}

// Reads decimal digits and an optional unit of 1024 or a power of it, in either case: "128M" is
// 128 << 20 = 134217728. `size` is left alone on failure. Whether the result is a whole number of
// sectors is for the caller to check.
bool options_parse_size(const std::string& text, uint64_t& size) {
    if (text.empty()) {
        return false;
    }
    std::string digits = text;
    uint32_t shift = 0;
    switch (text.back()) {
    case 'K':
    case 'k':
        shift = 10;
        break;
    case 'M':
    case 'm':
        shift = 20;
        break;
    case 'G':
    case 'g':
        shift = 30;
        break;
    case 'T':
    case 't':
        shift = 40;
        break;
    default:
        break;
    }
    if (shift != 0) {
        digits.pop_back();
    }
    // Keeps out the hexadecimal form that parse_u64 would accept. A unit without a number, such as
    // "K", passes this loop with no digits and is refused by parse_u64 as empty.
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    uint64_t value = 0;
    // Compares with the largest number that survives the shift, because bits shifted out would be
    // lost silently. For T that is 2^64 - 1 shifted right by 40, or 16777215, so "16777216T" is
    // refused.
    if (!parse_u64(digits, value) || value > (~0ull >> shift)) {
        return false;
    }
    size = value << shift;
    return true;
}

// An unknown name, a wrong number of arguments and a bad value all end in the same message.
// Parsers that succeed add to or overwrite what earlier --fault options set, so several faults can
// be combined.
bool options_parse_fault(const std::string& form, SimOptions& options, std::string& error) {
    std::vector<std::string> parts = split(form);
    std::vector<std::string> args(parts.begin() + 1, parts.end());
    for (const SimFaultForm& f : FAULT_FORMS) {
        // The count is compared before the parser runs, which keeps the parser's indexing within
        // `args`. "stall:3" fails here with one argument instead of two, and so does
        // "init-never:", whose colon adds an empty argument.
        if (parts[0] == f.name && args.size() == arg_count(f) && f.parse(args, options)) {
            return true;
        }
    }
    error = "unknown or malformed fault '" + form + "' (see --help for the forms)";
    return false;
}

// Works from left to right and stops at the first error, at an option that ends the run, or at
// "--". A later single-valued option overrides an earlier one. After ERROR, `options` may be
// partly filled and `error` holds the message.
ParseResult options_parse(int argc, const char* const* argv, SimOptions& options,
                          std::string& error) {
    // Both start fresh, so nothing from an earlier call remains; the test for an empty `error`
    // below depends on this.
    options = SimOptions{};
    error.clear();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            // Everything behind "--" goes to the command unchanged, including words that look like
            // options of this program.
            for (int k = i + 1; k < argc; ++k) {
                options.command.push_back(argv[k]);
            }
            if (options.command.empty()) {
                error = "'--' must be followed by a command";
                return ParseResult::ERROR;
            }
            break;
        }
        // Splits at the first equals sign, and only in arguments that begin with "--":
        // "--size=64M" gives the name "--size" and the value "64M", and a value may contain
        // further equals signs. Without one, substr takes the whole argument as the name.
        size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        std::string name = arg.substr(0, equals);
        const SimOption* option = find_option(name);
        // An empty argument is no problem for arg[0], which is then the terminating null
        // character; it falls through to the message for an unexpected argument.
        if (option == nullptr && arg[0] == '-') {
            error = "unknown option " + name + " (see --help)";
            return ParseResult::ERROR;
        }
        if (option == nullptr) {
            error = "unexpected argument '" + arg + "' (a command goes after '--')";
            return ParseResult::ERROR;
        }
        std::string value;
        if (option->value == nullptr && equals != std::string::npos) {
            error = "option " + name + " takes no value";
            return ParseResult::ERROR;
        } else if (option->value != nullptr && equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (option->value != nullptr && i + 1 < argc) {
            // The next argument is taken whatever it looks like, so "--image --trace" names an
            // image "--trace". Advancing `i` keeps the loop from reading it again as an option.
            value = argv[++i];
        } else if (option->value != nullptr) {
            error = "option " + name + " needs a value";
            return ParseResult::ERROR;
        }
        if (option->parse == nullptr) {
            // --help and --version take effect on the spot: arguments after them are not examined,
            // while an error before them has already been returned.
            return option->ends;
        }
        if (!option->parse(value, options, error)) {
            if (error.empty()) {
                error = "bad value '" + value + "' for " + name + " (see --help)";
            }
            return ParseResult::ERROR;
        }
    }
    return ParseResult::OK;
}
