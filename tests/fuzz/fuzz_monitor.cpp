// libFuzzer entry: see monitor_harness.h for the input format.
#include "tests/fuzz/monitor_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_monitor_lines(data, size);
    return 0;
}
