/*
 * Runs shell commands for tests and turns their output into strings, lines and pass or fail
 * results. Both sh and capture go through capture_status, which owns the pipe and decodes the exit
 * status; sh also fails the running test when that status is not 0. tool_environment changes the
 * environment of the test process itself, which later commands inherit, so it has to run before
 * them.
 */
#include "tests/support/host_tools.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ctime>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "filesystem/ombrel.h"

bool tool_present(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

const char* missing_tool(const std::vector<const char*>& tools) {
    for (const char* tool : tools) {
        if (!tool_present(tool)) {
            return tool;
        }
    }
    return nullptr;
}

void tool_environment(bool short_names_only) {
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    if (short_names_only) {
        setenv("MTOOLS_NO_VFAT", "1", 1);
    } else {
        unsetenv("MTOOLS_NO_VFAT");
    }
    setenv("TZ", "UTC", 1);
    // Makes this process's own time conversions take up the new TZ; child commands read it from
    // the environment they inherit.
    tzset();
}

std::string sh(const std::string& command) {
    int status = -1;
    std::string output = capture_status(command, &status);
    if (status != 0) {
        // FAIL() contains a plain return, which compiles only in a function returning void, hence
        // the lambda. It leaves the lambda alone, so sh still goes on to return the output.
        [&] { FAIL() << command << "\nexit status " << status << "\n" << output; }();
    }
    return output;
}

std::string capture_status(const std::string& command, int* status) {
    std::string output;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, got);
    }
    // pclose waits for the shell and gives a raw wait status. A shell killed by a signal has no
    // exit code, so it is reported as -1, like a failed start.
    const int raw = pclose(pipe);
    *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::string capture(const std::string& command, bool* ok) {
    int status = -1;
    std::string output = capture_status(command, &status);
    if (ok != nullptr) {
        *ok = status == 0;
    }
    return output;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
        // escaped quote and reopens it: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        // Steps over the newline, so a final one adds no empty line while blank lines inside are
        // kept: "a\n\nb\n" gives "a", "" and "b".
        start = end + 1;
    }
    return lines;
}

std::string mattrib_letters(uint8_t attributes) {
    std::string out;
    if (attributes & ATTR_ARCHIVE) {
        out += 'A';
    }
    if (attributes & ATTR_SYSTEM) {
        out += 'S';
    }
    if (attributes & ATTR_HIDDEN) {
        out += 'H';
    }
    if (attributes & ATTR_READ_ONLY) {
        out += 'R';
    }
    return out;
}

std::string make_temp_dir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
    // own terminator.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        return std::string();
    }
    return std::string(name.data());
}

void remove_temp_dir(const std::string& dir) {
    if (!dir.empty()) {
        // With an error code argument a failed removal is not thrown, so cleanup does not turn
        // into a test error.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}
