// The card's backing store: an image file of whole 512-byte sectors, read and written in place.
#pragma once

#include <cstdint>
#include <string>

struct Image {
    int fd = -1;
    uint64_t sectors = 0;
    bool created = false; // image_open made the file: a refusal after it removes it again
};

// Opens `path`, or creates it sparse and zero-filled with `new_size` bytes when it is missing.
// An existing image keeps its size; `note` says so when `size_given` asked for another one.
bool image_open(const std::string& path, uint64_t new_size, bool size_given, Image& image,
                std::string& error, std::string& note);

// Reads or writes one sector; false on an I/O error or a sector outside the image.
bool image_read(const Image& image, uint64_t sector, uint8_t* data);
bool image_write(const Image& image, uint64_t sector, const uint8_t* data);

// Makes `count` sectors from `first` on read as zeros; false on an I/O error or a range outside
// the image.
bool image_zero(const Image& image, uint64_t first, uint64_t count);

void image_close(Image& image);
