/*
 * Stands in for a drive by turning sector transfers into reads and writes of an image file,
 * through either a shared mapping or positioned system calls. Opening sets the descriptor, the
 * size in sectors and, if asked for, the mapping, all kept in file-level state; card_init must
 * then succeed before a transfer or a sync is accepted. Closing resets that state but leaves the
 * counters, which stay readable until they are cleared.
 */
#include "bench/module_throughput/image_card.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "card/card.h"

namespace {

int image_fd = -1;
uint8_t* mapped = nullptr; // the whole image, when served from memory
uint32_t sector_count = 0;
bool initialised = false;
ImageCardCounters counters{};

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Comparing with the sectors left after `sector`, instead of adding, avoids 32-bit wraparound, and
// the first test keeps the subtraction from going below zero. With 100 sectors, sector 98 with
// count 2 passes and count 3 does not.
bool in_range(uint32_t sector, uint32_t count) {
    return sector < sector_count && count <= sector_count - sector;
}

} // namespace

bool image_card_open(const std::string& path, bool map) {
    image_card_close();
    image_fd = open(path.c_str(), O_RDWR);
    struct stat info {};
    if (image_fd < 0 || fstat(image_fd, &info) != 0) {
        image_card_close();
        return false;
    }
    sector_count = static_cast<uint32_t>(info.st_size / SECTOR_SIZE);
    // An empty image still opens, but mmap refuses a length of zero, so no mapping is tried;
    // in_range then turns down every transfer.
    if (map && sector_count != 0) {
        void* at = mmap(nullptr, size_t{sector_count} * SECTOR_SIZE, PROT_READ | PROT_WRITE,
                        MAP_SHARED, image_fd, 0);
        if (at == MAP_FAILED) {
            image_card_close();
            return false;
        }
        mapped = static_cast<uint8_t*>(at);
    }
    return true;
}

// Works on a half-opened image too, which is why the failure paths of image_card_open call it. The
// mapping goes first because its length comes from sector_count.
void image_card_close() {
    if (mapped != nullptr) {
        munmap(mapped, size_t{sector_count} * SECTOR_SIZE);
        mapped = nullptr;
    }
    if (image_fd >= 0) {
        close(image_fd);
    }
    image_fd = -1;
    sector_count = 0;
    initialised = false;
}

const ImageCardCounters& image_card_counters() {
    return counters;
}

void image_card_clear_counters() {
    counters = ImageCardCounters{};
}

DiskStatus card_init(uint8_t drive) {
    initialised = drive == 0 && image_fd >= 0;
    return initialised ? 0 : ST_NOT_INITIALISED;
}

DiskStatus card_status(uint8_t drive) {
    return drive == 0 && initialised ? 0 : ST_NOT_INITIALISED;
}

DiskResult card_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint8_t count) {
    // Refused calls are counted as calls, but add neither sectors nor time.
    ++counters.read_calls;
    if (drive != 0 || count == 0 || !initialised || !in_range(sector, count)) {
        return DR_ERROR;
    }
    const size_t bytes = size_t{count} * SECTOR_SIZE;
    const double start = seconds_now();
    bool done = true;
    if (mapped != nullptr) {
        std::memcpy(buffer, mapped + size_t{sector} * SECTOR_SIZE, bytes);
    } else {
        // A short transfer is a failure, though its time is still added.
        done = pread(image_fd, buffer, bytes, static_cast<off_t>(sector) * SECTOR_SIZE) ==
               static_cast<ssize_t>(bytes);
    }
    counters.card_seconds += seconds_now() - start;
    if (!done) {
        return DR_ERROR;
    }
    counters.sectors_read += count;
    return DR_OK;
}

DiskResult card_write(uint8_t drive, const uint8_t* data, uint32_t sector, uint8_t count) {
    ++counters.write_calls;
    if (drive != 0 || count == 0 || !initialised || !in_range(sector, count)) {
        return DR_ERROR;
    }
    const size_t bytes = size_t{count} * SECTOR_SIZE;
    const double start = seconds_now();
    bool done = true;
    if (mapped != nullptr) {
        std::memcpy(mapped + size_t{sector} * SECTOR_SIZE, data, bytes);
    } else {
        done = pwrite(image_fd, data, bytes, static_cast<off_t>(sector) * SECTOR_SIZE) ==
               static_cast<ssize_t>(bytes);
    }
    counters.card_seconds += seconds_now() - start;
    if (!done) {
        return DR_ERROR;
    }
    counters.sectors_written += count;
    return DR_OK;
}

// Only the sync is asked for by the module; the page cache already holds every write.
DiskResult card_control(uint8_t drive, DiskControlCode code, void*) {
    if (drive != 0 || !initialised) {
        return DR_NOT_READY;
    }
    return code == DC_SYNC ? DR_OK : DR_BAD_PARAMETER;
}
