// A minimal SPI bridge on a pseudo-terminal for tests of the link and the monitor's shell: it
// answers the handshake and serves exchanges and read-back blocks from a queue of card bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeBridgeSetup {
    std::vector<uint8_t> handshake_reply{0x01, 0x08}; // sent once the 9 handshake bytes arrived
    std::vector<uint8_t> waiting_bytes;               // already in the line when the host opens it
    bool silent = false;                              // never answer anything after the handshake
};

struct FakeBridge {
    int master = -1;
    int slave_holder = -1; // keeps the terminal alive and raw between host opens
    std::string path;
    FakeBridgeSetup setup;
    std::mutex lock;
    std::vector<uint8_t> received;  // every byte the host wrote, in order
    std::deque<uint8_t> card_bytes; // what the card returns; 0xFF when empty
    std::atomic<bool> stopping{false};
    std::thread worker;

    // Decoder state of the host's stream.
    uint8_t recent[9] = {};
    size_t recent_at = 0;
    bool escape = false;
    int command = -1;
    bool collecting = false;
    uint32_t collected = 0;
};

// Creates the terminal and starts serving. Returns false when no pseudo-terminal is available.
bool fake_bridge_start(FakeBridge* bridge, const FakeBridgeSetup& setup);
void fake_bridge_stop(FakeBridge* bridge);

// Queues bytes the card will return to exchanges and read-backs.
void fake_bridge_queue(FakeBridge* bridge, const std::vector<uint8_t>& bytes);

// Waits until at least `count` bytes have arrived or `timeout_ms` passed; returns what arrived.
std::vector<uint8_t> fake_bridge_received(FakeBridge* bridge, size_t count = 0, int timeout_ms = 0);
void fake_bridge_clear(FakeBridge* bridge);
