#include "monitor/monitor.h"

#include <cstdio>
#include <cstring>

#include "card/card.h"
#include "platform/serial.h"
#include "platform/terminal.h"

uint32_t port_number = 1;
uint32_t bit_rate = DEFAULT_BIT_RATE;
uint8_t check_exit = 0;

namespace {

// Arguments behind the nineteenth are neither examined nor rejected; has_argument and
// parse_options share this limit so that both look at the same ones.
constexpr int MAX_OPTION_ARGUMENTS = 19;
constexpr int EXIT_CHECK_FAILED = 3; // --check: some command reported a failure
constexpr uint32_t FAILURE_TEXT_SIZE = 400;

bool ends_argument(char c) {
    // The cast keeps bytes from 0x80 up out of the range where char is signed; NUL and the control
    // characters end an argument.
    return static_cast<unsigned char>(c) < 32;
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads an unsigned decimal number of -pb the way the C library's unsigned conversion does
// (leading white space and a '+' accepted; no digit: value 0 and nothing consumed), in 32 bits
// on every host. A '-' or a value beyond 32 bits is no port or rate that anyone means (-pb1:-5
// would be 4294967291 bit/s): it gives null, and the command line is refused.
const char* read_option_number(const char* text, uint32_t* value) {
    const char* p = text;
    while (is_space(*p)) {
        ++p;
    }
    if (*p == '-') {
        return nullptr;
    }
    if (*p == '+') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        *value = 0;
        return text;
    }
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        if (magnitude > 0xFFFFFFFFu) {
            return nullptr;
        }
    }
    *value = static_cast<uint32_t>(magnitude);
    return p;
}

// `lower` must be a lower-case ASCII letter; the upper-case form is computed from it, so -pb and
// -PB are the same option.
bool is_letter(char c, char lower) {
    return c == lower || c == lower - 'a' + 'A';
}

void print_usage() {
    std::printf("Usage: tavrek -pb<n>:<bps>\n");
}

void print_help() {
    print_usage();
    std::printf("\n"
                "Console test monitor for the Ombrel FAT module, on an SD/MMC card behind an SPI\n"
                "bridge on a serial port. Commands are read from standard input at the '>' prompt\n"
                "(docs/commands.md lists them all); the end of input ends the monitor.\n"
                "\n"
                "  -pb<n>:<bps>  serial port n (default 1) at bps bit/s (default %lu)\n"
                "  --echo        write each line read after its prompt, so that a transcript of\n"
                "                piped input reads like the console\n"
                "  --check       exit status 3 at the end of input when any command reported a\n"
                "                failure (an rc line other than rc=0, a result other than FR_OK,\n"
                "                a short fr or fw), 0 otherwise\n"
                "  --version     print the version\n"
                "  -h, --help    show this text\n"
                "\n"
                "%s\n"
                "A failed start prints its reason on standard error and ends with status 1; a bad\n"
                "command line prints the usage line and ends with status 2.\n",
                static_cast<unsigned long>(DEFAULT_BIT_RATE), serial_naming_text());
    std::printf("End of input: %s.\n", terminal_end_of_input_text());
}

// Whether any argument the options look at is `first` or `second` (may be null).
bool has_argument(int argc, char** argv, const char* first, const char* second) {
    for (int i = 1; i < argc && i <= MAX_OPTION_ARGUMENTS; ++i) {
        if (std::strcmp(argv[i], first) == 0 ||
            (second != nullptr && std::strcmp(argv[i], second) == 0)) {
            return true;
        }
    }
    return false;
}

// The exit status at the end of input.
int end_status() {
    // Status 3 needs both the --check switch and a recorded failure; a failure without the switch
    // still ends with 0.
    return check_exit != 0 && command_failed != 0 ? EXIT_CHECK_FAILED : 0;
}

} // namespace

int parse_options(int argc, char** argv) {
    for (int i = 1; i < argc && i <= MAX_OPTION_ARGUMENTS; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--echo") == 0) {
            echo_input = 1;
            continue;
        }
        if (std::strcmp(a, "--check") == 0) {
            check_exit = 1;
            continue;
        }
        if (a[0] != '-' || !is_letter(a[1], 'p') || !is_letter(a[2], 'b')) {
            return 0;
        }
        const char* p = read_option_number(a + 3, &port_number);
        if (p != nullptr && *p == ':') {
            p = read_option_number(p + 1, &bit_rate);
        }
        if (p == nullptr || !ends_argument(*p)) {
            return 0;
        }
    }
    return 1;
}

// Commands match in lower case only, and nothing between the letters and the arguments is checked
// here, so each handler gets the rest of the line as typed. A new command needs its case here and
// its declaration in monitor.h.
void dispatch() {
    char* args = line_buffer.data() + 2;
    switch (line_buffer[0]) {
    case 'b':
        switch (line_buffer[1]) {
        case 'd':
            command_bd(args);
            break;
        case 'e':
            command_be(args);
            break;
        case 'f':
            command_bf(args);
            break;
        case 'r':
            command_br(args);
            break;
        case 'w':
            command_bw(args);
            break;
        default:
            break;
        }
        break;
    case 'd':
        switch (line_buffer[1]) {
        case 'd':
            command_dd(args);
            break;
        case 'i':
            command_di(args);
            break;
        case 's':
            command_ds(args);
            break;
        default:
            break;
        }
        break;
    case 'f':
        switch (line_buffer[1]) {
        case 'a':
            command_fa(args);
            break;
        case 'c':
            command_fc(args);
            break;
        case 'd':
            command_fd(args);
            break;
        case 'e':
            command_fe(args);
            break;
        case 'i':
            command_fi(args);
            break;
        case 'k':
            command_fk(args);
            break;
        case 'l':
            command_fl(args);
            break;
        case 'm':
            command_fm(args);
            break;
        case 'n':
            command_fn(args);
            break;
        case 'o':
            command_fo(args);
            break;
        case 'r':
            command_fr(args);
            break;
        case 's':
            command_fs(args);
            break;
        case 'u':
            command_fu(args);
            break;
        case 'w':
            command_fw(args);
            break;
        case 'x':
            command_fx(args);
            break;
        default:
            break;
        }
        break;
    default:
        break; // not a command: ignored without a word
    }
}

int monitor_main(int argc, char** argv) {
    terminal_setup();
    if (has_argument(argc, argv, "-h", "--help")) {
        print_help();
        return 0;
    }
    if (has_argument(argc, argv, "--version", nullptr)) {
        std::printf("tavrek %s\n", TAVREK_VERSION);
        return 0;
    }
    if (parse_options(argc, argv) == 0) {
        print_usage();
        return 2;
    }
    if (bridge_open(port_number, bit_rate) == 0) {
        std::printf("SPI bridge initialization failed. (COM%u:%ubps)\n",
                    static_cast<unsigned int>(port_number), static_cast<unsigned int>(bit_rate));
        // The line above stays as it always was; the reason goes beside it, on standard error.
        char failure[FAILURE_TEXT_SIZE];
        bridge_failure_text(failure, sizeof failure);
        std::fflush(stdout);
        std::fprintf(stderr, "tavrek: %s\n", failure);
        return 1;
    }
    std::printf("Ombrel module test monitor for Win32\n");
    for (;;) {
        // No transfer stays open on the card while the operator types, nor after the monitor
        // ends: a power cut at the prompt meets a card between commands.
        card_end_transfer(0);
        // A dialogue (be, fm) that met the end of input gets no further prompt.
        if (input_exhausted() == 0) {
            std::printf(">");
            if (read_line() != 0) {
                // While the command runs, Ctrl-C stops it at its next piece, not the monitor.
                terminal_note_interrupts(1);
                dispatch();
                terminal_note_interrupts(0);
                continue;
            }
        }
        std::printf("\n");
        return end_status();
    }
}
