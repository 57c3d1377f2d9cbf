// Starting a program from a test or a benchmark: the one fork and exec of the tree's host tools.
// The caller chooses each standard stream of the child: a descriptor of its own, a new pipe, or
// its own stream passed through.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ChildStreams {
    int input = -1;               // descriptor for the child's standard input; -1: the caller's own
    int output = -1;              // likewise for standard output
    int error = -1;               // likewise for standard error
    bool pipe_input = false;      // a new pipe instead; the caller writes into Child::in
    bool pipe_output = false;     // a new pipe instead; the caller reads Child::out
    std::vector<std::string> env; // "NAME=value" entries added to the caller's environment
    bool own_group = false;       // the child leads a new process group (its pid is the group's)
};

struct Child {
    pid_t pid = -1; // -1 when it did not start
    int in = -1;    // the writing end of its input pipe
    int out = -1;   // the reading end of its output pipe
};

// Starts `args` (args[0] is the program's path). Every descriptor the child needs is prepared
// before the fork (the caller may run threads); the caller's descriptors in `streams` are not
// closed. A program that cannot be executed exits with status 127.
Child child_start(const std::vector<std::string>& args, const ChildStreams& streams);

// Closes the pipe ends still open and waits for the child: its exit status, or -1 when it never
// started or did not exit by itself (then *signal, when given, gets the signal that ended it).
int child_wait(Child* child, int* signal = nullptr);

// Ends the child at once (SIGKILL); child_wait still collects it.
void child_kill(const Child& child);
