#include "platform/terminal.h"

#include <csignal>
#include <unistd.h>

namespace {

// The one thing the handler may touch.
volatile std::sig_atomic_t interrupt_seen = 0;

void note_interrupt(int) {
    interrupt_seen = 1;
}

} // namespace

void terminal_setup() {}

const char* terminal_end_of_input_text() {
    return "Ctrl-D at the start of a line";
}

bool terminal_stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

void terminal_note_interrupts(int noting) {
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    interrupt_seen = 0;
    // A monitor started with the interrupt ignored (in the background of a script) keeps it so.
    if (now.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    // Restarted calls: standard input and output must not fail because of the interrupt. The
    // serial port's waits end early and count their time-outs on, which costs nothing.
    action.sa_flags = SA_RESTART;
    action.sa_handler = noting != 0 ? note_interrupt : SIG_DFL;
    sigaction(SIGINT, &action, nullptr);
    interrupt_seen = 0;
}

int terminal_noting_interrupts() {
    struct sigaction now = {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == note_interrupt ? 1 : 0;
}

int terminal_interrupted() {
    return interrupt_seen != 0 ? 1 : 0;
}
