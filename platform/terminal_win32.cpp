#include "platform/terminal.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {
// Static, so that the buffer needs no heap. The monitor flushes before every read of input and
// around the progress line, so nothing waits in it while the operator reads.
char output_buffer[4096];
} // namespace

void terminal_setup() {
    _setmode(_fileno(stdin), _O_BINARY); // the monitor strips the CR of a CRLF itself
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

const char* terminal_end_of_input_text() {
    return "Ctrl-Z, then Enter";
}

bool terminal_stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}
