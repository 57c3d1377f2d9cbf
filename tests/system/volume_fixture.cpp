/*
 * Puts FAT volumes into a card image file, runs the monitor on it through tavrek-sim and reads the
 * results back for tests to compare. SetUp only names the image inside a fresh temporary
 * directory; make_volume or blank_card creates the file. The members share image and layout:
 * layout tells the mtools and fsck.fat commands and the FAT lookups where the volume lies, so
 * read_geometry must run after the monitor formats the card and before they are used. The FAT
 * lookups take image bytes the caller has read, so a copy from before a run can be compared with
 * one from after it.
 */
#include "tests/system/volume_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/host_tools.h"

namespace {

constexpr uint32_t SECTOR = 512;

} // namespace

std::vector<uint8_t> file_bytes(const std::string& path, size_t limit) {
    // Opening at the end makes tellg give the file size; the seek back to 0 below is needed before
    // reading.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
    if (size < 0) { // missing, or not a file whose end can be found
        return {};
    }
    std::vector<uint8_t> bytes(std::min(static_cast<size_t>(size), limit));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// Each row covers up to 16 bytes and a short last row is not padded: 20 bytes at address 0 give a
// row 00000000 with 16 values and a row 00000010 with 4. A count of 0 gives an empty string.
std::string dump_text(const uint8_t* bytes, size_t count, uint32_t address) {
    std::string text;
    for (size_t offset = 0; offset < count; offset += 16) {
        size_t n = std::min<size_t>(16, count - offset);
        // A full row needs 9 characters for the address, 16 * 3 for the values and the terminating
        // null, 58 in all.
        char line[96];
        int used = std::snprintf(line, sizeof line, "%08X ", address + uint32_t(offset));
        for (size_t i = 0; i < n; ++i) {
            used +=
                std::snprintf(line + used, sizeof line - size_t(used), " %02X", bytes[offset + i]);
        }
        text += line;
        text += ' ';
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = bytes[offset + i];
            text += b >= 32 && b <= 126 ? char(b) : '.';
        }
        text += '\n';
    }
    return text;
}

void VolumeTest::SetUp() {
#ifndef TAVREK_SIM_BIN
    GTEST_SKIP() << "tavrek-sim is not built";
#endif
    if (const char* missing = missing_tool({"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdir"})) {
        GTEST_SKIP() << missing << " is not installed";
    }
    // The names the transcripts put on a volume are short names, with no long-name entries.
    tool_environment(true);
    directory = make_temp_dir("tavrek-files");
    ASSERT_FALSE(directory.empty());
    image = directory + "/card.img";
}

// GoogleTest calls this even when SetUp skipped the test, so directory can still be empty here.
void VolumeTest::TearDown() {
    remove_temp_dir(directory);
}

int VolumeTest::sh_status(const std::string& command, std::string* output) {
    int status = -1;
    *output = capture_status(command, &status);
    return status;
}

void VolumeTest::make_volume(int fat_bits, uint32_t kib, uint32_t cluster_sectors) {
    // mkfs.fat -C creates the image itself and refuses a file that already exists.
    std::filesystem::remove(image);
    sh("mkfs.fat -C -F " + std::to_string(fat_bits) + " -s " + std::to_string(cluster_sectors) +
       " -n TAVREK " + shell_quote(image) + " " + std::to_string(kib));
    read_geometry();
}

void VolumeTest::blank_card(uint32_t kib) {
    // truncate keeps the contents of an existing file, so the old image must go for the new one to
    // read as zeros.
    std::filesystem::remove(image);
    sh("truncate -s " + std::to_string(uint64_t{kib} * 1024) + " " + shell_quote(image));
    layout = Geometry{};
}

std::string VolumeTest::drive() const {
    if (layout.volume_start == 0) {
        return shell_quote(image);
    }
    // mtools takes the offset after @@ in bytes: a volume at sector 63 gives @@32256. The result
    // is already quoted for the shell.
    return shell_quote(image + "@@" + std::to_string(uint64_t{layout.volume_start} * SECTOR));
}

void VolumeTest::put(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string local = directory + "/put.bin";
    // The unnamed stream is closed at the end of this statement, so the data is on disk before
    // mcopy reads it.
    std::ofstream(local, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    sh("mcopy -o -i " + drive() + " " + shell_quote(local) + " " + shell_quote("::" + name));
}

std::vector<uint8_t> VolumeTest::get(const std::string& name) {
    std::string local = directory + "/get.bin";
    // Without this, a failed mcopy would leave the bytes of an earlier get to be returned.
    std::filesystem::remove(local);
    sh("mcopy -n -i " + drive() + " " + shell_quote("::" + name) + " " + shell_quote(local));
    return file_bytes(local);
}

void VolumeTest::make_directory(const std::string& name) {
    sh("mmd -i " + drive() + " " + shell_quote("::" + name));
}

std::string VolumeTest::list(const std::string& name) {
    return sh("mdir -i " + drive() + " " + shell_quote("::" + name));
}

bool VolumeTest::fsck(std::string* output) {
    std::string command = "fsck.fat -n ";
    if (layout.volume_start != 0) {
        // fsck.fat reads a volume at an offset only through a loop device; a copy of the volume
        // alone serves as well.
        std::string copy = directory + "/volume.img";
        // skip counts blocks of bs, the same 512-byte sectors as volume_start; with no count the
        // copy runs to the end of the image.
        sh("dd if=" + shell_quote(image) + " of=" + shell_quote(copy) +
           " bs=512 skip=" + std::to_string(layout.volume_start) + " status=none");
        return sh_status(command + shell_quote(copy), output) == 0;
    }
    return sh_status(command + shell_quote(image), output) == 0;
}

Transcript VolumeTest::run(const std::string& input, const std::vector<std::string>& sim_options,
                           const std::string& type) {
#ifdef TAVREK_SIM_BIN
    std::vector<std::string> args{"--image", image, "--type", type};
    args.insert(args.end(), sim_options.begin(), sim_options.end());
    args.insert(args.end(), {"--", monitor_program()});
    return run_transcript(TAVREK_SIM_BIN, args, input, {}, 120000);
#else
    (void)input, (void)sim_options, (void)type;
    return {};
#endif
}

std::vector<uint8_t> VolumeTest::image_bytes() const {
    return file_bytes(image);
}

std::vector<uint8_t> VolumeTest::image_head(size_t bytes) const {
    return file_bytes(image, bytes);
}

Geometry VolumeTest::read_geometry() {
    // The partition table and a boot record behind it lie in the first 64 KiB.
    layout = fat_layout(image_head(64 * 1024));
    return layout;
}

uint32_t VolumeTest::fat_entry(const std::vector<uint8_t>& bytes, uint32_t cluster) const {
    // The leading :: reaches the free function, which the member of the same name hides.
    return ::fat_entry(bytes, layout, cluster);
}

std::vector<uint32_t> VolumeTest::chain(const std::vector<uint8_t>& bytes, uint32_t cluster) const {
    return fat_chain(bytes, layout, cluster);
}

std::vector<uint8_t> VolumeTest::root_entry(const std::vector<uint8_t>& bytes,
                                            const std::string& name) const {
    return fat_root_entry(bytes, layout, name);
}

std::vector<uint32_t> VolumeTest::changed_sectors(const std::vector<uint8_t>& before,
                                                  const std::vector<uint8_t>& after) {
    std::vector<uint32_t> sectors;
    size_t size = std::max(before.size(), after.size());
    for (size_t at = 0; at < size; at += SECTOR) {
        // A sector is the same only if both images hold it whole, so growth counts as change: from
        // 1024 to 1536 bytes, sector 2 is listed whatever it contains.
        bool same = at + SECTOR <= before.size() && at + SECTOR <= after.size() &&
                    std::memcmp(before.data() + at, after.data() + at, SECTOR) == 0;
        if (!same) {
            sectors.push_back(uint32_t(at / SECTOR));
        }
    }
    return sectors;
}
