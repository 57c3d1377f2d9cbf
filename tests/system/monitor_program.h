// The monitor the system tests run. The binary is registered twice: natively, where it runs the
// built tavrek, and under wine, where ctest sets TAVREK_WINE_MONITOR to the wrapper that runs
// tavrek.exe in the test prefix.
#pragma once

#include <cstdlib>
#include <string>

inline bool monitor_under_wine() {
    const char* wrapper = std::getenv("TAVREK_WINE_MONITOR");
    return wrapper != nullptr && *wrapper != 0;
}

inline std::string monitor_program() {
    return monitor_under_wine() ? std::getenv("TAVREK_WINE_MONITOR") : TAVREK_BIN;
}
