// The POSIX clocks against the C library: the calendar time is the local time that localtime
// gives for the same second, in zones east and west of UTC and with summer time, and the ticks
// run at their stated rate.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

struct Zone {
    const char* name;
    const char* tz;
};

// UTC, 13 h 30 min east of it (a date ahead of UTC most of the day), 11 h west, and a zone with
// summer time.
const Zone zones[] = {{"UTC", "UTC0"},
                      {"East13h30", "TAV-13:30"},
                      {"West11h", "TAV+11"},
                      {"SummerTime", "TAV+5TAD,M3.2.0,M11.1.0"}};

// Sets TZ for the test's length, and puts back what was there.
class LocalTimeIn : public ::testing::TestWithParam<Zone> {
  protected:
    std::optional<std::string> saved;

    void SetUp() override {
        if (const char* old = std::getenv("TZ")) {
            saved = old;
        }
        setenv("TZ", GetParam().tz, 1);
        tzset();
    }
    void TearDown() override {
        if (saved) {
            setenv("TZ", saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

bool same_time(const LocalTime& shown, time_t second) {
    tm parts{};
    localtime_r(&second, &parts);
    return shown.year == parts.tm_year + 1900 && shown.month == parts.tm_mon + 1 &&
           shown.day == parts.tm_mday && shown.hour == parts.tm_hour &&
           shown.minute == parts.tm_min && shown.second == parts.tm_sec;
}

TEST_P(LocalTimeIn, ZoneIsTheCLibrarysLocalTime) {
    time_t before = time(nullptr);
    LocalTime now{};
    clock_local_time(&now);
    time_t after = time(nullptr);
    bool matched = false;
    for (time_t s = before; s <= after && !matched; ++s) {
        matched = same_time(now, s);
    }
    EXPECT_TRUE(matched) << now.year << "-" << unsigned(now.month) << "-" << unsigned(now.day)
                         << " " << unsigned(now.hour) << ":" << unsigned(now.minute) << ":"
                         << unsigned(now.second);
    EXPECT_GE(now.month, 1u);
    EXPECT_LE(now.month, 12u);
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeIn, ::testing::ValuesIn(zones),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ticks, RunAtTheirRateAndNeverBack) {
    ASSERT_GT(clock_ticks_per_second(), 0);
    auto host_start = std::chrono::steady_clock::now();
    int64_t start = clock_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t end = clock_ticks();
    auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - host_start)
                       .count();
    int64_t ms = (end - start) * 1000 / clock_ticks_per_second();
    EXPECT_GE(ms, 50);
    EXPECT_LE(ms, host_ms + 1);
    int64_t last = clock_ticks();
    for (int i = 0; i < 1000; ++i) {
        int64_t next = clock_ticks();
        EXPECT_GE(next, last);
        last = next;
    }
}

} // namespace
