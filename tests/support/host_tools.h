// Running the host's dosfstools and mtools from tests: finding them, running a command and
// taking its output, quoting for the shell, and a scratch directory for images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Whether `tool` is on the PATH.
bool tool_present(const char* tool);

// The first of `tools` that is not on the PATH, or nullptr when all are: a test that needs them
// skips with "<tool> is not installed".
const char* missing_tool(const std::vector<const char*>& tools);

// What every test that runs the tools sets first: mtools skips its geometry check (test images
// have any size) and times are UTC, so that a stamp reads back as it was written. Long names stay
// on: a command that must make short names only says MTOOLS_NO_VFAT=1 itself, unless
// `short_names_only` turns them off for every command of the test.
void tool_environment(bool short_names_only = false);

// Runs a shell command with its standard error folded into the output, and returns the output.
// A command that does not exit with status 0 is a fatal failure of the test, reported with the
// command and its output (in SetUp, the test body then does not run).
std::string sh(const std::string& command);

// Runs a shell command with its standard error folded into the output; *ok (when given) tells
// whether it exited with status 0. When the command cannot be started the output is empty.
std::string capture(const std::string& command, bool* ok = nullptr);

// The same, with the exit status in *status (-1 when it did not start or did not exit).
std::string capture_status(const std::string& command, int* status);

// `text` in single quotes, safe as one word for /bin/sh.
std::string shell_quote(const std::string& text);

// The lines of `text` (a command's output), without their '\n'.
std::vector<std::string> lines_of(const std::string& text);

// The attribute letters mattrib shows for a FAT entry's attribute byte, in its order ("ASHR").
std::string mattrib_letters(uint8_t attributes);

// A fresh directory /tmp/<prefix>-XXXXXX; empty when it could not be made.
std::string make_temp_dir(const char* prefix);

// Removes `dir` and all below it; an empty name is ignored.
void remove_temp_dir(const std::string& dir);
