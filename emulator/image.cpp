/*
 * Opens or creates the image file, checks that it is made of whole sectors, and then reads, writes
 * and zeroes it by sector number. image_open fills in the Image on success alone, and the other
 * functions take the descriptor and the sector count from it as their bounds. Access goes through
 * offsets given with each call, so no file position is shared between calls. After image_close,
 * reads, writes and zeroing return false.
 */
#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr uint64_t SECTOR = 512;

bool image_open(const std::string& path, uint64_t new_size, bool size_given, Image& image,
                std::string& error, std::string& note) {
    error.clear();
    note.clear();
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        // `new_size` matters for a missing file alone, so it is checked here and not for an
        // existing image.
        if (new_size == 0 || new_size % SECTOR != 0) {
            error = "the size of a new image must be a positive multiple of 512 bytes";
            return false;
        }
        // O_EXCL makes this fail if another process created the file since the first open, so
        // ftruncate can never resize a file that this call did not make.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
        if (created && ftruncate(fd, static_cast<off_t>(new_size)) != 0) {
            error = "cannot size the new image " + path + ": " + std::strerror(errno);
            close(fd);
            // Without the unlink, the next run would find an empty file and refuse it as an
            // existing image.
            unlink(path.c_str());
            return false;
        }
    }
    if (fd < 0) {
        error = "cannot open the image " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the image " + path + " is not a regular file";
        close(fd);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0 || size % SECTOR != 0) {
        error = "the image " + path + " has " + std::to_string(size) +
                " bytes, not a whole number of 512-byte sectors";
        close(fd);
        return false;
    }
    if (!created && size_given && size != new_size) {
        note = "the image " + path + " exists and keeps its size of " + std::to_string(size) +
               " bytes; --size applies to new images only";
    }
    image.fd = fd;
    image.sectors = size / SECTOR;
    image.created = created;
    return true;
}

bool image_read(const Image& image, uint64_t sector, uint8_t* data) {
    // The bound also keeps `sector * SECTOR` within the file size, so the product cannot overflow.
    if (image.fd < 0 || sector >= image.sectors) {
        return false;
    }
    ssize_t n = pread(image.fd, data, SECTOR, static_cast<off_t>(sector * SECTOR));
    // A short read counts as a failure; `data` may then be partly filled.
    return n == static_cast<ssize_t>(SECTOR);
}

bool image_write(const Image& image, uint64_t sector, const uint8_t* data) {
    if (image.fd < 0 || sector >= image.sectors) {
        return false;
    }
    ssize_t n = pwrite(image.fd, data, SECTOR, static_cast<off_t>(sector * SECTOR));
    return n == static_cast<ssize_t>(SECTOR);
}

bool image_zero(const Image& image, uint64_t first, uint64_t count) {
    // Subtracting avoids the overflow that `first + count` could have. With 100 sectors, first 90
    // and count 11 fail because 11 > 10.
    if (image.fd < 0 || first > image.sectors || count > image.sectors - first) {
        return false;
    }
    off_t offset = static_cast<off_t>(first * SECTOR);
    off_t length = static_cast<off_t>(count * SECTOR);
    // A hole reads as zeros and keeps a sparse image sparse.
    if (fallocate(image.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) {
        return true;
    }
    static const uint8_t zeros[65536] = {};
    // Reached when the file system cannot punch holes, and also for a count of 0, which fallocate
    // rejects: the loop then does nothing and the call succeeds. 200 sectors are 102400 bytes,
    // written as 65536 and 36864. A failure midway leaves the earlier part zeroed.
    while (length > 0) {
        size_t piece = static_cast<size_t>(std::min<off_t>(length, sizeof zeros));
        ssize_t n = pwrite(image.fd, zeros, piece, offset);
        if (n <= 0) {
            return false;
        }
        offset += n;
        length -= n;
    }
    return true;
}

void image_close(Image& image) {
    if (image.fd >= 0) {
        close(image.fd);
    }
    image.fd = -1;
    image.sectors = 0;
}
