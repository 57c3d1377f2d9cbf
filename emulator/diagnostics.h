// Diagnostic lines on their way to standard error. A host that sends garbage gets at most one line
// per kind and second, then a count of those suppressed; lines wait in a bounded buffer and are
// written only as far as the descriptor takes them at once, so a slow or full standard error
// never holds up the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "notes.h"

struct DiagnosticKind {
    bool printed = false;
    uint64_t last_ns = 0; // when the last line of this kind was queued
    uint64_t suppressed = 0;
};

struct Diagnostics {
    int fd = -1;
    bool own_fd = false;     // fd is a non-blocking reopening of the target, closed at the end
    size_t capacity = 65536; // bytes the buffer holds before lines are lost
    std::map<std::string, DiagnosticKind> kinds;
    std::string pending;
    uint64_t lost = 0; // lines dropped because the buffer was full
};

// Targets `fd` (standard error). A pipe or terminal is written through a non-blocking open file
// description of its own, so the descriptor the child process shares keeps its flags.
void diagnostics_open(Diagnostics& d, int fd);

// Queues a line unless its kind already had one within the last second ("trace" lines always go).
void diagnostics_add(Diagnostics& d, const Note& note, uint64_t now_ns);
void diagnostics_add_all(Diagnostics& d, std::vector<Note>& notes, uint64_t now_ns); // and clears

// Queues the counts of lines suppressed in seconds that have ended.
void diagnostics_tick(Diagnostics& d, uint64_t now_ns);

// Writes what the descriptor takes without blocking.
void diagnostics_write(Diagnostics& d);

// Queues every count left, then writes for at most `wait_ms` and closes what it opened.
void diagnostics_finish(Diagnostics& d, int wait_ms);
