// Diagnostics on their way to standard error: one line per kind and second, and never a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "emulator/diagnostics.h"

namespace {

constexpr uint64_t MS = 1000000; // nanoseconds

// Everything the pipe holds now.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    fcntl(fd, F_SETFL, flags);
    return text;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(Diagnostics, AtMostOneLinePerKindAndSecondThenTheCountSuppressed) {
    Pipe p;
    Diagnostics d;
    diagnostics_open(d, p.fds[1]);
    for (uint64_t i = 0; i < 1000; ++i) {
        diagnostics_add(d, {"stray", "stray byte " + std::to_string(i)}, i * MS / 2);
    }
    for (uint64_t i = 0; i < 10; ++i) {
        diagnostics_add(d, {"busy", "busy " + std::to_string(i)}, 100 * MS + i * MS);
    }
    for (uint64_t i = 0; i < 3; ++i) {
        diagnostics_add(d, {"trace", "CMD" + std::to_string(i)}, 200 * MS); // never limited
    }
    diagnostics_tick(d, 900 * MS);
    diagnostics_write(d);
    EXPECT_EQ(drain(p.fds[0]), "tavrek-sim: stray byte 0\ntavrek-sim: busy 0\n"
                               "tavrek-sim: CMD0\ntavrek-sim: CMD1\ntavrek-sim: CMD2\n");
    // The second of "stray" ended at 1000 ms, that of "busy" ends at 1100 ms.
    diagnostics_tick(d, 1000 * MS);
    diagnostics_write(d);
    EXPECT_EQ(drain(p.fds[0]), "tavrek-sim: (999 more 'stray' diagnostics suppressed)\n");
    diagnostics_add(d, {"busy", "busy late"}, 1200 * MS);
    diagnostics_write(d);
    EXPECT_EQ(drain(p.fds[0]), "tavrek-sim: (9 more 'busy' diagnostics suppressed)\n"
                               "tavrek-sim: busy late\n");
    diagnostics_add(d, {"busy", "busy again"}, 1300 * MS);
    diagnostics_finish(d, 100); // counts still open are reported at the end
    EXPECT_EQ(drain(p.fds[0]), "tavrek-sim: (1 more 'busy' diagnostics suppressed)\n");
}

TEST(Diagnostics, AFullStandardErrorNeitherBlocksNorGrowsWithoutBound) {
    Pipe p;
    int flags = fcntl(p.fds[1], F_GETFL);
    fcntl(p.fds[1], F_SETFL, flags | O_NONBLOCK);
    char fill[4096];
    std::memset(fill, 'x', sizeof fill);
    while (write(p.fds[1], fill, sizeof fill) > 0) {
    }
    fcntl(p.fds[1], F_SETFL, flags); // a blocking descriptor, like an ordinary standard error

    Diagnostics d;
    d.capacity = 4096;
    diagnostics_open(d, p.fds[1]);
    auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < 10000; ++i) {
        diagnostics_add(d, {"trace", "CMD17 arg 0x" + std::to_string(i) + " -> 0x00"}, i * MS);
        diagnostics_write(d);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_LE(d.pending.size(), 4096u);
    EXPECT_GT(d.lost, 0u);
    EXPECT_EQ(fcntl(p.fds[1], F_GETFL) & O_NONBLOCK, 0); // the shared descriptor keeps its flags

    // Once standard error is read again, the queued lines go out, then the count of those lost.
    std::string text = drain(p.fds[0]);
    diagnostics_write(d);
    diagnostics_add(d, {"trace", "last"}, 10000 * MS);
    diagnostics_finish(d, 1000);
    text = drain(p.fds[0]);
    EXPECT_EQ(text.rfind("tavrek-sim: CMD17 arg 0x", 0), 0u) << text.substr(0, 100);
    EXPECT_NE(text.find(" diagnostic lines lost: standard error did not keep up)\n"),
              std::string::npos);
    const std::string last = "tavrek-sim: last\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

} // namespace
