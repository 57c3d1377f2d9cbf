// Scripted double of the bridge link (card/bridge.h) for card-layer tests. It records every byte
// the host would write to the bridge, escaped and split into writes exactly as the real link
// sends them, and answers exchanges and read-backs from a script of card bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

// A script entry that stands for silence: the byte never arrives. In a read-back it also ends
// the reply, so the block comes back short.
constexpr int SCRIPT_SILENCE = -1;

struct ScriptedBridge {
    std::vector<uint8_t> wire;             // every byte written to the bridge, in order
    std::vector<size_t> write_ends;        // offset in `wire` behind each write
    std::deque<int> script;                // what the card returns, byte by byte
    std::vector<int> when_exhausted{0xFF}; // answered in turn, over and over, once the script ends
    size_t exhausted_next = 0;
    int open_result = 1;    // what bridge_open returns
    uint32_t exchanges = 0; // bridge_exchange calls
    uint32_t readbacks = 0; // bridge_receive_block calls
};

extern ScriptedBridge scripted_bridge;

// Forgets the wire log, the script and the counters; an empty script answers 0xFF again.
void scripted_bridge_reset();

// Appends card bytes (or SCRIPT_SILENCE) to the script.
void scripted_bridge_reply(std::initializer_list<int> entries);
void scripted_bridge_reply(const std::vector<int>& entries);

// The wire log from `from` on, decoded into one token per write, separated by blanks:
// "D" / "S" control writes of CTRL_DESELECTED / CTRL_SELECTED, "C<hex>" other control writes,
// "x" an exchange ("x<n>" for n in a row), "rb<n>" a read-back of n bytes, "<hex>" a single
// data byte, "[<n>]" a block of n data bytes. Bytes that fit no message show as "?<hex>".
std::string scripted_bridge_trace(size_t from = 0);

// Each write from wire offset `from` on, as the escaped bytes that went out.
std::vector<std::vector<uint8_t>> scripted_bridge_writes(size_t from = 0);
