// Scripted double of the bridge link (card/bridge.h) for card-layer tests. It records every byte
// the host would write to the bridge, escaped and split into writes exactly as the real link
// sends them, and plays a card whose answers come from a script.
//
// The script says what the card drives on the data line after each event that makes a card
// answer: a command frame, a written data block (token, data, CRC) and the stop token. Each
// answer is a run of bytes followed by a byte repeated for ever (0xFF: idle; 0x00: busy). Every
// byte the host reads, by exchange or read-back, is the card's next byte, so a script does not
// depend on how the host groups its clocks into messages. Clocks the host sends as data bytes
// 0xFF (it does not read them) are not taken from the script.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

// A script entry that stands for silence: the byte never arrives. In a read-back it also ends
// the reply, so the block comes back short.
constexpr int SCRIPT_SILENCE = -1;

// A script entry in a read-back from which the reply comes late: the read comes back short, and
// the rest of the reply (this byte on, and the trailing framing byte) waits in the line behind
// it, ahead of any later reply.
constexpr int SCRIPT_LATE = -2;

// The framing bytes of a read-back's reply, as a bridge that echoes the argument sends them.
constexpr uint8_t SCRIPT_FRAME_START = 0x01;
constexpr uint8_t SCRIPT_FRAME_END = 0x00;

struct CardAnswer {
    std::vector<int> bytes;
    int then = 0xFF;
};

struct ScriptedBridge {
    std::vector<uint8_t> wire;      // every byte written to the bridge, in order
    std::vector<size_t> write_ends; // offset in `wire` behind each write
    std::deque<CardAnswer> answers; // the answers still to come, one per event, in turn
    CardAnswer now;                 // what the card drives at present (before any event: idle)
    size_t now_next = 0;
    int open_result = 1;      // what bridge_open returns
    uint32_t exchanges = 0;   // bridge_exchange calls
    uint32_t readbacks = 0;   // read-back messages
    uint32_t turnarounds = 0; // reads of a reply with something written since the last read
    uint64_t clocks_read = 0; // card bytes the host read
    // The line: bytes that came from the bridge and have not been read, ahead of every reply
    // (stale bytes of a stall, the late part of a reply).
    std::deque<uint8_t> line;
    std::vector<uint32_t>
        trailer_missing;   // read-backs (counted from 1) whose last byte never comes
    bool lost = false;     // a reply came short: reads take nothing until a resync
    int resync_result = 1; // what bridge_resync returns
    uint32_t resyncs = 0;  // bridge_resync calls
    uint32_t collects = 0; // read-back replies read
    // Internal: replies of requested read-backs not yet collected, and the framing state.
    std::deque<std::vector<int>> replies;
    bool wrote = false;
    int frame_left = 0;
    int block_phase = 0;
};

extern ScriptedBridge scripted_bridge;

// Forgets the wire log, the script and the counters: an idle card that answers nothing.
void scripted_bridge_reset();

// What the card drives from now on, until the next event.
void scripted_card_now(std::initializer_list<int> bytes, int then = 0xFF);
void scripted_card_now(const std::vector<int>& bytes, int then = 0xFF);

// Bytes the bridge sent that nobody asked for, waiting in the line from now on.
void scripted_bridge_stale(const std::vector<uint8_t>& bytes);

// Appends the answer to the next event not yet answered.
void scripted_card_answer(std::initializer_list<int> bytes, int then = 0xFF);
void scripted_card_answer(const std::vector<int>& bytes, int then = 0xFF);

// The wire log from `from` on, decoded into one token per write, separated by blanks:
// "D" / "S" control writes of CTRL_DESELECTED / CTRL_SELECTED, "C<hex>" other control writes,
// "R" a resync (a deselect and the handshake),
// "x" an exchange ("x<n>" for n in a row), "rb<n>" a read-back of n bytes, "<hex>" a single
// data byte, "[<n>]" a block of n data bytes. Bytes that fit no message show as "?<hex>".
std::string scripted_bridge_trace(size_t from = 0);

// Each write from wire offset `from` on, as the escaped bytes that went out.
std::vector<std::vector<uint8_t>> scripted_bridge_writes(size_t from = 0);

// The command frames sent from wire offset `from` on, as "CMD<n>" names in order, separated by
// blanks (an application command shows as CMD55 and its index).
std::string scripted_bridge_commands(size_t from = 0);
