/*
 * Sets a fake clock and checks that the stamp carries the date in its upper and the time in its
 * lower 16 bits, clamped to 1980 through 2107, and that the field readers undo the packing.
 */
#include <gtest/gtest.h>

#include "filesystem/ombrel.h"
#include "tests/filesystem/fake_clock.h"

namespace {

struct StampCase {
    LocalTime now;
    uint16_t date;
    uint16_t time;
};

TEST(Timestamp, PacksLocalTimeAndClampsToTheFatRange) {
    // 2007-09-09 packs as 27 << 9 | 9 << 5 | 9 = 0x3729. Second 59 is stored as 29, and a leap
    // second has to stay at 29 too.
    const StampCase cases[] = {
        {{2007, 9, 9, 14, 30, 59}, 0x3729, 0x73DD},
        {{1980, 1, 1, 0, 0, 0}, 0x0021, 0x0000},
        {{1979, 12, 31, 23, 59, 59}, 0x0021, 0x0000},                      // before the FAT epoch
        {{2107, 12, 31, 23, 59, 59}, 0xFF9F, 0xBF7D},                      // the last FAT second
        {{2108, 1, 1, 0, 0, 0}, 0xFF9F, 0xBF7D},                           // past it
        {{2016, 12, 31, 23, 59, 60}, fat_pack_date(2016, 12, 31), 0xBF7D}, // a leap second
    };
    for (const StampCase& c : cases) {
        SCOPED_TRACE(c.now.year);
        fake_clock_set(c.now);
        const uint32_t stamp = fat_timestamp();
        EXPECT_EQ(stamp >> 16, c.date);
        EXPECT_EQ(stamp & 0xFFFF, c.time);
    }
}

TEST(Timestamp, FieldsUnpackAgain) {
    // The second must be even: the field counts two-second steps, so 37 could not come back.
    const uint16_t date = fat_pack_date(2031, 7, 15);
    const uint16_t time = fat_pack_time(9, 41, 36);
    EXPECT_EQ(fat_date_year(date), 2031u);
    EXPECT_EQ(fat_date_month(date), 7u);
    EXPECT_EQ(fat_date_day(date), 15u);
    EXPECT_EQ(fat_time_hour(time), 9u);
    EXPECT_EQ(fat_time_minute(time), 41u);
    EXPECT_EQ(fat_time_second(time), 36u);
}

} // namespace
