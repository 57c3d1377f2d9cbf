#include "monitor/progress.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/terminal.h"

namespace {

// Four refreshes a second: enough to see it move, few enough to cost nothing at 312500 bit/s.
constexpr int64_t REFRESH_DIVISOR = 4;
constexpr uint32_t TEXT_SIZE = 80;

// Moves the cursor back over what is shown. Backspaces, not a carriage return: on a terminal
// shared with standard output the text stands behind the command's own output (fx's
// "Copying..."), which must stay visible.
void step_back(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        std::fputc('\b', stderr);
    }
}

void show(ProgressLine* line, uint64_t done, int64_t now) {
    int64_t per_second = clock_ticks_per_second();
    int64_t elapsed = now - line->start_ticks;
    uint64_t rate = elapsed > 0 ? static_cast<uint64_t>(static_cast<double>(done) *
                                                        static_cast<double>(per_second) /
                                                        static_cast<double>(elapsed))
                                : 0;
    char text[TEXT_SIZE];
    int length;
    if (line->total_known != 0 && line->total != 0) {
        uint64_t shown = done < line->total ? done : line->total;
        length = std::snprintf(text, sizeof text, " %llu of %llu bytes (%u%%), %llu.%llu KiB/s",
                               static_cast<unsigned long long>(done),
                               static_cast<unsigned long long>(line->total),
                               static_cast<unsigned int>(shown * 100 / line->total),
                               static_cast<unsigned long long>(rate / 1024),
                               static_cast<unsigned long long>(rate % 1024 * 10 / 1024));
    } else {
        length = std::snprintf(text, sizeof text, " %llu bytes, %llu.%llu KiB/s",
                               static_cast<unsigned long long>(done),
                               static_cast<unsigned long long>(rate / 1024),
                               static_cast<unsigned long long>(rate % 1024 * 10 / 1024));
    }
    if (length < 0) {
        return;
    }
    uint32_t new_length = static_cast<uint32_t>(length) < TEXT_SIZE - 1
                              ? static_cast<uint32_t>(length)
                              : TEXT_SIZE - 1;
    step_back(line->shown_length);
    std::fwrite(text, 1, new_length, stderr);
    // A shorter text than before also blanks what is left of the old one.
    if (new_length < line->shown_length) {
        uint32_t extra = line->shown_length - new_length;
        for (uint32_t i = 0; i < extra; ++i) {
            std::fputc(' ', stderr);
        }
        step_back(extra);
    }
    std::fflush(stderr);
    line->shown_length = new_length;
    line->shown_ticks = now;
}

} // namespace

void progress_start(ProgressLine* line, uint64_t total, uint8_t total_known) {
    *line = ProgressLine{};
    if (!terminal_stderr_is_terminal()) {
        return;
    }
    // What the command printed so far must be on the screen before the text is placed behind it.
    std::fflush(stdout);
    line->active = 1;
    line->total = total;
    line->total_known = total_known;
    line->start_ticks = clock_ticks();
    line->shown_ticks = line->start_ticks;
}

void progress_update(ProgressLine* line, uint64_t done) {
    if (line->active == 0) {
        return;
    }
    // The first text appears only after a refresh interval, so a short transfer shows nothing.
    int64_t now = clock_ticks();
    if (now - line->shown_ticks < clock_ticks_per_second() / REFRESH_DIVISOR) {
        return;
    }
    show(line, done, now);
}

void progress_end(ProgressLine* line) {
    if (line->active == 0) {
        return;
    }
    if (line->shown_length != 0) {
        step_back(line->shown_length);
        for (uint32_t i = 0; i < line->shown_length; ++i) {
            std::fputc(' ', stderr);
        }
        step_back(line->shown_length);
        std::fflush(stderr);
    }
    *line = ProgressLine{};
}
