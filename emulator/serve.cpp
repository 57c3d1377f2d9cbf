#include "serve.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "diagnostics.h"

namespace {

// Read end, then write end. Both are -1 until serve_run creates the pipe, and on_signal writes
// without checking.
int signal_pipe[2] = {-1, -1};

// Passes the signal number on as one byte, because write is async-signal-safe and the real work is
// not. The pipe is non-blocking, so a full one cannot hang the handler.
void on_signal(int number) {
    int saved = errno;
    uint8_t byte = static_cast<uint8_t>(number);
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    // The interrupted code may be just about to test errno, which write can change.
    errno = saved;
}

uint64_t mono_ns() {
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A byte and the earliest mono_ns time at which it may be handled. Due times never decrease within
// a queue, so the loop needs to look only at the front.
struct Timed {
    uint8_t byte;
    uint64_t due_ns;
};

// Opens the master side and puts the slave into raw mode. The slave stays open here as well, so
// the master never reads end-of-file or EIO while the host has the port closed.
bool open_terminal(int& master, int& hold, std::string& name) {
    // O_NOCTTY keeps this from becoming our controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of the child command.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "tavrek-sim: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return false;
    }
    char path[128] = {};
    if (ptsname_r(master, path, sizeof path) != 0) {
        std::fprintf(stderr, "tavrek-sim: cannot name the pseudo-terminal\n");
        return false;
    }
    name = path;
    hold = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold < 0) {
        std::fprintf(stderr, "tavrek-sim: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    termios t = {};
    if (tcgetattr(hold, &t) == 0) {
        // With echo left on, replies written to the master would come back as host input, and line
        // processing would alter binary bytes.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(hold, TCSANOW, &t);
    }
    // A full terminal must make write return EAGAIN, so that the loop can wait for POLLOUT instead
    // of blocking.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
}

// True when some process holds a flock on the file of `fd` (read from /proc/locks, which only
// looks and so cannot race with the host taking its lock).
bool flock_held(int fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    char wanted[64];
    // /proc/locks names a file as major:minor:inode, with the device numbers in hexadecimal: major
    // 0, minor 24 and inode 7 give 00:18:7.
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr) {
        return false;
    }
    bool held = false;
    char line[256];
    while (!held && std::fgets(line, sizeof line, locks) != nullptr) {
        held = std::strstr(line, "FLOCK") != nullptr && std::strstr(line, wanted) != nullptr;
    }
    std::fclose(locks);
    return held;
}

// A pseudo-terminal keeps the host's TIOCEXCL after its last close (a serial device does not), so
// without a lock holder left the exclusivity is lifted: the host can open the port again.
void release_exclusive(int hold) {
    int exclusive = 0;
    // The cheap ioctl comes first, so /proc/locks is read only while exclusivity is set.
    if (ioctl(hold, TIOCGEXCL, &exclusive) == 0 && exclusive != 0 && !flock_held(hold)) {
        ioctl(hold, TIOCNXCL);
    }
}

bool make_link(const std::string& link, const std::string& target) {
    struct stat st = {};
    // lstat looks at the link itself, so a dangling link from an earlier run is found and
    // replaced, while a regular file or directory is refused.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "tavrek-sim: %s exists and is not a symbolic link\n",
                         link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "tavrek-sim: cannot link %s: %s\n", link.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the link if it still names our terminal.
void remove_link(const std::string& link, const std::string& target) {
    char buffer[256] = {};
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    // readlink does not terminate the text, so its length comes from n. A link that now points
    // elsewhere is left alone.
    if (n > 0 && target == std::string(buffer, static_cast<size_t>(n))) {
        unlink(link.c_str());
    }
}

// Shared by install_handlers and start_child, so the child resets the same signals that the parent
// catches.
const int HANDLED_SIGNALS[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP};

// With a command, the terminal's interrupt and quit keys are the command's business, as they are
// for a shell that waits for one: the terminal sends them to the whole process group, and the
// command decides (the monitor stops its transfer and stays). The serve loop ends when the
// command does, with its status.
void install_handlers(bool with_command) {
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : HANDLED_SIGNALS) {
        sigaction(number, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    if (with_command) {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
    }
}

pid_t start_child(const SimOptions& options, const std::string& terminal) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    for (int number : HANDLED_SIGNALS) {
        signal(number, SIG_DFL);
    }
    signal(SIGPIPE, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    std::string variable = "TAVREK_COM" + std::to_string(options.port);
    setenv(variable.c_str(), terminal.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& arg : options.command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "tavrek-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

} // namespace

int serve_run(const SimOptions& options, Card& card, BridgeSide& bridge, LinkCounters& link) {
    int master = -1;
    int hold = -1;
    std::string terminal;
    if (!open_terminal(master, hold, terminal)) {
        return 1;
    }
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "tavrek-sim: cannot create a pipe: %s\n", std::strerror(errno));
        return 1;
    }
    if (!options.link_path.empty() && !make_link(options.link_path, terminal)) {
        return 1;
    }
    install_handlers(!options.command.empty());
    pid_t child = -1;
    if (!options.command.empty()) {
        child = start_child(options, terminal);
        if (child < 0) {
            std::fprintf(stderr, "tavrek-sim: cannot start %s: %s\n", options.command[0].c_str(),
                         std::strerror(errno));
            return 1;
        }
    } else {
        std::printf("%s\n", terminal.c_str());
        std::fflush(stdout);
        // Standard output keeps the bare path for scripts; the operator is told what to do with it.
        std::fprintf(
            stderr,
            "tavrek-sim: serving port %lu; start the monitor with TAVREK_COM%lu=%s tavrek -pb%lu\n",
            static_cast<unsigned long>(options.port), static_cast<unsigned long>(options.port),
            terminal.c_str(), static_cast<unsigned long>(options.port));
    }

    // The default timer slack of 50 us would stretch every paced turnaround.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const uint64_t byte_ns =
        options.pace_bps > 0 ? 10ull * 1000000000ull / options.pace_bps : 0; // 8N1: 10 bits
    const uint64_t latency_ns = static_cast<uint64_t>(options.latency_ms) * 1000000ull;
    std::deque<Timed> in;
    std::deque<Timed> out;
    uint64_t in_clock = 0;
    uint64_t out_clock = 0;
    uint64_t quiet_until = 0; // after EIO or a hang-up, look at the master again later
    bool want_pollout = false;
    std::vector<uint8_t> replies;
    std::vector<uint8_t> buffer(65536);
    Diagnostics diagnostics;
    diagnostics_open(diagnostics, STDERR_FILENO);
    int status = 0;
    bool running = true;

    uint64_t next_exclusive_check = 0;
    while (running) {
        uint64_t now = mono_ns();
        if (now >= next_exclusive_check) {
            release_exclusive(hold);
            next_exclusive_check = now + 20000000ull; // 50 times a second: quick reopens work
        }
        while (!in.empty() && in.front().due_ns <= now) {
            replies.clear();
            bridge_side_feed(bridge, card, in.front().byte, now / 1000, replies);
            in.pop_front();
            if (!bridge.notes.empty() || !card.notes.empty()) { // a burst of garbage stays small
                diagnostics_add_all(diagnostics, bridge.notes, now);
                diagnostics_add_all(diagnostics, card.notes, now);
            }
            for (size_t r = 0; r < replies.size(); ++r) {
                const uint8_t b = replies[r];
                uint64_t due = now + latency_ns;
                if (bridge.hold_ms > 0 && r == bridge.hold_at) {
                    // The stall: this reply and every one behind it wait (the queue keeps order).
                    due += static_cast<uint64_t>(bridge.hold_ms) * 1000000ull;
                    out_clock = std::max(out_clock, due);
                    bridge.hold_ms = 0;
                }
                if (byte_ns > 0) {
                    due = std::max(due, out_clock) + byte_ns;
                    out_clock = due;
                }
                out.push_back({b, due});
            }
            if (bridge.hold_ms > 0) {
                bridge.hold_at = 0; // the stalled reply had no byte yet: hold its first one
            }
        }
        diagnostics_tick(diagnostics, now);
        diagnostics_write(diagnostics);

        size_t ready = 0;
        while (ready < out.size() && ready < buffer.size() && out[ready].due_ns <= now) {
            buffer[ready] = out[ready].byte;
            ++ready;
        }
        want_pollout = false;
        if (ready > 0) {
            ssize_t n = write(master, buffer.data(), ready);
            if (n > 0) {
                out.erase(out.begin(), out.begin() + n);
                link.bytes_to_host += static_cast<uint64_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                want_pollout = true;
            } else {
                quiet_until = now + 20000000ull;
            }
        }

        uint64_t deadline = ~0ull;
        if (!in.empty()) {
            deadline = in.front().due_ns;
        }
        if (!out.empty() && !want_pollout) {
            deadline = std::min(deadline, out.front().due_ns);
        }
        bool look = now >= quiet_until;
        if (!look) {
            deadline = std::min(deadline, quiet_until);
        }
        // Nanosecond waits: a paced byte lasts 32 us at 312500 bit/s, far below poll's 1 ms.
        timespec timeout{1, 0};
        deadline = std::min(deadline, next_exclusive_check);
        if (deadline != ~0ull) {
            uint64_t wait = std::min<uint64_t>(deadline > now ? deadline - now : 0, 1000000000ull);
            timeout.tv_sec = static_cast<time_t>(wait / 1000000000ull);
            timeout.tv_nsec = static_cast<long>(wait % 1000000000ull);
        }
        pollfd fds[2] = {};
        fds[0].fd = look ? master : -1;
        fds[0].events = static_cast<short>((in.size() < (1u << 20) ? POLLIN : 0) |
                                           (want_pollout ? POLLOUT : 0));
        fds[1].fd = signal_pipe[0];
        fds[1].events = POLLIN;
        if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "tavrek-sim: poll failed: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ssize_t n = read(master, buffer.data(), buffer.size());
            if (n > 0) {
                uint64_t t = mono_ns();
                for (ssize_t i = 0; i < n; ++i) {
                    uint64_t due = t;
                    if (byte_ns > 0) {
                        due = std::max(t, in_clock) + byte_ns;
                        in_clock = due;
                    }
                    in.push_back({buffer[static_cast<size_t>(i)], due});
                }
                link.bytes_from_host += static_cast<uint64_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                quiet_until = mono_ns() + 20000000ull; // no host on the slave side yet
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            quiet_until = mono_ns() + 20000000ull;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint8_t numbers[64];
            ssize_t n = read(signal_pipe[0], numbers, sizeof numbers);
            for (ssize_t i = 0; i < n; ++i) {
                int number = numbers[i];
                if (number == SIGCHLD && child > 0) {
                    int child_status = 0;
                    if (waitpid(child, &child_status, WNOHANG) == child) {
                        status = WIFEXITED(child_status) ? WEXITSTATUS(child_status)
                                                         : 128 + WTERMSIG(child_status);
                        running = false;
                    }
                } else if (number != SIGCHLD && child > 0) {
                    kill(child, number); // a termination meant for the session
                } else if (number != SIGCHLD) {
                    running = false;
                }
            }
        }
    }
    // The host's last bytes may be unread, or read and not yet due on a paced line, when it exits
    // (its final deselect needs no answer): the bridge takes them all, as a real one would, so
    // that the statistics count every command sent. Nobody reads the replies any more; a writer
    // that goes on and on (a process left behind on the terminal) is cut off after 1 MiB.
    for (size_t drained = 0; drained < (1u << 20);) {
        ssize_t n = read(master, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        drained += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            in.push_back({buffer[static_cast<size_t>(i)], 0});
        }
        link.bytes_from_host += static_cast<uint64_t>(n);
    }
    uint64_t end = mono_ns();
    for (const Timed& byte : in) {
        replies.clear();
        bridge_side_feed(bridge, card, byte.byte, end / 1000, replies);
    }
    diagnostics_add_all(diagnostics, bridge.notes, end);
    diagnostics_add_all(diagnostics, card.notes, end);
    diagnostics_finish(diagnostics, 500); // a stalled standard error delays the exit this long only
    if (!options.link_path.empty()) {
        remove_link(options.link_path, terminal);
    }
    close(hold);
    close(master);
    return status;
}
