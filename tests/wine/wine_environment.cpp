// Every test run under wine (ctest sets TAVREK_WINE_MONITOR for those runs) needs wine, the Windows
// build and the prepared prefix. Where wine or the build is missing, the binary ends with status
// 77, which ctest reports as a skip, with the reason; a prefix that is not set up fails. The same
// binary run natively checks nothing here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int SKIPPED = 77;

[[noreturn]] void skip(const std::string& reason) {
    std::printf("Skipped: %s\n", reason.c_str());
    std::fflush(stdout);
    std::exit(SKIPPED);
}

class WineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* wrapper = std::getenv("TAVREK_WINE_MONITOR");
        if (wrapper == nullptr || *wrapper == 0) {
            return;
        }
        if (!std::filesystem::exists(WINE_PROGRAM)) {
            skip("wine is not installed");
        }
        for (const char* program : {TAVREK_EXE, LINK_PROBE_EXE}) {
            if (!std::filesystem::exists(program)) {
                skip(std::string(program) + " is not built (make win32 builds it)");
            }
        }
        std::error_code error;
        std::filesystem::path com1 =
            std::filesystem::read_symlink(std::string(WINE_PREFIX) + "/dosdevices/com1", error);
        ASSERT_EQ(com1, std::filesystem::path(WINE_PORTS) / "com1")
            << "the wine prefix is not set up (ctest runs wine.prefix first)";
    }
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);

} // namespace
