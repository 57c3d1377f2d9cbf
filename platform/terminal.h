// The monitor's standard streams and console: their set-up at start, the terminal test of the
// progress line, and the operator's interrupt (Ctrl-C) while a command runs.
#pragma once

// Makes both builds see and send the same bytes. Windows: standard input in binary mode (a 0x1A
// byte would end msvcrt's text-mode input) and standard output fully buffered (a console is
// otherwise written one character per call). Both: the interrupt handler is installed, at first
// leaving the interrupt its default effect (the program ends).
void terminal_setup();

// Whether standard error is a terminal.
bool terminal_stderr_is_terminal();

// The keys that end standard input on this host's console, for the monitor's help.
const char* terminal_end_of_input_text();

// noting 1: from now on an interrupt (SIGINT; on Windows Ctrl-C and Ctrl-Break) is only noted,
// for a long command to stop at its next piece; any interrupt noted before is forgotten.
// noting 0: an interrupt ends the program, as the host's default does.
void terminal_note_interrupts(int noting);

// Whether interrupts are being noted now.
int terminal_noting_interrupts();

// Whether an interrupt arrived since noting began.
int terminal_interrupted();
