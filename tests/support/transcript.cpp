#include "tests/support/transcript.h"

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

extern char** environ;

namespace {

// A pseudo-terminal pair in raw mode, so that what the program writes arrives unchanged.
bool open_terminal(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0) {
        return false;
    }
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

enum class ErrorStream { PASSED, TERMINAL, PIPE };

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

    int out[2];
    if (pipe(out) != 0) {
        close(input_fd);
        return result;
    }

    // Everything the child needs is built before fork: the parent may run threads.
    std::vector<std::string> arg_texts{program};
    arg_texts.insert(arg_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_texts) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
        env_texts.emplace_back(*e);
    }
    env_texts.insert(env_texts.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : env_texts) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int error_pipe[2] = {-1, -1};
    if (error_stream == ErrorStream::PIPE && pipe(error_pipe) == 0) {
        error_master = error_pipe[0];
        error_slave = error_pipe[1];
    }
    if ((error_stream == ErrorStream::TERMINAL && !open_terminal(&error_master, &error_slave)) ||
        (error_stream == ErrorStream::PIPE && error_master < 0)) {
        close(input_fd);
        close(out[0]);
        close(out[1]);
        return result;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(input_fd, 0);
        dup2(out[1], 1);
        if (error_slave >= 0) {
            dup2(error_slave, 2);
            close(error_slave);
            close(error_master);
        }
        close(out[0]);
        close(out[1]);
        close(input_fd);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(input_fd);
    if (error_slave >= 0) {
        close(error_slave);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd p[2] = {{out[0], POLLIN, 0}, {error_master, POLLIN, 0}};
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
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        result.output.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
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
            kill(child, SIGKILL);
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
    int status = 0;
    waitpid(child, &status, 0);
    if (!result.timed_out && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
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

std::string built_program(const char* variable) {
    const char* path = std::getenv(variable);
    return path != nullptr ? path : "";
}
