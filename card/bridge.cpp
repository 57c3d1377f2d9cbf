#include "card/bridge.h"

#include <cstdio>
#include <cstring>

#include "card/card_state.h"
#include "platform/clock.h"
#include "platform/serial.h"

uint8_t bridge_buffer[BRIDGE_BUFFER_SIZE];

namespace {

SerialPort bridge_handle = SERIAL_NONE;

// What the last failed bridge_open met, kept for bridge_failure_text.
enum OpenStage : uint8_t { OPEN_NO_DEVICE, OPEN_REFUSED, OPEN_SILENT, OPEN_WRONG_ANSWER };
struct OpenFailure {
    uint32_t port_number;
    uint8_t stage;
    int32_t system_error; // of OPEN_REFUSED
    uint32_t reply_count; // bytes of the handshake's reply that arrived (at most 2)
    uint8_t reply[2];
};
OpenFailure open_failure{};

// Total time-outs of the line: a read of n bytes gives up after 100 + n ms, a write after 300 + n,
// both counted from when the bytes written before them can have crossed the line.
constexpr uint32_t READ_BASE_MS = 100;
constexpr uint32_t WRITE_BASE_MS = 300;

// The line: 10 bits a byte (8N1) at the port's rate. Written bytes queue in the port and the
// adapter; the bridge cannot answer a message before it has received it.
int64_t byte_ns = 0;       // 0 at an unknown rate: no line time counted
int64_t line_clear_ns = 0; // when every byte written so far has crossed
uint64_t owed = 0;         // reply bytes the bridge still owes for what was written
// A reply that arrived shows that its message crossed: only what was written after it can still
// be on its way. `marks` holds the bytes written up to each message whose reply is awaited.
constexpr uint32_t MARKS_MAX = 32;
uint64_t written = 0;
uint64_t marks[MARKS_MAX];
uint32_t mark_first = 0;
uint32_t mark_count = 0;
int lost = 0;          // a reply came back short: the link is out of step
int silent_resync = 0; // the last resync heard nothing at all from the bridge

// A stall of the host, the adapter or the bridge of up to this long is waited out by a resync.
constexpr uint32_t RESYNC_PATIENCE_MS = 1500;
// After the handshake's answer the line must stay quiet this long, past an adapter's turnaround;
// the longer one when fewer bytes came than were owed (some were lost, or the answer is still
// to come and what looked like it was stale).
constexpr uint32_t RESYNC_QUIET_MS = 30;
constexpr uint32_t RESYNC_QUIET_UNSURE_MS = READ_BASE_MS;
// The flush at open: the line counts as quiet after this long without a byte, and a line that
// never goes quiet is given up on after the longer time.
constexpr uint32_t FLUSH_QUIET_MS = 100;
constexpr uint32_t FLUSH_LIMIT_MS = 2000;

// The handshake; its last three bytes are a control write of 0x1F, so the card ends deselected.
constexpr uint8_t HANDSHAKE[9] = {0xFE, 0xFF, 0x01, 0xFF, 0x08, 0x00, 0xFF, 0x0A, 0x1F};
constexpr uint8_t HANDSHAKE_ANSWER[2] = {0x01, 0x08};

int64_t now_ns() {
    const int64_t ticks = clock_ticks();
    const int64_t per_second = clock_ticks_per_second();
    return ticks / per_second * 1000000000 + ticks % per_second * 1000000000 / per_second;
}

// Milliseconds until the bytes written so far have crossed the line, rounded up.
uint32_t crossing_ms() {
    const int64_t left = line_clear_ns - now_ns();
    return left > 0 ? uint32_t((left + 999999) / 1000000) : 0;
}

void note_written(uint32_t count) {
    const int64_t now = now_ns();
    if (line_clear_ns < now) {
        line_clear_ns = now;
    }
    line_clear_ns += int64_t(count) * byte_ns;
    written += count;
}

// The message just written awaits a reply. Beyond MARKS_MAX of them the oldest mark is dropped,
// which only keeps the line time longer than it is.
void mark_reply() {
    if (mark_count == MARKS_MAX) {
        mark_first = (mark_first + 1) % MARKS_MAX;
        --mark_count;
    }
    marks[(mark_first + mark_count) % MARKS_MAX] = written;
    ++mark_count;
}

// The oldest awaited reply arrived whole: the line carries at most what was written after it.
void reply_arrived() {
    if (mark_count == 0) {
        return;
    }
    const int64_t later = now_ns() + int64_t(written - marks[mark_first]) * byte_ns;
    mark_first = (mark_first + 1) % MARKS_MAX;
    --mark_count;
    if (line_clear_ns > later) {
        line_clear_ns = later;
    }
}

// Reads a reply of `count` bytes; a short one takes the link out of step, and a link out of step
// reads nothing: whatever arrives now may belong to another reply.
uint32_t link_read(uint8_t* data, uint32_t count) {
    if (lost) {
        return 0;
    }
    const uint32_t got =
        serial_read(bridge_handle, data, count, READ_BASE_MS + count + crossing_ms());
    owed -= got < owed ? got : owed;
    if (got != count) {
        lost = 1;
        mark_count = 0; // which reply arrives next is no longer known
    }
    return got;
}

void link_write(uint32_t count) {
    serial_write(bridge_handle, bridge_buffer, count, WRITE_BASE_MS + count + crossing_ms());
    note_written(count);
}

// Reads and throws away what arrives until the line has been quiet for `quiet_ms`, at most
// `limit_ms` in all, then purges what the port still holds.
void drain_until_quiet(SerialPort port, uint32_t quiet_ms, uint32_t limit_ms) {
    const int64_t limit = now_ns() + int64_t(limit_ms) * 1000000;
    uint8_t scratch[64];
    while (now_ns() < limit && serial_read(port, scratch, 1, quiet_ms) == 1) {
        uint32_t waiting = serial_waiting(port);
        while (waiting > 0) {
            const uint32_t take = waiting < sizeof scratch ? waiting : uint32_t(sizeof scratch);
            if (serial_read(port, scratch, take, 0) == 0) {
                break;
            }
            waiting -= take;
        }
    }
    serial_purge(port);
}

// Puts one data byte into the message at `length`, doubling 0xFF; returns the new length.
uint32_t put_data_byte(uint32_t length, uint8_t byte) {
    bridge_buffer[length++] = byte;
    if (byte == BRIDGE_ESCAPE) {
        bridge_buffer[length++] = BRIDGE_ESCAPE;
    }
    return length;
}

} // namespace

int bridge_open(uint32_t port_number, uint32_t bit_rate) {
    char* name = reinterpret_cast<char*>(bridge_buffer);
    SerialPort port = SERIAL_NONE;
    open_failure = OpenFailure{};
    open_failure.port_number = port_number;
    open_failure.stage = OPEN_NO_DEVICE;
    if (serial_port_name(port_number, name, BRIDGE_BUFFER_SIZE) != 0) {
        open_failure.stage = OPEN_REFUSED;
        port = serial_open(name, bit_rate, &open_failure.system_error);
    }
    if (port.fd < 0) {
        drive_status = ST_NOT_INITIALISED;
        return 0;
    }
    byte_ns = bit_rate > 0 ? int64_t(10) * 1000000000 / bit_rate : 0;
    line_clear_ns = 0;
    owed = 0;
    mark_count = 0;
    lost = 0;
    silent_resync = 0;
    // Swallow whatever the bridge sent before we were listening, however much that is (a bridge
    // that another monitor left answering a stall, say).
    drain_until_quiet(port, FLUSH_QUIET_MS, FLUSH_LIMIT_MS);

    std::memcpy(bridge_buffer, HANDSHAKE, sizeof HANDSHAKE);
    serial_write(port, bridge_buffer, sizeof HANDSHAKE, WRITE_BASE_MS + sizeof HANDSHAKE);
    note_written(sizeof HANDSHAKE);

    // A short reply leaves the handshake's own FE FF in place, which never matches.
    uint32_t got = serial_read(port, bridge_buffer, 2, READ_BASE_MS + 2 + crossing_ms());
    if (bridge_buffer[0] == HANDSHAKE_ANSWER[0] && bridge_buffer[1] == HANDSHAKE_ANSWER[1]) {
        bridge_handle = port;
        return 1;
    }
    open_failure.stage = got == 0 ? OPEN_SILENT : OPEN_WRONG_ANSWER;
    open_failure.reply_count = got < 2 ? got : 2;
    std::memcpy(open_failure.reply, bridge_buffer, sizeof open_failure.reply);
    serial_close(port);
    drive_status = ST_NOT_INITIALISED;
    return 0;
}

void bridge_failure_text(char* text, uint32_t size) {
    char label[160];
    serial_port_label(open_failure.port_number, label, sizeof label);
    char reason[160];
    switch (open_failure.stage) {
    case OPEN_NO_DEVICE:
        std::snprintf(reason, sizeof reason, "not set (port 0 has no default device)");
        break;
    case OPEN_REFUSED:
        serial_error_text(open_failure.system_error, reason, sizeof reason);
        break;
    case OPEN_SILENT:
        std::snprintf(reason, sizeof reason, "no answer to the handshake");
        break;
    default:
        if (open_failure.reply_count == 1) {
            std::snprintf(reason, sizeof reason, "wrong answer: %02X",
                          static_cast<unsigned int>(open_failure.reply[0]));
        } else {
            std::snprintf(reason, sizeof reason, "wrong answer: %02X %02X",
                          static_cast<unsigned int>(open_failure.reply[0]),
                          static_cast<unsigned int>(open_failure.reply[1]));
        }
        break;
    }
    std::snprintf(text, size, "%s: %s", label, reason);
}

uint8_t bridge_exchange() {
    bridge_buffer[0] = BRIDGE_ESCAPE;
    bridge_buffer[1] = BRIDGE_EXCHANGE;
    bridge_buffer[2] = 0xFF; // the byte clocked out; an argument, so never doubled
    link_write(3);
    owed += 1;
    mark_reply();
    if (link_read(bridge_buffer, 1) == 1) {
        reply_arrived();
        return bridge_buffer[0];
    }
    return 0xFF; // silence reads as an idle data line
}

void bridge_send(uint8_t byte) {
    link_write(put_data_byte(0, byte));
}

void bridge_send_block(const uint8_t* data, uint32_t count) {
    if (count > BRIDGE_SEND_MAX) {
        count = BRIDGE_SEND_MAX; // callers send 512 or 2; never run past the message buffer
    }
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        length = put_data_byte(length, data[i]);
    }
    link_write(length);
}

uint32_t bridge_receive_block(uint8_t* buffer, uint32_t count) {
    bridge_request_block(count);
    return bridge_collect_block(buffer, count);
}

void bridge_request_block(uint32_t count) {
    if (count > BRIDGE_READBACK_MAX) {
        count = BRIDGE_READBACK_MAX; // never run past the message buffer
    }
    uint32_t length = 0;
    bridge_buffer[length++] = BRIDGE_ESCAPE;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x01; // start collecting what the card returns
    for (uint32_t i = 0; i < count; ++i) {
        bridge_buffer[length++] = 0xFF; // each FF FF pair clocks one 0xFF data byte
        bridge_buffer[length++] = 0xFF;
    }
    bridge_buffer[length++] = BRIDGE_ESCAPE;
    bridge_buffer[length++] = BRIDGE_READBACK;
    bridge_buffer[length++] = 0x00; // stop collecting: the bridge sends the block back
    link_write(length);
    owed += count + 2;
    mark_reply();
}

uint32_t bridge_collect_block(uint8_t* buffer, uint32_t count) {
    if (count > BRIDGE_READBACK_MAX) {
        count = BRIDGE_READBACK_MAX;
    }
    // The reply is framed by one byte before and one after the data, both discarded.
    uint8_t scratch;
    uint32_t arrived = link_read(&scratch, 1);
    arrived += link_read(buffer, count);
    arrived += link_read(&scratch, 1);
    if (arrived == count + 2) {
        reply_arrived();
    }
    return arrived;
}

void bridge_control(uint8_t value) {
    bridge_buffer[0] = BRIDGE_ESCAPE;
    bridge_buffer[1] = BRIDGE_CONTROL;
    bridge_buffer[2] = value; // an argument: written unchanged, never doubled
    link_write(3);
}

uint32_t bridge_line_bytes(uint32_t ms) {
    if (byte_ns == 0) {
        return 0xFFFFFFFFu;
    }
    const int64_t bytes = int64_t(ms) * 1000000 / byte_ns;
    return bytes < 0xFFFFFFFF ? uint32_t(bytes) : 0xFFFFFFFFu;
}

int bridge_in_step() {
    return lost ? 0 : 1;
}

int bridge_quiet() {
    return serial_waiting(bridge_handle) == 0 ? 1 : 0;
}

int bridge_resync() {
    // The bridge answers in order, so everything it still owes comes before the handshake's
    // answer: reading up to that answer, and a quiet line behind it, leaves nothing stale. The
    // deselect goes first because the handshake's first byte is a data byte, which a selected
    // card would take.
    static const uint8_t deselect[3] = {BRIDGE_ESCAPE, BRIDGE_CONTROL, CTRL_DESELECTED};
    std::memcpy(bridge_buffer, deselect, sizeof deselect);
    std::memcpy(bridge_buffer + sizeof deselect, HANDSHAKE, sizeof HANDSHAKE);
    link_write(sizeof deselect + sizeof HANDSHAKE);
    const uint64_t expected = owed + sizeof HANDSHAKE_ANSWER;
    // A stall is waited out once; a bridge that stayed silent through one gets the usual time-out.
    const uint32_t patience = silent_resync ? READ_BASE_MS : RESYNC_PATIENCE_MS;
    const int64_t deadline = line_clear_ns + int64_t(expected) * byte_ns +
                             int64_t(patience + sizeof HANDSHAKE_ANSWER) * 1000000;
    const int64_t give_up = deadline + int64_t(FLUSH_LIMIT_MS) * 1000000;
    uint64_t received = 0;
    uint8_t last[2] = {HANDSHAKE[0], HANDSHAKE[1]};
    int answered = 0;
    for (;;) {
        const int64_t now = now_ns();
        int64_t until = deadline;
        if (answered) {
            const uint32_t quiet = received >= expected ? RESYNC_QUIET_MS : RESYNC_QUIET_UNSURE_MS;
            until = (line_clear_ns > now ? line_clear_ns : now) + int64_t(quiet) * 1000000;
        }
        if (now >= give_up || (!answered && now >= deadline)) {
            break;
        }
        uint8_t byte;
        const uint32_t wait = until > now ? uint32_t((until - now + 999999) / 1000000) : 0;
        if (serial_read(bridge_handle, &byte, 1, wait) == 0) {
            break; // quiet for long enough, or nothing in time
        }
        ++received;
        last[0] = last[1];
        last[1] = byte;
        answered = last[0] == HANDSHAKE_ANSWER[0] && last[1] == HANDSHAKE_ANSWER[1];
    }
    silent_resync = received == 0 ? 1 : 0;
    owed = 0;
    mark_count = 0;
    if (!answered) {
        lost = 1;
        return 0;
    }
    serial_purge(bridge_handle);
    line_clear_ns = now_ns(); // the answer came: everything written has crossed
    lost = 0;
    return 1;
}
