// libFuzzer entry: see fuzz_harness.h for the input format.
#include "tests/fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_one_image(data, size);
    return 0;
}
