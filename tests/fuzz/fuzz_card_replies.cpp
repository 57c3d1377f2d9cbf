// libFuzzer entry: see card_replies_harness.h for the input format.
#include "tests/fuzz/card_replies_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_card_replies(data, size);
    return 0;
}
