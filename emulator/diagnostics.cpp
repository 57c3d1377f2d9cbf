/*
 * Takes notes in, thins them out by kind, gathers them in one bounded string and drains that
 * string to a descriptor. Lines pass from diagnostics_add through enqueue into `pending`, and
 * write_some takes them out again, for diagnostics_write without waiting and for
 * diagnostics_finish within a time limit. Two counts record what was left out: `suppressed` per
 * kind for rate-limited lines, `lost` for lines that found the buffer full. Until diagnostics_open
 * sets the descriptor, lines gather but are not written. The caller supplies the time, which has
 * to come from a clock that does not run backwards.
 */
#include "diagnostics.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t SECOND_NS = 1000000000ull;
constexpr size_t WRITE_PIECE = 512; // at most PIPE_BUF: a pipe that polls writable takes it whole

// Queues `line`, after the count of lines lost so far when there is room for both.
void enqueue(Diagnostics& d, const std::string& line) {
    // The notice goes in front of the next line that fits, so it marks the place of the gap.
    // Notice and line must fit together; otherwise this line joins the count and the notice waits.
    if (d.lost > 0) {
        std::string notice = "tavrek-sim: (" + std::to_string(d.lost) +
                             " diagnostic lines lost: standard error did not keep up)\n";
        if (d.pending.size() + notice.size() + line.size() > d.capacity) {
            ++d.lost;
            return;
        }
        d.pending += notice;
        d.lost = 0;
    }
    if (d.pending.size() + line.size() > d.capacity) {
        ++d.lost;
        return;
    }
    d.pending += line;
}

void report_suppressed(Diagnostics& d, const std::string& kind, DiagnosticKind& k) {
    if (k.suppressed > 0) {
        enqueue(d, "tavrek-sim: (" + std::to_string(k.suppressed) + " more '" + kind +
                       "' diagnostics suppressed)\n");
        k.suppressed = 0;
    }
}

// Writes until the descriptor would block; 0 ms polls only look.
void write_some(Diagnostics& d, int timeout_ms) {
    while (!d.pending.empty() && d.fd >= 0) {
        pollfd p = {d.fd, POLLOUT, 0};
        int ready = poll(&p, 1, timeout_ms);
        // A signal during the poll says nothing about the descriptor, so it is asked again.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        // Tested before writing, because a write to a pipe without a reader raises SIGPIPE.
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            d.pending.clear(); // nobody reads standard error any more
            return;
        }
        size_t piece = d.pending.size() < WRITE_PIECE ? d.pending.size() : WRITE_PIECE;
        ssize_t n = write(d.fd, d.pending.data(), piece);
        if (n > 0) {
            // A short write removes just the bytes taken, so the next round resumes in mid-line.
            d.pending.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        } else {
            d.pending.clear();
            return;
        }
    }
}

} // namespace

void diagnostics_open(Diagnostics& d, int fd) {
    d.fd = fd;
    d.own_fd = false;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        return; // a regular file never blocks; anything else is guarded by poll alone
    }
    // Opening the /proc entry makes a new open file description. O_NONBLOCK set with fcntl on `fd`
    // would also apply to every process sharing it. If the open fails, `fd` itself stays in use.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        d.fd = own;
        d.own_fd = true;
    }
}

void diagnostics_add(Diagnostics& d, const Note& note, uint64_t now_ns) {
    if (note.kind != "trace") {
        DiagnosticKind& k = d.kinds[note.kind];
        // `printed` lets the first line through even when the clock starts near 0. With lines at
        // 0, 0.3, 0.6 and 1.2 s and no tick, the first is queued, two are counted, and the last
        // follows a notice of 2.
        if (k.printed && now_ns - k.last_ns < SECOND_NS) {
            ++k.suppressed;
            return;
        }
        report_suppressed(d, note.kind, k);
        k.printed = true;
        k.last_ns = now_ns;
    }
    enqueue(d, "tavrek-sim: " + note.text + "\n");
}

void diagnostics_add_all(Diagnostics& d, std::vector<Note>& notes, uint64_t now_ns) {
    for (const Note& note : notes) {
        diagnostics_add(d, note, now_ns);
    }
    notes.clear();
}

void diagnostics_tick(Diagnostics& d, uint64_t now_ns) {
    for (auto& [kind, k] : d.kinds) {
        // `last_ns` stays as it is, so the next line of this kind is not delayed by the notice.
        if (k.suppressed > 0 && now_ns - k.last_ns >= SECOND_NS) {
            report_suppressed(d, kind, k);
        }
    }
}

void diagnostics_write(Diagnostics& d) {
    write_some(d, 0);
}

void diagnostics_finish(Diagnostics& d, int wait_ms) {
    for (auto& [kind, k] : d.kinds) {
        report_suppressed(d, kind, k);
    }
    if (d.lost > 0) {
        enqueue(d, ""); // just the count of the lines lost
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!d.pending.empty() && d.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            break;
        }
        size_t before = d.pending.size();
        // write_some may return early after partial progress, so the time left is computed anew
        // each round; a round that moves nothing ends the wait.
        write_some(d, static_cast<int>(left));
        if (d.pending.size() == before) {
            break;
        }
    }
    if (d.own_fd) {
        close(d.fd);
    }
    // With -1 here, later writes do nothing and a second finish closes nothing.
    d.fd = -1;
    d.own_fd = false;
}
