#include "tests/support/transcript.h"

#include "tests/support/child_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal pair in raw mode, so that what the program writes arrives unchanged.
bool open_terminal(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0) {
        return false;
    }
    fcntl(*master, F_SETFD, FD_CLOEXEC); // the child gets only the other end
    if (grantpt(*master) != 0 || unlockpt(*master) != 0) {
        close(*master);
        return false;
    }
    const char* name = ptsname(*master);
    *slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
    if (*slave < 0) {
        close(*master);
        return false;
    }
    termios mode;
    if (tcgetattr(*slave, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(*slave, TCSANOW, &mode);
    }
    return true;
}

Transcript run(const std::string& program, const std::vector<std::string>& args,
               const std::string& input, const std::vector<std::string>& env, int timeout_ms,
               bool terminal_stderr) {
    Transcript result;
    int error_master = -1;
    int error_slave = -1;
    // Standard input comes from a file so that the program sees a real end of input.
    char input_path[] = "/tmp/tavrek-input-XXXXXX";
    int input_fd = mkstemp(input_path);
    if (input_fd < 0) {
        return result;
    }
    unlink(input_path);
    if (write(input_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(input_fd);
        return result;
    }
    lseek(input_fd, 0, SEEK_SET);

    if (terminal_stderr && !open_terminal(&error_master, &error_slave)) {
        close(input_fd);
        return result;
    }
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    ChildStreams streams;
    streams.input = input_fd;
    streams.pipe_output = true;
    streams.error = error_slave;
    streams.env = env;
    Child child = child_start(command, streams);
    close(input_fd);
    if (error_slave >= 0) {
        close(error_slave);
    }
    if (child.pid < 0) {
        if (error_master >= 0) {
            close(error_master);
        }
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timed_out = true;
            child_kill(child);
            break;
        }
        pollfd p[2] = {{child.out, POLLIN, 0}, {error_master, POLLIN, 0}};
        if (poll(p, error_master >= 0 ? 2 : 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        if (error_master >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t e = read(error_master, chunk, sizeof chunk);
            if (e > 0) {
                result.error.append(chunk, static_cast<size_t>(e));
            } else {
                close(error_master); // every writer has gone (EIO on Linux)
                error_master = -1;
            }
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        ssize_t n = read(child.out, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        result.output.append(chunk, static_cast<size_t>(n));
    }
    close(child.out);
    child.out = -1;
    // What the terminal still holds once standard output has ended.
    while (error_master >= 0) {
        pollfd p{error_master, POLLIN, 0};
        ssize_t e = poll(&p, 1, 200) > 0 ? read(error_master, chunk, sizeof chunk) : 0;
        if (e <= 0) {
            close(error_master);
            error_master = -1;
        } else {
            result.error.append(chunk, static_cast<size_t>(e));
        }
    }
    const int status = child_wait(&child);
    if (!result.timed_out) {
        result.status = status;
    }
    return result;
}

} // namespace

Transcript run_transcript(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::vector<std::string>& env,
                          int timeout_ms) {
    return run(program, args, input, env, timeout_ms, false);
}

Transcript run_transcript_terminal_stderr(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& input,
                                          const std::vector<std::string>& env, int timeout_ms) {
    return run(program, args, input, env, timeout_ms, true);
}
