// The disk commands di, dd, br and bw, and the size and type lines that open ds.
#include <cstdio>

#include "card/card.h"
#include "monitor/console.h"
#include "monitor/monitor.h"

uint32_t next_dump_sector = 0;

namespace {

constexpr uint32_t WORK_SECTORS = WORK_SIZE / SECTOR_SIZE; // 8: br and bw stay in the buffer

// Shared part of br and bw: reads the sector and the count (default 1). Returns 0 when the
// command is to do nothing at all.
int read_transfer_arguments(char* args, uint32_t* sector, uint32_t* count) {
    int32_t number;
    if (parse_number(&args, &number) == 0) {
        return 0;
    }
    *sector = static_cast<uint32_t>(number);
    *count = 1;
    if (parse_number(&args, &number) != 0) {
        *count = static_cast<uint32_t>(number);
    }
    return 1;
}

void print_transfer_result(DiskResult result) {
    if (result != DR_OK) {
        command_failed = 1;
    }
    std::printf("\nrc=%u", static_cast<unsigned int>(result));
}

} // namespace

void command_di(char*) {
    DiskStatus status = card_init(0);
    if (status != 0) {
        command_failed = 1;
    }
    std::printf("rc=%d\n", static_cast<int>(status));
}

void command_dd(char* args) {
    int32_t number;
    uint32_t sector = next_dump_sector;
    if (parse_number(&args, &number) != 0) {
        sector = static_cast<uint32_t>(number);
    }
    DiskResult result = card_read(0, work_buffer.data(), sector, 1);
    if ((result & 0xFF) != 0) {
        command_failed = 1;
        std::printf("rc=%d\n", static_cast<int>(result & 0xFF));
        return;
    }
    next_dump_sector = sector + 1;
    std::printf("Sector:%lu\n", static_cast<unsigned long>(sector));
    dump_work_buffer(0); // the sector fills the buffer's first 512 bytes
}

void command_br(char* args) {
    uint32_t sector;
    uint32_t count;
    if (read_transfer_arguments(args, &sector, &count) == 0) {
        return;
    }
    // A count of 0 goes on to the card layer, which refuses it as its own parameter error.
    DiskResult result = count <= WORK_SECTORS
                            ? card_read(0, work_buffer.data(), sector, static_cast<uint8_t>(count))
                            : DR_BAD_PARAMETER;
    print_transfer_result(result);
}

void command_bw(char* args) {
    uint32_t sector;
    uint32_t count;
    if (read_transfer_arguments(args, &sector, &count) == 0) {
        return;
    }
    DiskResult result = count <= WORK_SECTORS
                            ? card_write(0, work_buffer.data(), sector, static_cast<uint8_t>(count))
                            : DR_BAD_PARAMETER;
    print_transfer_result(result);
}

void command_ds(char*) {
    uint32_t sectors;
    if (card_control(0, DC_SECTOR_COUNT, &sectors) == DR_OK) {
        std::printf("Drive size: %lu sectors\n", static_cast<unsigned long>(sectors));
    }
    uint16_t sector_size;
    if (card_control(0, DC_SECTOR_SIZE, &sector_size) == DR_OK) {
        std::printf("Sector size: %u\n", static_cast<unsigned int>(sector_size));
    }
    uint32_t erase_block;
    if (card_control(0, DC_ERASE_BLOCK, &erase_block) == DR_OK) {
        std::printf("Erase block size: %lu sectors\n", static_cast<unsigned long>(erase_block));
    }
    uint8_t type;
    if (card_control(0, DC_CARD_TYPE, &type) == DR_OK) {
        std::printf("MMC/SDC type: %u\n", static_cast<unsigned int>(type));
    }
    report_registers();
}
