/*
 * Plays a serial bridge on a pseudo-terminal, so that host code can open it like a real line.
 * fake_bridge_start prepares the terminal and starts a worker running serve, which passes each
 * host byte to feed and sends back the replies. Tests load card bytes with fake_bridge_queue and
 * look at the host's traffic with fake_bridge_received. The lock covers the card bytes and the
 * record, which the worker and the test share.
 */
#include "tests/support/fake_bridge.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const uint8_t HANDSHAKE[9] = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};

// The master does not block, so a full buffer or a partial write is met by waiting up to 10 ms and
// trying again until all bytes are out.
void put(FakeBridge* b, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(b->master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd p{b->master, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

uint8_t next_card_byte(FakeBridge* b) {
    if (b->card_bytes.empty()) {
        return 0xFF;
    }
    uint8_t v = b->card_bytes.front();
    b->card_bytes.pop_front();
    return v;
}

// Feeds one host byte through the decoder; returns the reply to send, if any. Called with the lock.
std::vector<uint8_t> feed(FakeBridge* b, uint8_t byte) {
    b->received.push_back(byte);
    // The handshake may come again whenever a new host opens the line.
    b->recent[b->recent_at % sizeof HANDSHAKE] = byte;
    // After the increment the index points at the oldest byte, so the comparison below runs from
    // oldest to newest.
    ++b->recent_at;
    bool handshake = b->recent_at >= sizeof HANDSHAKE;
    for (size_t i = 0; handshake && i < sizeof HANDSHAKE; ++i) {
        handshake = b->recent[(b->recent_at + i) % sizeof HANDSHAKE] == HANDSHAKE[i];
    }
    // The handshake's own bytes went through the decoder: its 0xFF 0x0A leaves a command pending,
    // which must be dropped here.
    if (handshake) {
        b->escape = false;
        b->command = -1;
        b->collecting = false;
        return b->setup.handshake_reply;
    }
    if (b->setup.silent) {
        return {};
    }
    // The byte after a command is its argument, even 0xFF, so this comes before the escape check.
    if (b->command >= 0) {
        int command = b->command;
        b->command = -1;
        if (command == 0x03) {
            return {next_card_byte(b)};
        }
        if (command == 0x09 && byte == 0x01) {
            b->collecting = true;
            b->collected = 0;
        } else if (command == 0x09 && byte == 0x00 && b->collecting) {
            b->collecting = false;
            std::vector<uint8_t> reply{0x00};
            // One card byte is returned per byte clocked: FF 09 01, then 11 FF FF 22, then FF 09
            // 00 counts three, as the doubled 0xFF is one data byte, and the reply has five bytes.
            for (uint32_t i = 0; i < b->collected; ++i) {
                reply.push_back(next_card_byte(b));
            }
            reply.push_back(0x00);
            return reply;
        }
        return {};
    }
    if (b->escape) {
        b->escape = false;
        if (byte == 0xFF) {
            if (b->collecting) {
                ++b->collected; // a data byte 0xFF clocked during a read-back
            }
        } else {
            b->command = byte;
        }
        return {};
    }
    if (byte == 0xFF) {
        b->escape = true;
    } else if (b->collecting) {
        ++b->collected;
    }
    return {};
}

void serve(FakeBridge* b) {
    uint8_t chunk[4096];
    while (!b->stopping) {
        pollfd p{b->master, POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping while the line is quiet.
        if (poll(&p, 1, 20) <= 0) {
            // Our own descriptor keeps the exclusive flag of the last host alive; clear it so
            // that a next host that is not root can open the line.
            ioctl(b->slave_holder, TIOCNXCL);
            continue;
        }
        ssize_t n = read(b->master, chunk, sizeof chunk);
        if (n <= 0) {
            usleep(5000); // no host on the line right now
            continue;
        }
        std::vector<uint8_t> reply;
        {
            std::lock_guard<std::mutex> guard(b->lock);
            for (ssize_t i = 0; i < n; ++i) {
                std::vector<uint8_t> r = feed(b, chunk[i]);
                reply.insert(reply.end(), r.begin(), r.end());
            }
        }
        // Sent without the lock, so a host that is slow to read does not hold up the test's calls.
        put(b, reply);
    }
}

} // namespace

bool fake_bridge_start(FakeBridge* b, const FakeBridgeSetup& setup) {
    b->setup = setup;
    b->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (b->master < 0 || grantpt(b->master) != 0 || unlockpt(b->master) != 0) {
        return false;
    }
    char name[128];
    if (ptsname_r(b->master, name, sizeof name) != 0) {
        return false;
    }
    b->path = name;
    // Kept open so that the raw settings last and the master does not see a hang-up between hosts.
    b->slave_holder = open(name, O_RDWR | O_NOCTTY);
    if (b->slave_holder < 0) {
        return false;
    }
    termios tio;
    tcgetattr(b->slave_holder, &tio);
    cfmakeraw(&tio);
    tcsetattr(b->slave_holder, TCSANOW, &tio);
    fcntl(b->master, F_SETFL, fcntl(b->master, F_GETFL) | O_NONBLOCK);
    // Sent after raw mode is set, so the bytes pass unchanged, and before the worker exists, so
    // nothing else writes yet.
    put(b, setup.waiting_bytes);
    b->worker = std::thread(serve, b);
    return true;
}

// The worker uses both descriptors, so it is joined before they are closed.
void fake_bridge_stop(FakeBridge* b) {
    b->stopping = true;
    if (b->worker.joinable()) {
        b->worker.join();
    }
    if (b->slave_holder >= 0) {
        close(b->slave_holder);
    }
    if (b->master >= 0) {
        close(b->master);
    }
    b->master = b->slave_holder = -1;
}

void fake_bridge_queue(FakeBridge* b, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(b->lock);
    b->card_bytes.insert(b->card_bytes.end(), bytes.begin(), bytes.end());
}

// Returns the whole record without removing it: possibly more than count bytes, or fewer once the
// time is up.
std::vector<uint8_t> fake_bridge_received(FakeBridge* b, size_t count, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(b->lock);
            if (b->received.size() >= count || std::chrono::steady_clock::now() >= deadline) {
                return b->received;
            }
        }
        usleep(1000);
    }
}

// Only the record is emptied; a command the decoder has half read still goes on.
void fake_bridge_clear(FakeBridge* b) {
    std::lock_guard<std::mutex> guard(b->lock);
    b->received.clear();
}
