// Whole monitor runs on a FAT volume inside tavrek-sim's card image: the volume is made and
// filled by dosfstools and mtools (or by the monitor's own format), read back the same ways.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/byte_pattern.h"
#include "tests/support/fat_image.h"
#include "tests/support/host_tools.h"
#include "tests/support/transcript.h"
#include "tests/system/monitor_program.h"

const std::string BANNER = "Ombrel module test monitor for Win32\n";

// The layout of a FAT volume, as its boot record gives it.
using Geometry = FatLayout;

// A volume of each FAT type as mkfs.fat makes it.
struct FatCase {
    const char* name;
    int fat_bits;
    uint32_t kib;
    uint32_t cluster_sectors;
};

inline const FatCase fat_cases[] = {
    {"FAT12", 12, 4096, 4},
    {"FAT16", 16, 16384, 4},
    {"FAT32", 32, 40960, 1},
};

inline void PrintTo(const FatCase& c, std::ostream* out) {
    *out << c.name;
}

// One dump line as the monitor prints it, and the lines of a whole range.
std::string dump_text(const uint8_t* bytes, size_t count, uint32_t address);

// The whole contents of a host file (empty when it cannot be read).
std::vector<uint8_t> file_bytes(const std::string& path, size_t limit = SIZE_MAX);

class VolumeTest : public ::testing::Test {
  protected:
    std::string directory;
    std::string image;
    Geometry layout; // of the last make_volume, or of read_geometry

    void SetUp() override;
    void TearDown() override;

    // sh() (host_tools.h) runs a shell command and fails the test when it fails; this one gives
    // the exit status instead.
    int sh_status(const std::string& command, std::string* output);

    // mkfs.fat on a new image of `kib` KiB at sector 0, FAT type and sectors per cluster forced.
    void make_volume(int fat_bits, uint32_t kib, uint32_t cluster_sectors);
    // A zero-filled image (sparse) of `kib` KiB.
    void blank_card(uint32_t kib);

    // The mtools drive argument for the volume of `layout`.
    std::string drive() const;
    void put(const std::string& name, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> get(const std::string& name);
    void make_directory(const std::string& name);
    // mdir's listing of one directory (MTOOLS_NO_VFAT).
    std::string list(const std::string& name);

    // `fsck.fat -n` on the volume: true on exit status 0; *output gets what it said.
    bool fsck(std::string* output);

    // The monitor, run inside tavrek-sim on this image.
    Transcript run(const std::string& input, const std::vector<std::string>& sim_options = {},
                   const std::string& type = "sdhc");

    std::vector<uint8_t> image_bytes() const;
    // The first `bytes` bytes of the image.
    std::vector<uint8_t> image_head(size_t bytes) const;
    // Reads the boot record (at sector 0, or behind the partition entry there) into `layout`.
    Geometry read_geometry();
    // FAT entry of `cluster` in the first FAT of `bytes` (a whole image).
    uint32_t fat_entry(const std::vector<uint8_t>& bytes, uint32_t cluster) const;
    // The clusters of the chain that starts at `cluster`.
    std::vector<uint32_t> chain(const std::vector<uint8_t>& bytes, uint32_t cluster) const;
    // The 32-byte root directory entry named `name` (8.3 form "NAME    EXT"); empty when missing.
    std::vector<uint8_t> root_entry(const std::vector<uint8_t>& bytes,
                                    const std::string& name) const;
    // The sectors in which `before` and `after` differ.
    static std::vector<uint32_t> changed_sectors(const std::vector<uint8_t>& before,
                                                 const std::vector<uint8_t>& after);
};
