/*
 * Prepares argument and environment arrays and pipes in the parent, forks, and lets the child
 * place its descriptors on 0, 1 and 2 before execve. child_start returns the pid and the parent's
 * pipe ends, which child_wait closes before it reaps the process; child_kill only signals, so a
 * wait must still follow. A descriptor or pid of -1 means there is nothing to act on.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void close_if_open(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

} // namespace

Child child_start(const std::vector<std::string>& args, const ChildStreams& streams) {
    Child child;
    if (args.empty()) {
        return child;
    }
    // The pointer arrays point into these strings, so each list is complete before its pointers
    // are taken and stays alive until execve.
    std::vector<std::string> arg_texts = args;
    std::vector<char*> argv;
    for (std::string& a : arg_texts) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
        env_texts.emplace_back(*e);
    }
    env_texts.insert(env_texts.end(), streams.env.begin(), streams.env.end());
    std::vector<char*> envp;
    for (std::string& e : env_texts) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Pipes close on exec; the child keeps only the copies it makes its standard streams.
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if ((streams.pipe_input && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (streams.pipe_output && pipe2(out_pipe, O_CLOEXEC) != 0)) {
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) {
            close_if_open(fd);
        }
        return child;
    }
    const int input = streams.pipe_input ? in_pipe[0] : streams.input;
    const int output = streams.pipe_output ? out_pipe[1] : streams.output;
    const int error = streams.error;

    child.pid = fork();
    if (child.pid == 0) {
        if (streams.own_group) {
            setpgid(0, 0);
        }
        const int wanted[3] = {input, output, error};
        for (int target = 0; target < 3; ++target) {
            if (wanted[target] >= 0 && wanted[target] != target) {
                dup2(wanted[target], target);
            }
        }
        // The caller's own descriptors given for the streams go no further than the copies.
        for (int fd : wanted) {
            if (fd > 2) {
                close(fd);
            }
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    if (child.pid > 0 && streams.own_group) {
        setpgid(child.pid, child.pid); // both sides, so that the group exists once fork returns
    }
    // While the parent held the writing end of the output pipe, its reads would never see the end
    // of the data.
    close_if_open(&in_pipe[0]);
    close_if_open(&out_pipe[1]);
    if (child.pid < 0) {
        close_if_open(&in_pipe[1]);
        close_if_open(&out_pipe[0]);
        return child;
    }
    child.in = in_pipe[1];
    child.out = out_pipe[0];
    return child;
}

int child_wait(Child* child, int* signal) {
    // Closing the input first gives a child that reads to the end its end of file; waiting before
    // that could hang both.
    close_if_open(&child->in);
    close_if_open(&child->out);
    if (signal != nullptr) {
        *signal = 0;
    }
    if (child->pid < 0) {
        return -1;
    }
    int status = 0;
    const pid_t waited = waitpid(child->pid, &status, 0);
    // A second wait or a late kill then finds no pid that the system may have given to another
    // process.
    child->pid = -1;
    if (waited < 0) {
        return -1;
    }
    if (WIFSIGNALED(status) && signal != nullptr) {
        *signal = WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void child_kill(const Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
    }
}
