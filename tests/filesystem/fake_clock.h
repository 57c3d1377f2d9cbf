// A settable local time for fat_timestamp, linked in place of the platform clock.
#pragma once

#include "platform/clock.h"

void fake_clock_set(const LocalTime& now);
