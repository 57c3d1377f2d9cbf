#include "tests/support/transcript.h"

#include "tests/support/child_process.h"

#include <cerrno>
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

enum class ErrorStream { PASSED, TERMINAL, PIPE };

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
               ErrorStream error_stream) {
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

    int error_pipe[2] = {-1, -1};
    if (error_stream == ErrorStream::PIPE && pipe(error_pipe) == 0) {
        fcntl(error_pipe[0], F_SETFD, FD_CLOEXEC); // the child gets only the writing end
        error_master = error_pipe[0];
        error_slave = error_pipe[1];
    }
    if ((error_stream == ErrorStream::TERMINAL && !open_terminal(&error_master, &error_slave)) ||
        (error_stream == ErrorStream::PIPE && error_master < 0)) {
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
    // What the terminal still holds once standard output has ended, up to the read that says
    // every writer has gone (EIO on Linux, which comes only after the terminal has passed on
    // all they wrote). No pause of silence ends it: on a loaded machine the terminal can hand
    // on the last bytes long after the program has exited.
    while (error_master >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{error_master, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            result.timed_out = true; // a writer that never lets go of the terminal
            child_kill(child);
            close(error_master);
            error_master = -1;
            continue;
        }
        ssize_t e = read(error_master, chunk, sizeof chunk);
        if (e > 0) {
            result.error.append(chunk, static_cast<size_t>(e));
        } else if (e == 0 || errno != EINTR) {
            close(error_master);
            error_master = -1;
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
    return run(program, args, input, env, timeout_ms, ErrorStream::PASSED);
}

Transcript run_transcript_terminal_stderr(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& input,
                                          const std::vector<std::string>& env, int timeout_ms) {
    return run(program, args, input, env, timeout_ms, ErrorStream::TERMINAL);
}

Transcript run_transcript_with_stderr(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::string& input, const std::vector<std::string>& env,
                                      int timeout_ms) {
    return run(program, args, input, env, timeout_ms, ErrorStream::PIPE);
}
