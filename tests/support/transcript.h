// Runs a program with a given standard input and captures its standard output and exit status.
#pragma once

#include <string>
#include <vector>

struct Transcript {
    std::string output; // everything written to standard output
    int status = -1;    // exit status, or -1 when it did not exit by itself in time
    bool timed_out = false;
    std::string error; // standard error, when run_transcript_terminal_stderr captured it
};

// `env` entries ("NAME=value") are added to the caller's environment. Standard error is passed
// through to the test's own. The program is killed after timeout_ms.
Transcript run_transcript(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::vector<std::string>& env = {},
                          int timeout_ms = 30000);

// As run_transcript, but standard error is a pseudo-terminal (so the program sees a terminal
// there) whose output is captured in `error`, exactly as written (no output processing).
Transcript run_transcript_terminal_stderr(const std::string& program,
                                          const std::vector<std::string>& args,
                                          const std::string& input,
                                          const std::vector<std::string>& env = {},
                                          int timeout_ms = 30000);

// As run_transcript, but standard error is a pipe whose output is captured in `error`.
Transcript run_transcript_with_stderr(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::string& input,
                                      const std::vector<std::string>& env = {},
                                      int timeout_ms = 30000);
