/*
 * Turns the command line into a SimOptions, or into a request for help or the version, or an error
 * text. options_parse walks the arguments from left to right, finds the value of each option and
 * hands it to a small parser for numbers, hex registers, card types, sizes or faults; these report
 * plain success or failure, and options_parse words most of the messages. Fault forms take a path
 * of their own through options_parse_fault, which can be called repeatedly and adds to the same
 * SimOptions. Limits are checked here while parsing, but whatever depends on the image file or on
 * several options together is left to the caller.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>

// The limits named in this text are enforced by options_parse and options_parse_fault below, so a
// change to one needs the same change in the other.
const char* const SIM_HELP_TEXT = R"(Usage: tavrek-sim [options] [-- COMMAND [ARG...]]
Emulates the serial SPI bridge and an SD/MMC card in SPI mode over an image file, on a
pseudo-terminal. With a COMMAND, starts it with TAVREK_COM<N> naming the terminal, passes standard
input and output through, and exits with its status. Without one, prints the terminal's path and
serves until interrupted. Diagnostics go to standard error, at most one line per kind and second
(then a count of those suppressed), and never hold up the card when standard error is full.

Card and image:
  --image PATH      card image (created, sparse and zero-filled, when missing; default: card.img).
                    An existing image keeps its size, which must be a whole number of 512-byte sectors
  --size SIZE       size of a new image: a whole number of 512-byte sectors, as bytes or with K, M, G
                    or T (default 128M); at most 4G for mmc, sdv1 and sdsc, 2T for sdhc
  --type TYPE       mmc | sdv1 | sdsc | sdhc (default sdhc). sdsc: SD v2, byte addressing, CSD v1;
                    sdhc: SD v2, block addressing, CSD v2. Byte-addressed types hold at most 4 GiB
  --csd HEX --cid HEX --ocr HEX --sd-status HEX
                    present these register contents instead of the derived ones: the bytes in the order
                    the card sends them, as hex digits (32 for CSD and CID, 8 for OCR, 128 for SD status).
                    OCR bit 31 stays clear until the card leaves the idle state

Card timing:
  --response-delay N  0xFF bytes before each command response, 1 to 8 (default 1)
  --access-delay N    0xFF bytes before each data token, at least 1 (default 1)
  --access-ms MS      further milliseconds before the token of each sector read (default 0)
  --busy-bytes N      busy bytes after each written block, stop token and CMD12 (default 4)
  --init-attempts N   ACMD41 or CMD1 attempts until the card leaves idle, at least 1 (default 3)
  --init-ms MS        and the least milliseconds since the first attempt (default 0)

Faults:
  --fault FORM      inject a fault (repeatable), one of:
                      read-error:SECTOR        an error token instead of the start token for that sector
                      no-token:SECTOR          no start token at all for that sector
                      write-refuse:SECTOR      data response 0x0D for a block written to that sector
                      busy-ms:MS               the card stays busy MS ms after every written block and stop token
                      init-never               the card never leaves the idle state
                      reject-cmd:INDEX         commands of that index are answered 0x04 (illegal; with the
                                               idle bit 0x01 while idle); CMD and ACMD of one index alike
                      vanish-after-commands:N  after N commands the card answers nothing (all 0xFF)
                      vanish-after-writes:N    after N sectors written the card answers nothing (a power cut)
                      silent-bridge            the bridge never answers, not even the handshake
                      corrupt-replies:PPM:SEED each reply byte is replaced by a random one with that rate per million

Link and process:
  --port N          port number to serve: sets TAVREK_COM<N> for COMMAND (default 1)
  --pace BPS        model a line of BPS bit/s with 8N1 framing in both directions: a byte from the host
                    counts as arrived, and a reply byte is sent, no sooner than the line allows (default: unpaced)
  --latency MS      add MS to every reply turnaround (default 0)
  --stats FILE      at exit, write statistics as one JSON object: bytes_from_host, bytes_to_host,
                    bridge_commands (handshake, config, control, exchange, readback, unknown),
                    card_commands ("CMD0", "ACMD41", ...), sectors_read, sectors_written,
                    sectors_erased
  --link PATH       also make PATH a symlink to the pseudo-terminal (removed at exit)
  --trace           write every card command to standard error
  -h, --help        print this text
  --version         print the version

Without COMMAND, point the monitor at the terminal it names, e.g. for port 1:
  TAVREK_COM1=/dev/pts/3 tavrek -pb1

Exit status: COMMAND's status (128 + signal number when a signal ended it), 0 after an interrupt
without COMMAND, 1 when the image or the terminal cannot be set up, 2 for a bad command line.
)";

namespace {

// Succeeds when the whole text is one number that fits in 64 bits; on failure `value` keeps what
// it had.
bool parse_u64(const std::string& text, uint64_t& value) {
    // strtoull accepts a sign and would turn "-1" into 2^64 - 1, so signs are refused before it
    // runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return false;
    }
    // Decimal, or hexadecimal with 0x; a leading 0 is no octal prefix here.
    int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    // strtoull reports overflow through errno and does not reset it on success, so an old error
    // would otherwise look like an overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // `end` must reach the terminator: "12x" stops at the x and fails. A bare "0x" is too short
    // for base 16, is read as decimal and fails in the same way.
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

// Parses in 64 bits first, so 4294967296 is refused rather than wrapped to 0. `max` is inclusive.
bool parse_u32(const std::string& text, uint32_t& value, uint64_t max = 0xFFFFFFFFull) {
    uint64_t v = 0;
    if (!parse_u64(text, v) || v > max) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Wants exactly two digits for each byte, without prefix or spaces. A bad digit midway leaves the
// earlier bytes of `out` already written, so the result is usable on success alone.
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
            // The high digit comes first: for "A5" the byte becomes 10, then 10 * 16 + 5 = 165.
            byte = static_cast<uint8_t>(byte * 16 + digit);
        }
        out[i] = byte;
    }
    return true;
}

// Names match in lower case alone; an unknown one leaves `kind` as it was.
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

// The options that take a value; any other name is unknown, whatever follows it.
bool takes_value(const std::string& name) {
    // Keep this in step with the chain of branches in options_parse. A branch whose name is absent
    // here is never reached, and a name listed here without a branch would be accepted and
    // ignored, because `ok` starts out true.
    static const char* const names[] = {
        "--image",     "--size",       "--type",          "--port",           "--csd",
        "--cid",       "--ocr",        "--sd-status",     "--fault",          "--pace",
        "--latency",   "--stats",      "--link",          "--response-delay", "--access-delay",
        "--access-ms", "--busy-bytes", "--init-attempts", "--init-ms",
    };
    for (const char* n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

// Ends the error message for a bad --size, in place of a pointer to --help.
const char* const SIZE_RULE = "a whole number of 512-byte sectors, as bytes or with K, M, G or T: "
                              "at most 4G for mmc, sdv1 and sdsc, 2T for sdhc";

// Splits "name:a:b" at its colons.
std::vector<std::string> split(const std::string& text) {
    // The result has at least one part, even for an empty text, so options_parse_fault can read
    // p[0] unchecked. Empty parts are kept: "a::b" gives "a", "" and "b", and the number parsers
    // then refuse the empty one.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        // Without a further colon the length is npos, which makes substr take the rest of the
        // text.
        parts.push_back(text.substr(start, colon == std::string::npos ? colon : colon - start));
        if (colon == std::string::npos) {
            return parts;
        }
        start = colon + 1;
    }
}

} // namespace

// Suffixes are powers of 1024 in either case: "4G" becomes 4 << 30 = 4294967296. Zero and sizes
// that are not whole sectors pass here; options_parse refuses them.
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
    // parse_u64 would also take hexadecimal, so this check keeps sizes decimal. A lone "K" leaves
    // no digits, passes this loop and is refused by parse_u64.
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    uint64_t value = 0;
    // Compares before shifting, since bits shifted out would vanish silently. For T the limit is
    // 2^24 - 1: 16777215T fits, 16777216T would be 2^64.
    if (!parse_u64(digits, value) || value > (~0ull >> shift)) {
        return false;
    }
    size = value << shift;
    return true;
}

// Adds one fault to the card's or the bridge's settings. Sectors and command indexes collect in
// sets, so repeating those forms adds targets and a duplicate changes nothing; for the forms with
// a single number, the last one given wins.
bool options_parse_fault(const std::string& form, SimOptions& options, std::string& error) {
    std::vector<std::string> p = split(form);
    const std::string& name = p[0];
    CardFaults& card = options.card_faults;
    uint32_t value = 0;
    uint64_t wide = 0;
    bool ok = false;
    // Each condition tests the number of parts, the name and the numbers together. A known name
    // with a missing, extra or out-of-range part therefore matches no branch, leaves `ok` false
    // and gets the same message as an unknown name.
    if (p.size() == 1 && name == "init-never") {
        card.init_never = true;
        ok = true;
    } else if (p.size() == 1 && name == "silent-bridge") {
        options.bridge_faults.silent = true;
        ok = true;
    } else if (p.size() == 2 &&
               (name == "read-error" || name == "no-token" || name == "write-refuse") &&
               parse_u32(p[1], value)) {
        // One branch serves three forms with the same syntax; the name merely picks the set.
        std::set<uint32_t>& set = name == "read-error" ? card.read_error
                                  : name == "no-token" ? card.no_token
                                                       : card.write_refuse;
        set.insert(value);
        ok = true;
    } else if (p.size() == 2 && name == "busy-ms" && parse_u32(p[1], value, 600000)) {
        card.busy_ms = value;
        ok = true;
    } else if (p.size() == 2 && name == "reject-cmd" && parse_u32(p[1], value, 63)) {
        // The limit of 63 is the largest index that the six-bit field of an SD or MMC command can
        // hold.
        card.reject_cmd.insert(value);
        ok = true;
    } else if (p.size() == 2 && name == "vanish-after-commands" && parse_u64(p[1], wide) &&
               wide <= 0x7FFFFFFFFFFFFFFFull) {
        // The field is signed, so the condition stops at the largest int64_t; a greater count
        // would turn negative in this cast.
        card.vanish_after_commands = static_cast<int64_t>(wide);
        ok = true;
    } else if (p.size() == 2 && name == "vanish-after-writes" && parse_u64(p[1], wide) &&
               wide <= 0x7FFFFFFFFFFFFFFFull) {
        card.vanish_after_writes = static_cast<int64_t>(wide);
        ok = true;
    } else if (p.size() == 3 && name == "corrupt-replies" && parse_u32(p[1], value, 1000000) &&
               parse_u64(p[2], wide)) {
        // The rate is out of a million, so 1000000 replaces every byte and 0 none. The seed may be
        // any 64-bit number.
        options.bridge_faults.corrupt_ppm = value;
        options.bridge_faults.corrupt_seed = wide;
        ok = true;
    }
    if (!ok) {
        error = "unknown or malformed fault '" + form + "' (see --help for the forms)";
    }
    return ok;
}

// Starts from default options, so nothing from an earlier call survives. Parsing stops at the
// first error or request for help or version: "--help --bogus" gives HELP, "--bogus --help" an
// error. Unless the result is OK, `options` may be half filled and should not be used.
ParseResult options_parse(int argc, const char* const* argv, SimOptions& options,
                          std::string& error) {
    options = SimOptions{};
    error.clear();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            // Everything after "--" is copied unread, so the command can have options of its own,
            // even ones spelled like those here.
            for (int k = i + 1; k < argc; ++k) {
                options.command.push_back(argv[k]);
            }
            if (options.command.empty()) {
                error = "'--' must be followed by a command";
                return ParseResult::ERROR;
            }
            break;
        }
        if (arg == "-h" || arg == "--help") {
            return ParseResult::HELP;
        }
        if (arg == "--version") {
            return ParseResult::VERSION;
        }
        if (arg == "--trace") {
            options.trace = true;
            continue;
        }
        std::string value;
        // When there is no '=', this is npos and `arg.substr(0, equals)` below yields the whole
        // argument.
        size_t equals = arg.find('=');
        // Checked before a value is looked for, so an unknown name at the end is called unknown
        // rather than lacking a value. "--trace=1" ends here too, because --trace takes no value.
        if (arg.rfind("--", 0) == 0 && !takes_value(arg.substr(0, equals))) {
            error = "unknown option " + arg.substr(0, equals) + " (see --help)";
            return ParseResult::ERROR;
        }
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            // Splits at the first '=' and leaves later ones in the value: "--image=a=b" names the
            // file "a=b".
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
            // The next argument is the value whatever it looks like, so in "--image --trace" the
            // file is called "--trace". Advancing `i` keeps the loop from reading it again as an
            // option.
            value = argv[++i];
        } else if (arg.rfind("--", 0) == 0) {
            error = "option " + arg + " needs a value";
            return ParseResult::ERROR;
        } else {
            error = "unexpected argument '" + arg + "' (a command goes after '--')";
            return ParseResult::ERROR;
        }
        // Some branches below store their value even when `ok` turns false; the checks after the
        // chain then return ERROR.
        bool ok = true;
        uint32_t n = 0;
        if (arg == "--image") {
            ok = !value.empty();
            options.image = value;
        } else if (arg == "--size") {
            // No card type addresses more than 2^32 sectors (2 TiB, sdhc).
            ok = options_parse_size(value, options.size) && options.size > 0 &&
                 options.size % 512 == 0 && options.size <= (2ull << 40);
            // Remembered so that image_open can tell a size asked for from the default when the
            // image already exists. The lower limit of some card types is not checked here,
            // because --type may still follow.
            options.size_given = true;
        } else if (arg == "--type") {
            ok = parse_kind(value, options.kind);
        } else if (arg == "--port") {
            ok = parse_u32(value, options.port);
        } else if (arg == "--csd") {
            // The optional must hold an array before parse_hex can write into it. Its having a
            // value is what later makes main replace the derived register.
            options.csd.emplace();
            ok = parse_hex(value, *options.csd);
        } else if (arg == "--cid") {
            options.cid.emplace();
            ok = parse_hex(value, *options.cid);
        } else if (arg == "--ocr") {
            std::array<uint8_t, 4> bytes = {};
            ok = parse_hex(value, bytes);
            // The digits come in sending order, most significant byte first, so "40FF8000" becomes
            // 0x40FF8000. Each byte is widened before the shift, as a shift by 24 could otherwise
            // reach the sign bit of an int.
            options.ocr = (static_cast<uint32_t>(bytes[0]) << 24) |
                          (static_cast<uint32_t>(bytes[1]) << 16) |
                          (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
        } else if (arg == "--sd-status") {
            options.sd_status.emplace();
            ok = parse_hex(value, *options.sd_status);
        } else if (arg == "--fault") {
            // options_parse_fault has already worded the error, so this returns at once instead of
            // letting the general message below overwrite it.
            if (!options_parse_fault(value, options, error)) {
                return ParseResult::ERROR;
            }
        } else if (arg == "--pace") {
            // An explicit 0 is refused; leaving the option out is how to get an unpaced line.
            ok = parse_u32(value, options.pace_bps) && options.pace_bps > 0;
        } else if (arg == "--latency") {
            ok = parse_u32(value, options.latency_ms, 60000);
        } else if (arg == "--stats") {
            ok = !value.empty();
            options.stats_path = value;
        } else if (arg == "--link") {
            ok = !value.empty();
            options.link_path = value;
        } else if (arg == "--response-delay") {
            // A refused number leaves `n` at 0, the value it gets anew for each argument, so
            // nothing from an earlier option slips in.
            ok = parse_u32(value, n, 8) && n >= 1;
            options.timing.response_delay = n;
        } else if (arg == "--access-delay") {
            ok = parse_u32(value, options.timing.access_bytes, 100000) &&
                 options.timing.access_bytes >= 1; // NAC is at least one byte
        } else if (arg == "--access-ms") {
            ok = parse_u32(value, options.timing.access_ms, 60000);
        } else if (arg == "--busy-bytes") {
            ok = parse_u32(value, options.timing.busy_bytes, 1000000);
        } else if (arg == "--init-attempts") {
            ok = parse_u32(value, n, 1000000) && n >= 1;
            options.timing.init_attempts = n;
        } else if (arg == "--init-ms") {
            ok = parse_u32(value, options.timing.init_ms, 600000);
        }
        // --size is answered with its full rule, as its conditions on sectors, suffixes and card
        // types would not be clear from the value alone.
        if (!ok && arg == "--size") {
            error = "bad value '" + value + "' for --size: " + SIZE_RULE;
            return ParseResult::ERROR;
        }
        if (!ok) {
            error = "bad value '" + value + "' for " + arg + " (see --help)";
            return ParseResult::ERROR;
        }
    }
    return ParseResult::OK;
}
