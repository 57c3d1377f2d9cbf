#include <cstring>

#include "card/bridge.h"
#include "card/card.h"
#include "card/card_protocol.h"
#include "card/card_state.h"
#include "card/card_stream.h"
#include "card/timer.h"

namespace {

constexpr uint8_t DATA_RESPONSE_MASK = 0x1F;     // low five bits of the data response
constexpr uint8_t DATA_RESPONSE_ACCEPTED = 0x05; // 0 010 1: data accepted
constexpr uint32_t CRC_SIZE = 2;

// Blocks of a multi-block read whose read-backs are on their way at once: enough to keep the
// line busy across the adapter's turnaround, few enough to fit the stream's queue.
constexpr uint32_t READ_DEPTH = 3;
constexpr uint32_t STOP_BUSY_BYTES = 4; // busy bytes looked for behind CMD12's response
constexpr uint8_t R1_NO_RESPONSE = 0x80;

// A received block waits here until it arrived whole and its CRC matched.
uint8_t landing[SECTOR_SIZE];

// Byte-addressed cards hold at most 4 GiB: a sector from here on has no 32-bit byte address.
constexpr uint32_t FIRST_SECTOR_WITHOUT_BYTE_ADDRESS = 0xFFFFFFFFu / SECTOR_SIZE + 1;

// The address a read or write command carries for `sector`; 0 when it has none on this card.
int card_address(uint32_t sector, uint32_t* address) {
    if (card_type & CARD_BLOCK_ADDR) {
        *address = sector;
        return 1;
    }
    if (sector >= FIRST_SECTOR_WITHOUT_BYTE_ADDRESS) {
        return 0; // the byte address would wrap onto the start of the card
    }
    *address = sector * SECTOR_SIZE;
    return 1;
}

// CRC16 of a data block (polynomial x^16 + x^12 + x^5 + 1, starting at 0). The card sends it
// after every block, also while CRC checking of what the host sends is off.
uint16_t block_crc16(const uint8_t* data, uint32_t length) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// The checks every transfer makes before it touches the bus; DR_OK when it may go ahead.
DiskResult check_transfer(uint8_t drive, uint8_t count) {
    if (drive != 0 || count == 0) {
        return DR_BAD_PARAMETER;
    }
    if (drive_status & ST_NOT_INITIALISED) {
        return DR_NOT_READY;
    }
    return DR_OK;
}

// Bytes clocked after the CRC of block `index` of `count` in a multi-block read: the gap and the
// token of the block after it, which the card streams anyway. None after the last block, so that
// nothing of a block beyond those asked for is clocked.
uint32_t bytes_after_block(uint32_t index, uint32_t count) {
    return index + 1 < count ? card_timing.gap_bytes + 1 : 0;
}

// The read-back of block `index` of `count`: its data and CRC, and what comes after them.
uint32_t block_request(uint32_t index, uint32_t count) {
    return SECTOR_SIZE + CRC_SIZE + bytes_after_block(index, count);
}

// Ends a multi-block read: CMD12, whose busy time shows in the same reply. Blocks clocked ahead
// are thrown away unseen. 1 when CMD12 was answered 0x00. Refused or unanswered, CMD12 is no
// clean stop (the card may still be streaming): CMD13 stops a card that ignored it, and 0 fails
// the operation that ended the read. When neither is answered at all, the read is marked
// unstopped, for the next operation to stop it before its own command.
int stop_read() {
    const uint8_t response = card_command_ahead(CMD12, 0, STOP_BUSY_BYTES + 1);
    if (response != 0x00) {
        // Any other command stops a card that ignored CMD12; CMD13 changes nothing on a card
        // that did stop.
        if (card_command(CMD13, 0) & R1_NO_RESPONSE) {
            open_transfer.kind = OpenKind::ReadUnstopped;
        }
        return 0;
    }
    card_note_ready_in_stream();
    return 1;
}

// Ends a multi-block write with the stop token, which goes out once the card is ready. When it
// could not (the link lost it, or the card stays busy), the card may still wait for blocks: the
// write is marked unstopped, and the next operation sends the token again. A card in no write
// ignores the token (it is no frame).
int stop_write() {
    if (card_transmit_data(nullptr, TOKEN_STOP)) {
        return 1;
    }
    open_transfer.kind = OpenKind::WriteUnstopped;
    return 0;
}

// Ends the transfer that was open as `kind`. One marked unstopped is ended when the card now
// answers: a refused CMD12 then needs CMD13's answer only, as the card listens to commands again.
int end_transfer(OpenKind kind) {
    switch (kind) {
    case OpenKind::Writing:
    case OpenKind::WriteUnstopped:
        return stop_write();
    case OpenKind::Reading:
        return stop_read();
    case OpenKind::ReadUnstopped:
        return stop_read() || open_transfer.kind != OpenKind::ReadUnstopped ? 1 : 0;
    case OpenKind::None:
        break;
    }
    return 1;
}

// Asks for blocks of the open read until READ_DEPTH are on their way beyond the ones taken.
void read_ahead() {
    OpenTransfer& open = open_transfer;
    while (open.blocks_ahead < READ_DEPTH) {
        // Each read-back holds a block's data and CRC and the gap and token of the next.
        const uint32_t lead = open.lead_clocked ? 0 : card_timing.gap_bytes + 1;
        stream_request(lead + SECTOR_SIZE + CRC_SIZE + card_timing.gap_bytes + 1);
        open.lead_clocked = true;
        ++open.blocks_ahead;
    }
}

// CMD18 and its first `count` blocks. The blocks' read-backs are written ahead of their replies:
// the card streams whatever we clock, so their clocks do not depend on what comes back. With
// `reading_on` (the read follows the one before at the next sector) blocks are read ahead as for a
// continued read; otherwise nothing past the last block's CRC is clocked. 1 when every block
// arrived (the read is then left open), 0 when one did not or the command's answer was lost (the
// card may stream until CMD12), -1 when the card refused the command (nothing to stop).
int start_read(uint8_t* buffer, uint32_t address, uint8_t count, bool reading_on) {
    // The gap and token of the block after the last one are clocked when reading on.
    const uint32_t span = reading_on ? count + 1u : count;
    // The first block shares the response's read-back: one message per block.
    uint32_t requested = count < READ_DEPTH ? count : READ_DEPTH;
    uint32_t follow[READ_DEPTH];
    for (uint32_t i = 1; i < requested; ++i) {
        follow[i - 1] = block_request(i, span);
    }
    const uint8_t response = card_command_then(
        CMD18, address, card_timing.gap_bytes + 1 + block_request(0, span), follow, requested - 1);
    if (response & R1_NO_RESPONSE) {
        return 0; // the answer was lost: the card may have taken CMD18 and stream
    }
    if (response != 0x00) {
        return -1; // nothing more is sent; the deselect reads away what is still on its way
    }
    uint32_t received = 0;
    while (received < count) {
        while (requested < count && requested < received + READ_DEPTH) {
            stream_request(block_request(requested, span));
            ++requested;
        }
        if (!card_receive_data(buffer + received * SECTOR_SIZE, SECTOR_SIZE,
                               bytes_after_block(received, span))) {
            return 0;
        }
        ++received;
    }
    // Open only once every block came: a failed start leaves nothing open to end.
    open_transfer.kind = OpenKind::Reading;
    open_transfer.blocks_ahead = 0;
    open_transfer.lead_clocked = reading_on;
    if (reading_on) {
        read_ahead();
    }
    return 1;
}

// `count` more blocks of the open read. From the first call that continues it on, READ_DEPTH
// blocks stay asked for ahead of the blocks taken, also past this call's last: a reader that
// goes on finds them on their way, one that goes elsewhere has them thrown away by CMD12.
int continue_read(uint8_t* buffer, uint8_t count) {
    read_ahead();
    for (uint32_t i = 0; i < count; ++i) {
        if (!card_receive_data(buffer + i * SECTOR_SIZE, SECTOR_SIZE, card_timing.gap_bytes + 1)) {
            return 0;
        }
        --open_transfer.blocks_ahead;
        read_ahead();
    }
    return 1;
}

} // namespace

int card_receive_data(uint8_t* buffer, uint32_t length, uint32_t after) {
    if (length > SECTOR_SIZE) {
        return 0; // the landing area holds one sector
    }
    timer_start(TIMER_OPERATION, TOKEN_WAIT_MS);
    uint8_t token = 0xFF;
    uint32_t gap = 0;
    uint32_t burst = card_timing.gap_bytes + 1;
    uint32_t misses = 0;
    for (;;) {
        if (stream_queued() == 0 && stream_outstanding() == 0 && gap > 0) {
            if (!timer_running(TIMER_OPERATION)) {
                break;
            }
            // A token later than the card showed before: the longest read-backs, so that a long
            // access time costs few trips.
            stream_request_wait(misses++);
        }
        stream_next(&token, burst);
        if (token != 0xFF || stream_short()) {
            break;
        }
        ++gap;
    }
    if (stream_short()) {
        return 0; // a reply came short: the bytes taken for the gap were none of the card's
    }
    // What the card showed of its access time is kept even when the wait ran out, so that the
    // next read asks for it at once.
    card_timing.gap_bytes = gap < STREAM_AHEAD_MAX ? gap : STREAM_AHEAD_MAX - 1;
    if (token != TOKEN_DATA_START) {
        return 0; // no token in time, an error token, or a reply that came short
    }
    // Behind a token later than expected, the rest of the block, its CRC and what the caller
    // wants after it come in one more read-back.
    for (uint32_t i = 0; i < length; ++i) {
        stream_next(&landing[i], length - i + CRC_SIZE + after);
    }
    uint8_t crc[CRC_SIZE];
    for (uint32_t i = 0; i < CRC_SIZE; ++i) {
        stream_next(&crc[i], CRC_SIZE - i + after);
    }
    if (stream_short()) {
        return 0; // a reply came back short: bytes of the block are missing
    }
    // A block garbled on the way must never reach the module: written back, a damaged FAT or
    // directory sector would destroy what the operation never meant to touch.
    if (block_crc16(landing, length) != (crc[0] << 8 | crc[1])) {
        return 0;
    }
    std::memcpy(buffer, landing, length);
    return 1;
}

int card_transmit_data(const uint8_t* data, uint8_t token) {
    if (card_wait_ready() != 0xFF) {
        return 0; // still programming the previous block
    }
    card_timing.idle_seen = 0;
    bridge_send(token);
    if (token == TOKEN_STOP) {
        return 1; // the programming it starts is waited out by the next ready-wait
    }
    static const uint8_t crc_placeholder[CRC_SIZE] = {0xFF, 0xFF}; // CRC is off in SPI mode
    bridge_send_block(data, SECTOR_SIZE);
    bridge_send_block(crc_placeholder, CRC_SIZE);
    // The data response, then the busy time, then (with luck) the byte that shows the card
    // ready again, all in one read-back: clocks after the response are harmless.
    uint8_t response;
    stream_next(&response, 1 + card_timing.busy_bytes + 1);
    if (stream_short()) {
        return 0; // no data response: whether the card took the block is unknown
    }
    const uint32_t busy = card_note_ready_in_stream();
    if (card_timing.idle_seen) {
        card_timing.busy_bytes = busy;
        stream_forget();
    } else {
        card_timing.busy_bytes = card_timing.busy_bytes >= STREAM_BURST_MAX / 2
                                     ? STREAM_BURST_MAX - 2
                                     : 2 * card_timing.busy_bytes + 1;
    }
    return (response & DATA_RESPONSE_MASK) == DATA_RESPONSE_ACCEPTED ? 1 : 0;
}

namespace {

// Ends the open transfer, if there is one (with none, nothing is sent), and deselects the card.
// With `leave_ready` the programming a stop token starts is waited out as well.
int end_open_transfer(bool leave_ready) {
    const OpenKind kind = open_transfer.kind;
    if (kind == OpenKind::None) {
        return 1;
    }
    open_transfer.kind = OpenKind::None;
    int ended = end_transfer(kind);
    if (ended && leave_ready && !card_timing.idle_seen && card_wait_ready() != 0xFF) {
        ended = 0;
    }
    card_deselect();
    return ended;
}

} // namespace

int card_transfer_end() {
    return end_open_transfer(false);
}

DiskResult card_end_transfer(uint8_t drive) {
    if (drive != 0) {
        return DR_BAD_PARAMETER;
    }
    // The card is also left ready, so that nothing is still under way while the operator types.
    return end_open_transfer(true) ? DR_OK : DR_ERROR;
}

DiskResult card_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint8_t count) {
    DiskResult result = check_transfer(drive, count);
    if (result != DR_OK) {
        return result;
    }
    uint32_t address;
    if (!card_address(sector, &address)) {
        return DR_BAD_PARAMETER;
    }
    // The read-backs of the blocks read ahead are the only thing in flight between the calls of
    // an open read (see card_stream.cpp); a link out of step ends the transfer.
    if (open_transfer.kind == OpenKind::Reading && sector == open_transfer.next_sector &&
        bridge_in_step()) {
        if (continue_read(buffer, count)) {
            open_transfer.next_sector += count;
            return DR_OK;
        }
        card_transfer_end(); // CMD12: a block did not come, and the card still streams
        return DR_ERROR;
    }
    if (!card_transfer_end()) {
        return DR_ERROR; // a card that could not be stopped gets no new command
    }
    if (!stream_sync()) {
        return DR_ERROR; // the link is out of step and the bridge does not answer
    }
    // A sector read right behind the last one read starts a transfer that reads on, as a
    // directory or the FAT is read sector by sector; unless the card refused that before.
    const bool reading_on = sector == open_transfer.single_next && open_transfer.single_next != 0 &&
                            !open_transfer.reading_on_refused;
    open_transfer.single_next = 0;
    if (count > 1 || reading_on) {
        const int started = start_read(buffer, address, count, reading_on);
        if (started == 1) {
            open_transfer.next_sector = sector + count;
            return DR_OK; // left open, selected, for a read that goes on from here
        }
        if (started == 0) {
            stop_read(); // a block did not come: the card still streams until CMD12
        }
        card_deselect();
        if (started == 0 || count > 1) {
            return DR_ERROR;
        }
        // A card that refuses CMD18 still reads single sectors: this one, and from now on the
        // others, go by CMD17.
        open_transfer.reading_on_refused = true;
    }
    // One read-back reaches from the response through the gap and token the card showed last,
    // the block and its CRC: clocks after CMD17 are harmless, whether the card streams or
    // refused. One byte past the CRC shows the card idle again, which spares the next command's
    // ready-wait its trip.
    constexpr uint32_t IDLE_BYTE = 1;
    bool received = false;
    if (card_command_ahead(CMD17, address,
                           card_timing.gap_bytes + 1 + SECTOR_SIZE + CRC_SIZE + IDLE_BYTE) ==
            0x00 &&
        card_receive_data(buffer, SECTOR_SIZE, IDLE_BYTE)) {
        received = true;
        card_note_idle();
    }
    card_deselect();
    open_transfer.single_next = received ? sector + 1 : 0;
    return received ? DR_OK : DR_ERROR;
}

namespace {

// The blocks of one call into an open CMD25, each sent once the card is ready and answered with
// its data response. On a block refused, or a card that stays busy, the card is stopped.
DiskResult write_blocks(const uint8_t* data, uint8_t count) {
    uint8_t sent = 0;
    while (sent < count &&
           card_transmit_data(data + uint32_t(sent) * SECTOR_SIZE, TOKEN_MULTI_WRITE)) {
        ++sent;
    }
    if (sent == count) {
        open_transfer.next_sector += count;
        return DR_OK; // left open, selected, for a write that goes on from here
    }
    card_transfer_end(); // the stop token
    return DR_ERROR;
}

} // namespace

DiskResult card_write(uint8_t drive, const uint8_t* data, uint32_t sector, uint8_t count) {
    DiskResult result = check_transfer(drive, count);
    if (result != DR_OK) {
        return result;
    }
    if (drive_status & ST_WRITE_PROTECTED) {
        return DR_WRITE_PROTECTED;
    }
    uint32_t address;
    if (!card_address(sector, &address)) {
        return DR_BAD_PARAMETER;
    }
    open_transfer.single_next = 0;
    if (open_transfer.kind == OpenKind::Writing && sector == open_transfer.next_sector &&
        bridge_in_step()) {
        return write_blocks(data, count); // no stop token, no new command
    }
    if (!card_transfer_end()) {
        return DR_ERROR; // a card that could not be stopped gets no new command
    }
    if (!stream_sync()) {
        return DR_ERROR;
    }
    if (count == 1) {
        const bool done =
            card_command(CMD24, address) == 0x00 && card_transmit_data(data, TOKEN_DATA_START);
        card_deselect();
        return done ? DR_OK : DR_ERROR;
    }
    uint8_t response;
    if (card_type & CARD_SD) {
        // ACMD23 lets the card pre-erase the blocks of this call, the only count known; blocks
        // of calls that continue the transfer go unannounced. Its answer is not examined (a
        // refusal costs only speed). CMD55, ACMD23 and CMD25 share one trip; a CMD55 the card
        // refused made the next frame a CMD23, which may fix the length of this CMD25: no block
        // goes out then, and the card is stopped.
        const CardLead leads[2] = {{CMD55, 0, true}, {ACMD23, count, false}};
        uint8_t cmd55 = 0xFF;
        response = card_command_behind(leads, 2, CMD25, address, 1, &cmd55);
        if (cmd55 > 0x01) {
            stop_write(); // ignored by a card not in a transfer
            card_deselect();
            return DR_ERROR;
        }
    } else {
        response = card_command(CMD25, address);
    }
    if (response != 0x00) {
        if (response & R1_NO_RESPONSE) {
            // No answer seen: the card may have taken CMD25 and wait for blocks. The stop token
            // ends that, and a card in no write ignores it (it is no frame).
            stop_write();
        }
        card_deselect();
        return DR_ERROR;
    }
    open_transfer.kind = OpenKind::Writing;
    open_transfer.next_sector = sector;
    return write_blocks(data, count);
}
