#include "filesystem/ombrel.h"
#include "platform/clock.h"

uint32_t fat_timestamp() {
    LocalTime now;
    clock_local_time(&now);
    // A FAT date spans 1980 to 2107; times outside it are held at the nearest end.
    if (now.year < 1980) {
        return static_cast<uint32_t>(fat_pack_date(1980, 1, 1)) << 16 | fat_pack_time(0, 0, 0);
    }
    if (now.year > 2107) {
        return static_cast<uint32_t>(fat_pack_date(2107, 12, 31)) << 16 | fat_pack_time(23, 59, 58);
    }
    const uint32_t second = now.second > 59 ? 59 : now.second; // a leap second
    return static_cast<uint32_t>(fat_pack_date(now.year, now.month, now.day)) << 16 |
           fat_pack_time(now.hour, now.minute, second);
}
