#include "tests/fuzz/monitor_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "card/card.h"
#include "filesystem/ombrel.h"
#include "monitor/monitor.h"
#include "tests/support/fat_check.h"
#include "tests/support/ram_card.h"

namespace {

using Sector = std::array<uint8_t, SECTOR_SIZE>;

// A volume the inputs start from: the sectors that hold something, the card's size and where
// the module may write.
struct Image {
    std::vector<std::pair<uint32_t, Sector>> sectors;
    uint32_t card_sectors = 0;
    uint32_t fat_start = 0;
    uint32_t area_end = 0; // behind the last data sector
    uint32_t fsinfo_sector = 0;
    uint32_t volume_start = 0;  // behind a partition table, its first sector
    std::vector<uint8_t> bytes; // the whole card as loaded
    std::vector<uint8_t> view;  // the same, for the volume check
};

// The seed volumes of fuzz_mount, in its record format (a path line, then sector records).
const char* const IMAGE_FILES[] = {"fat12-long-names", "fat16-short-names", "fat32-long-names",
                                   "fat16-partitioned"};
constexpr size_t IMAGE_COUNT = sizeof IMAGE_FILES / sizeof IMAGE_FILES[0];
constexpr size_t RECORD_SIZE = 4 + SECTOR_SIZE;

std::vector<Image> images;

[[noreturn]] void fail(const char* what, unsigned long detail) {
    std::fprintf(stderr, "monitor fuzz invariant broken: %s (%lu)\n", what, detail);
    std::abort();
}

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

bool is_boot_record(const uint8_t* sector) {
    return sector[0] == 0xEB || sector[0] == 0xE9;
}

// Size of the card an image needs: the volume's end, from its boot record or, behind a
// partition table, from the first partition entry.
uint32_t card_size(const Image& image) {
    const uint8_t* first = nullptr;
    for (const auto& [number, sector] : image.sectors) {
        first = number == 0 ? sector.data() : first;
    }
    if (first == nullptr) {
        fail("image without sector 0", 0);
    }
    if (is_boot_record(first)) {
        const uint32_t total = le16(first + 19);
        return total != 0 ? total : le32(first + 32);
    }
    return le32(first + 446 + 8) + le32(first + 446 + 12);
}

// The volume's first sector: 0, or the start of the first partition.
uint32_t volume_start(const Image& image) {
    for (const auto& [number, sector] : image.sectors) {
        if (number == 0 && !is_boot_record(sector.data())) {
            return le32(sector.data() + 446 + 8);
        }
    }
    return 0;
}

void load_card(const Image& image) {
    ram_card_reset(image.card_sectors);
    for (const auto& [number, sector] : image.sectors) {
        ram_card_poke(number, sector.data());
    }
}

// The card's volume as an independent reader sees it: nothing a sound volume never has, and no
// lost cluster unless a file was abandoned unclosed. `written` names every sector written since
// the image was loaded; only those are read back into the image's copy, and put back afterwards.
void check_volume(Image& image, const std::vector<uint32_t>& written, bool abandoned) {
    for (uint32_t sector : written) {
        ram_card_peek(sector, image.view.data() + size_t(sector) * SECTOR_SIZE);
    }
    const FatCheckReport report = fat_check_image(image.view, image.volume_start);
    for (const std::string& problem : report.problems) {
        std::fprintf(stderr, "volume check: %s\n", problem.c_str());
    }
    for (const FatCheckReport::Shared& shared : report.shared) {
        std::fprintf(stderr, "volume check: %s and %s share clusters\n", shared.first.c_str(),
                     shared.second.c_str());
    }
    if (!report.readable || !report.problems.empty() || !report.shared.empty()) {
        fail("the volume is damaged after file commands alone", report.problems.size());
    }
    if (report.lost_clusters != 0 && !abandoned) {
        fail("clusters lost after file commands alone", report.lost_clusters);
    }
    // A free count recorded in FSInfo is the true one (0xFFFFFFFF records none).
    if (image.fsinfo_sector != 0) {
        const uint8_t* fsinfo = image.view.data() + size_t(image.fsinfo_sector) * SECTOR_SIZE;
        const uint32_t recorded = le32(fsinfo + 488);
        if (le32(fsinfo) == 0x41615252 && recorded != 0xFFFFFFFF && !abandoned &&
            recorded != report.free_clusters) {
            fail("FSInfo records a free count that is not the volume's", recorded);
        }
    }
    for (uint32_t sector : written) {
        const size_t at = size_t(sector) * SECTOR_SIZE;
        std::memcpy(image.view.data() + at, image.bytes.data() + at, SECTOR_SIZE);
    }
}

Image read_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < bytes.size() && bytes[at] != '\n') {
        ++at;
    }
    Image image;
    for (++at; at + RECORD_SIZE <= bytes.size(); at += RECORD_SIZE) {
        Sector sector;
        std::memcpy(sector.data(), bytes.data() + at + 4, SECTOR_SIZE);
        image.sectors.emplace_back(le32(bytes.data() + at), sector);
    }
    image.card_sectors = card_size(image);
    image.volume_start = volume_start(image);

    // The module's own view of the volume gives the areas it may write.
    load_card(image);
    Volume volume{};
    DirObject root{};
    if (fs_mount(0, &volume) != FR_OK || dir_open(&root, "") != FR_OK) {
        fail("seed volume does not mount", image.card_sectors);
    }
    image.fat_start = volume.fat_start;
    image.area_end = volume.data_start + (volume.cluster_limit - 2) * volume.cluster_size;
    image.fsinfo_sector = volume.fsinfo_sector;
    fs_mount(0, nullptr);
    image.bytes.resize(size_t(image.card_sectors) * SECTOR_SIZE);
    for (uint32_t sector = 0; sector < image.card_sectors; ++sector) {
        ram_card_peek(sector, image.bytes.data() + size_t(sector) * SECTOR_SIZE);
    }
    image.view = image.bytes;
    check_volume(image, {}, false); // the check holds for the volume as it starts
    return image;
}

void load_images() {
    if (!images.empty()) {
        return;
    }
    for (const char* name : IMAGE_FILES) {
        images.push_back(read_image(std::string(TAVREK_FUZZ_IMAGES) + "/" + name));
    }
}

// The lines of one input, served one byte per read so that the harness always knows how much
// the monitor has consumed; then an empty line and "." lines for ever, which end every dialogue.
struct LineSource {
    const uint8_t* data;
    size_t size;
    size_t next;
    size_t filler;
};

ssize_t source_read(void* cookie, char* buffer, size_t size) {
    LineSource* source = static_cast<LineSource*>(cookie);
    if (size == 0) {
        return 0;
    }
    if (source->next < source->size) {
        buffer[0] = char(source->data[source->next++]);
    } else {
        static const char filler[] = "\n.\n";
        buffer[0] = filler[source->filler == 0 ? 0 : 1 + (source->filler - 1) % 2];
        ++source->filler;
    }
    return 1;
}

unsigned long number_after(const char* text) {
    return std::strtoul(text, nullptr, 0);
}

void set_hex(const char* text, uint8_t* bytes, size_t size) {
    std::memset(bytes, 0, size);
    for (size_t i = 0; i < 2 * size && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        const char c = char(std::tolower(static_cast<unsigned char>(text[i])));
        const uint8_t digit = uint8_t(c <= '9' ? c - '0' : c - 'a' + 10);
        bytes[i / 2] = uint8_t(bytes[i / 2] | digit << (i % 2 ? 0 : 4));
    }
}

// A register image of the input's settings, handed to the RAM card double's DC_READ_* answers.
void set_register(DiskControlCode code, const char* hex, size_t size) {
    uint8_t bytes[64];
    set_hex(hex, bytes, size);
    ram_card_set_register(code, bytes, size);
}

bool write_protected = false;

void apply_setting(const char* line) {
    const char* rest = line + 2;
    switch (line[1]) {
    case 'c':
        set_register(DC_READ_CSD, rest, 16);
        break;
    case 'd':
        set_register(DC_READ_CID, rest, 16);
        break;
    case 'o':
        set_register(DC_READ_OCR, rest, 4);
        break;
    case 's':
        set_register(DC_READ_SD_STATUS, rest, 64);
        break;
    case 't':
        ram_card_set_card_type(CardTypeFlags(number_after(rest)));
        break;
    case 'e':
        ram_card_set_erase_block(uint32_t(number_after(rest)));
        break;
    case 'r':
        ram_card_fail_read(uint32_t(number_after(rest)));
        break;
    case 'w':
        ram_card_fail_write(uint32_t(number_after(rest)));
        break;
    case 'p':
        ram_card_cut_power_after(number_after(rest));
        break;
    case 'u':
        ram_card_set_initialised(false);
        break;
    case 'l':
        write_protected = !write_protected;
        ram_card_set_write_protected(write_protected);
        break;
    default:
        break;
    }
}

bool is_command(const char* line, const char* name) {
    return std::tolower(static_cast<unsigned char>(line[0])) == name[0] &&
           std::tolower(static_cast<unsigned char>(line[1])) == name[1];
}

// Adds the sectors written since the counters were cleared to `written`.
void note_writes(std::vector<uint32_t>* written) {
    for (const CardEvent& event : ram_card_log()) {
        for (uint32_t k = 0; event.op == CardOp::Write && k < event.count; ++k) {
            written->push_back(event.sector + k);
        }
    }
}

// Every sector written since the last check lies in the areas the module owns.
void check_writes(const Image& image) {
    for (const CardEvent& event : ram_card_log()) {
        if (event.op != CardOp::Write) {
            continue;
        }
        const bool fsinfo =
            image.fsinfo_sector != 0 && event.sector == image.fsinfo_sector && event.count == 1;
        if (!fsinfo && (event.sector < image.fat_start ||
                        uint64_t(event.sector) + event.count > image.area_end)) {
            fail("a file command wrote outside the volume's areas", event.sector);
        }
    }
}

} // namespace

// The monitor opens the bridge only in its main loop, which the harness does not run.
int bridge_open(uint32_t, uint32_t) {
    return 1;
}

void bridge_failure_text(char* text, uint32_t size) {
    std::snprintf(text, size, "harness bridge");
}

void fuzz_monitor_lines(const uint8_t* data, size_t size) {
    load_images();
    size_t image_index = 0;
    if (size >= 3 && data[0] == '#' && data[1] == 'i') {
        image_index = size_t(data[2] - '0') < IMAGE_COUNT ? size_t(data[2] - '0') : 0;
    }
    Image& image = images[image_index];

    // A fresh start: the card as found, nothing mounted, the monitor's buffers cleared.
    fs_mount(0, nullptr);
    load_card(image);
    // A register the input does not set fails to read, as on a card that cannot answer.
    for (DiskControlCode code = DC_READ_CSD; code <= DC_READ_SD_STATUS; ++code) {
        ram_card_set_register(code, nullptr, 0);
    }
    write_protected = false;
    work_buffer.fill(0);
    line_buffer.fill(0);
    next_dump_sector = 0;
    // Objects left open by an earlier input would otherwise live on into this one.
    drive0_volume = Volume{};
    work_file = FileObject{};
    copy_target = FileObject{};

    LineSource source{data, size, 0, 0};
    FILE* const saved_stdin = stdin;
    stdin =
        fopencookie(&source, "r", cookie_io_functions_t{source_read, nullptr, nullptr, nullptr});
    if (stdin == nullptr) {
        fail("no input stream", 0);
    }
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    const int null_output = open("/dev/null", O_WRONLY);
    dup2(null_output, 1);

    bool checking = true;   // no raw write or format yet
    bool sound = true;      // nor a card fault
    bool abandoned = false; // a file written to, left before it was closed
    std::vector<uint32_t> written;
    while (source.next < source.size) {
        read_line();
        if (line_buffer[0] == '#') {
            apply_setting(line_buffer.data());
            sound = sound && std::strchr("icdoste", line_buffer[1]) != nullptr;
        }
        if (is_command(line_buffer.data(), "bw") || is_command(line_buffer.data(), "fm")) {
            checking = false; // raw writes and formats may write anywhere
        }
        // fo and fx replace work_file unclosed, fi makes it stale: as the monitor documents,
        // what it had written but not yet recorded stays in lost clusters.
        if ((is_command(line_buffer.data(), "fo") || is_command(line_buffer.data(), "fx") ||
             is_command(line_buffer.data(), "fi")) &&
            work_file.volume != nullptr &&
            (work_file.flags & (FILE_MODIFIED | FILE_BUFFER_DIRTY)) != 0) {
            abandoned = true;
        }
        ram_card_clear_counters();
        dispatch();
        if (checking) {
            check_writes(image);
            note_writes(&written);
        }
    }
    if (checking && sound && !written.empty()) {
        std::strcpy(line_buffer.data(), "fc"); // the file still open is closed, as a user would
        ram_card_clear_counters();
        dispatch();
        note_writes(&written);
        check_volume(image, written, abandoned);
    }

    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    close(null_output);
    std::fclose(stdin);
    stdin = saved_stdin;
    fs_mount(0, nullptr);
}
