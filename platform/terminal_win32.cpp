#include "platform/terminal.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {
// Static, so that the buffer needs no heap. The monitor flushes before every read of input and
// around the progress line, so nothing waits in it while the operator reads.
char output_buffer[4096];

// Windows runs the console control handler on a thread of its own: both flags are read and
// written whole, by interlocked operations.
volatile LONG interrupt_seen = 0;
volatile LONG noting_now = 0;

BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (InterlockedCompareExchange(&noting_now, 0, 0) == 0) {
        return FALSE; // the default handler ends the process, as without this handler
    }
    InterlockedExchange(&interrupt_seen, 1);
    return TRUE;
}

} // namespace

void terminal_setup() {
    _setmode(_fileno(stdin), _O_BINARY); // the monitor strips the CR of a CRLF itself
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

const char* terminal_end_of_input_text() {
    return "Ctrl-Z, then Enter";
}

bool terminal_stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void terminal_note_interrupts(int noting) {
    InterlockedExchange(&interrupt_seen, 0);
    InterlockedExchange(&noting_now, noting != 0 ? 1 : 0);
}

int terminal_noting_interrupts() {
    return InterlockedCompareExchange(&noting_now, 0, 0) != 0 ? 1 : 0;
}

int terminal_interrupted() {
    return InterlockedCompareExchange(&interrupt_seen, 0, 0) != 0 ? 1 : 0;
}
