// The monitor's standard streams: their set-up at start and the terminal test of the progress line.
#pragma once

// Makes both builds see and send the same bytes. Windows: standard input in binary mode (a 0x1A
// byte would end msvcrt's text-mode input) and standard output fully buffered (a console is
// otherwise written one character per call). POSIX: nothing to do.
void terminal_setup();

// Whether standard error is a terminal.
bool terminal_stderr_is_terminal();

// The keys that end standard input on this host's console, for the monitor's help.
const char* terminal_end_of_input_text();
