/*
 * Needs no stream set-up; isatty is asked about the descriptor, not stdio.
 */
#include "platform/terminal.h"

#include <unistd.h>

void terminal_setup() {}

const char* terminal_end_of_input_text() {
    return "Ctrl-D at the start of a line";
}

bool terminal_stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}
