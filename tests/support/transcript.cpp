#include "tests/support/transcript.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

Transcript run_transcript(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::vector<std::string>& env,
                          int timeout_ms) {
    Transcript result;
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

    pid_t child = fork();
    if (child == 0) {
        dup2(input_fd, 0);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        close(input_fd);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(input_fd);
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
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        result.output.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!result.timed_out && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

std::string built_program(const char* variable) {
    const char* path = std::getenv(variable);
    return path != nullptr ? path : "";
}
