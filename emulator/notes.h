// A diagnostic line of the emulator, on its way to standard error.
#pragma once

#include <string>

struct Note {
    std::string kind; // lines of one kind are rate-limited together ("trace" never is)
    std::string text;
};
