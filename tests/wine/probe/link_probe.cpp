// The bridge link of the Windows build, driven step by step from the command line so that a test
// on the host can serve the other end of the line and check what arrived and when:
//   link_probe <port> <bps> [exchange | block:<count> | send:<hex> | timer:<ms> | time]...
// It prints "open=<result>", then one line per step with the result and the time it took.
// Port 0 runs the steps that need no line (timer, time) without opening one.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card/bridge.h"
#include "card/timer.h"
#include "platform/clock.h"

namespace {

long long elapsed_ms(int64_t since) {
    return static_cast<long long>((clock_ticks() - since) * 1000 / clock_ticks_per_second());
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

void run_step(const char* step) {
    static uint8_t block[BRIDGE_BUFFER_SIZE];
    int64_t start = clock_ticks();
    if (std::strcmp(step, "exchange") == 0) {
        unsigned byte = bridge_exchange();
        std::printf("exchange=%02X ms=%lld\n", byte, elapsed_ms(start));
    } else if (std::strncmp(step, "block:", 6) == 0) {
        uint32_t count = static_cast<uint32_t>(std::strtoul(step + 6, nullptr, 10));
        if (count > 765) {
            std::printf("bad step %s\n", step);
            return;
        }
        std::memset(block, 0x5A, sizeof block); // bytes that did not arrive show as 5A
        uint32_t arrived = bridge_receive_block(block, count);
        std::printf("block=%lu ms=%lld data=", static_cast<unsigned long>(arrived),
                    elapsed_ms(start));
        for (uint32_t i = 0; i < count; ++i) {
            std::printf("%02X", block[i]);
        }
        std::printf("\n");
    } else if (std::strncmp(step, "send:", 5) == 0) {
        uint32_t count = 0;
        for (const char* p = step + 5; hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0 && count < 768;
             p += 2) {
            block[count++] = static_cast<uint8_t>(hex_value(p[0]) * 16 + hex_value(p[1]));
        }
        bridge_send_block(block, count);
        std::printf("send=%lu ms=%lld\n", static_cast<unsigned long>(count), elapsed_ms(start));
    } else if (std::strncmp(step, "timer:", 6) == 0) {
        uint32_t length = static_cast<uint32_t>(std::strtoul(step + 6, nullptr, 10));
        timer_start(0, length);
        while (timer_running(0)) {
        }
        std::printf("timer=%lu ms=%lld\n", static_cast<unsigned long>(length), elapsed_ms(start));
    } else if (std::strcmp(step, "time") == 0) {
        LocalTime now;
        clock_local_time(&now);
        std::printf("time=%04u-%02u-%02u %02u:%02u:%02u\n", unsigned(now.year), unsigned(now.month),
                    unsigned(now.day), unsigned(now.hour), unsigned(now.minute),
                    unsigned(now.second));
    } else {
        std::printf("bad step %s\n", step);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("Usage: link_probe <port> <bps> [exchange | block:<count> | send:<hex> | "
                    "timer:<ms> | time]...\n");
        return 2;
    }
    uint32_t port = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    uint32_t rate = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    int64_t start = clock_ticks();
    int opened = port == 0 ? 1 : bridge_open(port, rate);
    std::printf("open=%d ms=%lld\n", opened, elapsed_ms(start));
    if (!opened) {
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        run_step(argv[i]);
    }
    return 0;
}
