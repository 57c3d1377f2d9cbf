/*
 * Plays both ends of the bridge link in memory: the functions the card layer calls build their
 * messages in bridge_buffer and log them, and a scripted card supplies the bytes that come back.
 * Sent bytes are watched for the end of a command frame, a written block or a stop token, which
 * moves the card on to its next queued answer. Replies pass through a single byte queue, the line,
 * so stale or late bytes displace later ones. Once a read comes up short the link counts as lost,
 * and reads take nothing until a successful resync or a reset. Tests set up the script first, run
 * the card layer, then read the log back as writes, a trace or command names.
 */
#include "tests/support/scripted_bridge.h"

#include <algorithm>
#include <string>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "card/bridge.h"
#include "card/card_state.h"

uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];
ScriptedBridge scripted_bridge;

namespace {

// Hands the first `length` bytes of bridge_buffer to the "port", as the real link does.
void record_write(uint32_t length) {
    // The log needs its own copy, because the next message overwrites bridge_buffer. The end
    // offset is taken after the insert, so a write starts where the previous one ended.
    scripted_bridge.wire.insert(scripted_bridge.wire.end(), bridge_buffer, bridge_buffer + length);
    scripted_bridge.write_ends.push_back(scripted_bridge.wire.size());
    scripted_bridge.wrote = true;
}

// The byte the card drives on the next clock the host reads: 0 to 255, or SCRIPT_SILENCE.
int card_clock() {
    // A silent clock is counted too, and uses up its script entry. Once the bytes run out,
    // now_next stays put and `then` is returned from there on.
    ++scripted_bridge.clocks_read;
    CardAnswer& now = scripted_bridge.now;
    if (scripted_bridge.now_next < now.bytes.size()) {
        return now.bytes[scripted_bridge.now_next++];
    }
    return now.then;
}

// A frame, a written block or the stop token went out: the card's next answer begins.
void card_event() {
    // Bytes of the previous answer that the host did not clock out are dropped here. With no
    // answer queued the card goes idle, driving 0xFF.
    scripted_bridge.now_next = 0;
    if (scripted_bridge.answers.empty()) {
        scripted_bridge.now = CardAnswer{};
        return;
    }
    scripted_bridge.now = scripted_bridge.answers.front();
    scripted_bridge.answers.pop_front();
}

// Follows the data bytes the host sends to see where frames and written blocks end. Bytes 0xFF
// outside both are clocks nobody reads.
void card_takes(uint8_t byte) {
    // The five bytes after a frame's first byte are swallowed whatever their value, so an argument
    // byte of 0x40 or 0xFE starts nothing new. The card answers on the fifth.
    if (scripted_bridge.frame_left > 0) {
        if (--scripted_bridge.frame_left == 0) {
            card_event();
        }
        return;
    }
    if (scripted_bridge.block_phase == 0 && (byte & 0xC0) == 0x40) {
        scripted_bridge.frame_left = 5;
    } else if (scripted_bridge.block_phase == 0 && (byte == 0xFE || byte == 0xFC)) {
        // Phase 1 waits for the data and phase 2 for the CRC. bridge_send_block moves the phase on
        // from here, while 0xFD has no data behind it and so brings on an answer at once.
        scripted_bridge.block_phase = 1;
    } else if (scripted_bridge.block_phase == 0 && byte == 0xFD) {
        card_event();
    }
}

void note_read() {
    // Reads with no write between them share one turnaround: request, request, collect, collect
    // counts 1.
    if (scripted_bridge.wrote) {
        ++scripted_bridge.turnarounds;
        scripted_bridge.wrote = false;
    }
}

uint32_t put_data_byte(uint32_t length, uint8_t byte) {
    bridge_buffer[length++] = byte;
    // 0xFF introduces the link's own messages, so as data it is sent doubled: 0x12 0xFF goes out
    // as 12 FF FF. One data byte can therefore take two places in the buffer.
    if (byte == 0xFF) {
        bridge_buffer[length++] = 0xFF;
    }
    return length;
}

std::string hex(uint8_t byte) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// Decodes one write of the wire into its token.
std::string decode_write(const uint8_t* bytes, size_t length) {
    // Must stay equal to the sequence in bridge_resync, or a resync shows up in the trace as raw
    // "?" bytes.
    static const uint8_t resync[12] = {0xFF, 0x0A, 0x1F, 0xFE, 0xFF, 0x01,
                                       0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
    if (length == sizeof resync && std::memcmp(bytes, resync, length) == 0) {
        return "R";
    }
    if (length == 3 && bytes[0] == 0xFF && bytes[1] == BRIDGE_CONTROL) {
        if (bytes[2] == CTRL_DESELECTED) {
            return "D";
        }
        if (bytes[2] == CTRL_SELECTED) {
            return "S";
        }
        return "C" + hex(bytes[2]);
    }
    if (length == 3 && bytes[0] == 0xFF && bytes[1] == BRIDGE_EXCHANGE && bytes[2] == 0xFF) {
        return "x";
    }
    // Three bytes open the message, three close it, and each clock between is an escaped 0xFF
    // pair, so a read-back of 2 is 10 bytes long and (10 - 6) / 2 gives "rb2". The length test
    // comes first because the later ones index back from the end.
    if (length >= 6 && bytes[0] == 0xFF && bytes[1] == BRIDGE_READBACK && bytes[2] == 0x01 &&
        bytes[length - 3] == 0xFF && bytes[length - 2] == BRIDGE_READBACK &&
        bytes[length - 1] == 0x00 && length % 2 == 0) {
        bool clocks = true;
        for (size_t i = 3; i < length - 3; ++i) {
            clocks = clocks && bytes[i] == 0xFF;
        }
        if (clocks) {
            return "rb" + std::to_string((length - 6) / 2);
        }
    }
    // Otherwise it must be escaped data bytes only.
    size_t count = 0;
    for (size_t i = 0; i < length; ++i, ++count) {
        if (bytes[i] == 0xFF) {
            // A 0xFF without its twin cannot be data, so the whole write is dumped. The handshake
            // of bridge_open ends up here, as "?FE,FF,01,FF,08,00,FF,0A,1F".
            if (i + 1 >= length || bytes[i + 1] != 0xFF) {
                std::string raw;
                for (size_t j = 0; j < length; ++j) {
                    raw += (j ? "," : "?") + hex(bytes[j]);
                }
                return raw;
            }
            ++i;
        }
    }
    // bytes[0] is right for an escaped 0xFF as well, since both halves of the pair are the same.
    if (count == 1) {
        return hex(bytes[0]);
    }
    return "[" + std::to_string(count) + "]";
}

} // namespace

void scripted_bridge_reset() {
    // The result settings go back to success along with the rest. drive_status is not touched, so
    // a status set by a refused open outlasts the reset.
    scripted_bridge = ScriptedBridge{};
    std::memset(bridge_buffer, 0, sizeof bridge_buffer);
}

void scripted_card_now(std::initializer_list<int> bytes, int then) {
    scripted_card_now(std::vector<int>(bytes), then);
}

void scripted_card_now(const std::vector<int>& bytes, int then) {
    scripted_bridge.now = CardAnswer{bytes, then};
    // Rewinds to the first of the new bytes. Queued answers stay queued and take over at the next
    // event.
    scripted_bridge.now_next = 0;
}

void scripted_bridge_stale(const std::vector<uint8_t>& bytes) {
    scripted_bridge.line.insert(scripted_bridge.line.end(), bytes.begin(), bytes.end());
}

void scripted_card_answer(std::initializer_list<int> bytes, int then) {
    scripted_card_answer(std::vector<int>(bytes), then);
}

void scripted_card_answer(const std::vector<int>& bytes, int then) {
    scripted_bridge.answers.push_back(CardAnswer{bytes, then});
}

std::string scripted_bridge_commands(size_t from) {
    std::string names;
    int frame_left = 0;
    int block_phase = 0;
    for (const std::vector<uint8_t>& write : scripted_bridge_writes(from)) {
        if (write.size() > 2 || (write.size() == 2 && write[0] != 0xFF)) {
            // A block: the data of a written block, then its CRC.
            block_phase = block_phase == 1 ? 2 : 0;
            continue;
        }
        if (write.size() == 3 || write.empty()) {
            continue; // control, exchange
        }
        const uint8_t byte = write[0];
        if (frame_left > 0) {
            --frame_left;
            continue;
        }
        // The top two bits 01 mark a frame's first byte and the low six are the index: 0x51 gives
        // "CMD17".
        if (block_phase == 0 && (byte & 0xC0) == 0x40) {
            frame_left = 5;
            names += names.empty() ? "" : " ";
            names += "CMD" + std::to_string(byte & 0x3F);
        } else if (block_phase == 0 && (byte == 0xFE || byte == 0xFC)) {
            block_phase = 1;
        }
    }
    return names;
}

std::vector<std::vector<uint8_t>> scripted_bridge_writes(size_t from) {
    std::vector<std::vector<uint8_t>> writes;
    size_t start = 0;
    for (size_t end : scripted_bridge.write_ends) {
        // A write that began before `from` is left out whole, even if it ends after it. Pass an
        // earlier value of wire.size() to get just what was sent since.
        if (start >= from) {
            writes.emplace_back(scripted_bridge.wire.begin() + long(start),
                                scripted_bridge.wire.begin() + long(end));
        }
        start = end;
    }
    return writes;
}

std::string scripted_bridge_trace(size_t from) {
    std::string trace;
    uint32_t exchanges = 0;
    auto flush_exchanges = [&] {
        // Exchanges are held back until another token or the end of the log shows how long the run
        // is: x, x, 40 becomes "x2 40".
        if (exchanges > 0) {
            trace += trace.empty() ? "" : " ";
            trace += exchanges == 1 ? "x" : "x" + std::to_string(exchanges);
            exchanges = 0;
        }
    };
    size_t start = 0;
    for (size_t end : scripted_bridge.write_ends) {
        if (start >= from) {
            std::string token = decode_write(scripted_bridge.wire.data() + start, end - start);
            if (token == "x") {
                ++exchanges;
            } else {
                flush_exchanges();
                trace += trace.empty() ? "" : " ";
                trace += token;
            }
        }
        start = end;
    }
    flush_exchanges();
    return trace;
}

// The link as the card layer sees it.

int bridge_open(uint32_t, uint32_t) {
    static const uint8_t handshake[9] = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
    std::memcpy(bridge_buffer, handshake, sizeof handshake);
    record_write(sizeof handshake);
    // Only a refusal touches drive_status; a successful open leaves it to the caller.
    if (!scripted_bridge.open_result) {
        drive_status = ST_NOT_INITIALISED;
    }
    return scripted_bridge.open_result;
}

void bridge_failure_text(char* text, uint32_t size) {
    std::snprintf(text, size, "scripted bridge: refused");
}

uint8_t bridge_exchange() {
    ++scripted_bridge.exchanges;
    // The failure is recorded but does not stop the test, so the exchange still runs to its end.
    if (!scripted_bridge.replies.empty()) {
        // The exchange's reply would be taken from a read-back's still on its way.
        ADD_FAILURE() << "scripted bridge: exchange with " << scripted_bridge.replies.size()
                      << " read-back replies still to be read";
    }
    bridge_buffer[0] = 0xFF;
    bridge_buffer[1] = BRIDGE_EXCHANGE;
    bridge_buffer[2] = 0xFF;
    record_write(3);
    note_read();
    int reply = card_clock();
    if (reply != SCRIPT_SILENCE) {
        // The reply joins the back of the line and the host takes the front. With a stale 0xAA
        // waiting and a reply of 0x00, the caller gets 0xAA and 0x00 is left for the next read.
        scripted_bridge.line.push_back(uint8_t(reply));
    }
    if (scripted_bridge.lost || scripted_bridge.line.empty()) {
        scripted_bridge.lost = true;
        // This 0xFF looks the same as an idle card's byte; bridge_in_step tells them apart.
        return 0xFF;
    }
    bridge_buffer[0] = scripted_bridge.line.front();
    scripted_bridge.line.pop_front();
    return bridge_buffer[0];
}

void bridge_send(uint8_t byte) {
    record_write(put_data_byte(0, byte));
    // The card sees the unescaped byte. Frames and tokens are recognised only when sent through
    // here, not inside a block.
    card_takes(byte);
}

void bridge_send_block(const uint8_t* data, uint32_t count) {
    if (count > BRIDGE_SEND_MAX) {
        std::fprintf(stderr, "scripted bridge: send block of %u bytes\n", count);
        std::abort(); // past what the message buffer holds escaped
    }
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        length = put_data_byte(length, data[i]);
    }
    record_write(length);
    // Only the block after the data, the CRC, makes the card answer. A block sent with no token
    // before it leaves the phase at 0 and causes no event.
    if (scripted_bridge.block_phase == 1) {
        scripted_bridge.block_phase = 2; // the data; its CRC follows
    } else if (scripted_bridge.block_phase == 2) {
        scripted_bridge.block_phase = 0;
        card_event();
    }
}

uint32_t bridge_receive_block(uint8_t* buffer, uint32_t count) {
    // With an earlier request still uncollected, the collect would meet that older reply first, so
    // this pair belongs on a link with nothing outstanding.
    bridge_request_block(count);
    return bridge_collect_block(buffer, count);
}

void bridge_request_block(uint32_t count) {
    if (count > BRIDGE_READBACK_MAX) {
        std::fprintf(stderr, "scripted bridge: receive block of %u bytes\n", count);
        std::abort();
    }
    ++scripted_bridge.readbacks;
    uint32_t length = 0;
    bridge_buffer[length++] = 0xFF;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x01;
    for (uint32_t i = 0; i < count; ++i) {
        bridge_buffer[length++] = 0xFF;
        bridge_buffer[length++] = 0xFF;
    }
    bridge_buffer[length++] = 0xFF;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x00;
    record_write(length);
    // The card is clocked now, when the message goes out; the reply waits to be read.
    std::vector<int> reply;
    for (uint32_t i = 0; i < count; ++i) {
        reply.push_back(card_clock());
    }
    // Script values are kept as ints so that SCRIPT_SILENCE and SCRIPT_LATE survive until the
    // collect, which acts on them. Later events cannot change a reply stored here.
    scripted_bridge.replies.push_back(reply);
}

uint32_t bridge_collect_block(uint8_t* buffer, uint32_t count) {
    // Replies are collected in the order requested and with the same count; anything else aborts.
    if (scripted_bridge.replies.empty() || scripted_bridge.replies.front().size() != count) {
        std::fprintf(stderr, "scripted bridge: collect of %u bytes without its request\n", count);
        std::abort();
    }
    note_read();
    std::vector<int> reply = scripted_bridge.replies.front();
    scripted_bridge.replies.pop_front();
    const uint32_t collected = ++scripted_bridge.collects;
    // The bridge sends one framing byte, the block, one framing byte. Silence ends the reply; from
    // a late byte on, the rest of it arrives after this read has given up. A card that is silent
    // from the first byte leaves the bridge silent too.
    std::vector<uint8_t> late;
    bool silent = count > 0 && reply[0] == SCRIPT_SILENCE;
    bool is_late = false;
    if (!silent) {
        scripted_bridge.line.push_back(SCRIPT_FRAME_START);
    }
    for (uint32_t i = 0; i < count && !silent; ++i) {
        // Lateness sticks: with a reply of 0x11, SCRIPT_LATE, 0x22 the line gets 01 11 and `late`
        // gets FF 22 00. The read then takes 2 bytes instead of 5 and the link is lost.
        is_late = is_late || reply[i] == SCRIPT_LATE;
        if (reply[i] == SCRIPT_SILENCE) {
            silent = true;
        } else if (is_late) {
            late.push_back(reply[i] == SCRIPT_LATE ? 0xFF : uint8_t(reply[i]));
        } else {
            scripted_bridge.line.push_back(uint8_t(reply[i]));
        }
    }
    const std::vector<uint32_t>& cut = scripted_bridge.trailer_missing;
    const bool trailer = !silent && std::find(cut.begin(), cut.end(), collected) == cut.end();
    if (trailer && is_late) {
        late.push_back(SCRIPT_FRAME_END);
    } else if (trailer) {
        scripted_bridge.line.push_back(SCRIPT_FRAME_END);
    }
    // The host takes count + 2 bytes from the line, whoever they belong to.
    uint32_t arrived = 0;
    // Framing bytes are dropped by position, not checked. A stale 0x55 ahead of the reply 01 A1 A2
    // 00 makes a read of 2 store 01 A1 and still return 4, a full count; the 00 left behind shows
    // only in bridge_quiet.
    while (!scripted_bridge.lost && arrived < count + 2 && !scripted_bridge.line.empty()) {
        const uint8_t byte = scripted_bridge.line.front();
        scripted_bridge.line.pop_front();
        if (arrived >= 1 && arrived <= count) {
            buffer[arrived - 1] = byte;
        }
        ++arrived;
    }
    // Added after the loop, so that this read cannot take them.
    scripted_bridge.line.insert(scripted_bridge.line.end(), late.begin(), late.end());
    // The return value includes both framing bytes, so count + 2 means complete. After a short
    // read the rest of `buffer` keeps its old content.
    if (arrived != count + 2) {
        scripted_bridge.lost = true;
    }
    return arrived;
}

void bridge_control(uint8_t value) {
    bridge_buffer[0] = 0xFF;
    bridge_buffer[1] = BRIDGE_CONTROL;
    bridge_buffer[2] = value;
    // Control writes bypass card_takes, so selecting or deselecting neither draws an answer nor
    // changes a frame or block in progress.
    record_write(3);
}

uint32_t bridge_line_bytes(uint32_t) {
    return 0xFFFFFFFFu; // no line: the longest polls
}

int bridge_in_step() {
    return scripted_bridge.lost ? 0 : 1;
}

int bridge_quiet() {
    // Looks at the line alone: a reply requested but not yet collected does not count as noise.
    return scripted_bridge.line.empty() ? 1 : 0;
}

int bridge_resync() {
    ++scripted_bridge.resyncs;
    static const uint8_t resync[12] = {0xFF, 0x0A, 0x1F, 0xFE, 0xFF, 0x01,
                                       0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
    std::memcpy(bridge_buffer, resync, sizeof resync);
    record_write(sizeof resync);
    // A refused resync is still counted and logged, but the link stays lost and its queues stay as
    // they were. A successful one leaves the card's script and the frame and block state alone.
    if (!scripted_bridge.resync_result) {
        return 0;
    }
    // Everything the bridge owed came before the handshake's answer, and was read away.
    scripted_bridge.line.clear();
    scripted_bridge.replies.clear();
    scripted_bridge.lost = false;
    return 1;
}
