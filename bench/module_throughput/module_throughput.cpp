// The Ombrel module over an image-file card double (image_card.h), beside mtools doing the same
// work on the same kind of image in the same run: a large file copied in and out, then many small
// files created, listed and removed, on FAT16 and FAT32 volumes that mkfs.fat made.
//
// For every phase it prints the module's time beside the time of mcopy/mdir/mdel (each a process
// of its own, as a user runs them), and the card sectors the module moved beside the least any
// implementation must move: every sector whose content the phase changed (file data, each FAT
// sector touched in every FAT copy, the directory sectors changed, FSInfo), plus, for reading
// phases, the sectors read that hold what was asked for.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/module_throughput/image_card.h"
#include "filesystem/ombrel.h"

namespace {

// Main hands the option parser a pointer to each field, so a default stands when its option is
// absent. Bench keeps a reference to this object, which must therefore outlive it.
struct Settings {
    uint32_t mib = 64;    // size of the large file
    uint32_t files = 500; // small files
    uint32_t repeat = 3;  // runs of every phase; the best time counts
    std::string keep;     // directory to keep the images in
};

void print_help() {
    std::printf(
        "Usage: module_throughput [--mib N] [--files N] [--repeat N] [--keep DIR]\n"
        "\n"
        "Runs the Ombrel module over an image file (through the image card double) and mtools\n"
        "on a copy of the same image, on a FAT16 and a FAT32 volume made by mkfs.fat with\n"
        "4 KiB clusters: a file of N MiB (default 64) is copied in and out, then N small\n"
        "files (default 500) are created in the root, listed and removed. Each phase prints\n"
        "the module's time (split into the part outside and inside the card double) beside\n"
        "the tools' time, and the card sectors the module moved beside the least that the\n"
        "phase needs (sectors changed, plus data sectors read). The module runs twice: with\n"
        "one system call per card transfer, and on the image mapped into memory.\n"
        "The module's image must pass fsck.fat -n afterwards. Needs dosfstools and mtools;\n"
        "build it as Release for meaningful times.\n"
        "\n"
        "  --mib N      size of the large file in MiB (1 to 1024)\n"
        "  --files N    number of small files (1 to 510: they share the FAT16 root)\n"
        "  --repeat N   run every phase N times (default 3) and report the best times\n"
        "  --keep DIR   keep the images and files in DIR instead of a temporary directory\n");
}

// Steady time, so a change of the wall clock during a run cannot bend a result; just the
// difference of two calls has a meaning.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'. Paths put into a command go through here,
// as --keep may hold spaces.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

bool run(const std::string& command) {
    // A non-zero status covers a shell that could not start as well as a command that failed. In a
    // chain joined by && it is the status of the last command that ran.
    const int status = std::system(command.c_str());
    if (status != 0) {
        std::fprintf(stderr, "module_throughput: failed: %s\n", command.c_str());
        return false;
    }
    return true;
}

// Seconds that a shell command takes, or a negative number when it fails.
double timed(const std::string& command) {
    const double start = now_s();
    // The condition is evaluated before the second now_s(), so the difference spans the whole
    // command, including the start of the shell.
    return run(command) ? now_s() - start : -1.0;
}

// Pseudo-random but repeatable: the same size and seed give the same bytes, so repeated runs write
// identical data.
std::vector<uint8_t> bytes_of(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // The + 1 gives seed 0 a state of 1; a state of 0 would stay 0 through all the shifts below
    // and fill the buffer with zeros.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each state supplies eight bytes, lowest first. The second bound cuts the last group
        // short: for a size of 10 the second state gives two bytes.
        for (size_t k = 0; k < 8 && i + k < size; ++k) {
            bytes[i + k] = static_cast<uint8_t>(x >> (8 * k));
        }
    }
    return bytes;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

// cmp also exits with a non-zero status when a file is missing, so a copy that was never made
// counts as different.
bool same_files(const std::string& a, const std::string& b) {
    return std::system(("cmp -s " + quote(a) + " " + quote(b)).c_str()) == 0;
}

// Sectors whose content differs between two images of the same size.
uint64_t changed_sectors(const std::string& a, const std::string& b) {
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    uint64_t changed = 0;
    if (fa != nullptr && fb != nullptr) {
        // The buffer size is a multiple of 512, so sector boundaries in the file stay sector
        // boundaries in each chunk.
        std::vector<uint8_t> ca(1 << 20);
        std::vector<uint8_t> cb(1 << 20);
        for (;;) {
            const size_t na = std::fread(ca.data(), 1, ca.size(), fa);
            const size_t nb = std::fread(cb.data(), 1, cb.size(), fb);
            const size_t n = na < nb ? na : nb;
            for (size_t at = 0; at < n; at += 512) {
                const size_t len = n - at < 512 ? n - at : 512;
                // The comparison adds 0 or 1 per sector, however many bytes differ: changes at
                // bytes 0 and 511 count once, changes at 511 and 512 count twice.
                changed += std::memcmp(ca.data() + at, cb.data() + at, len) != 0;
            }
            if (n < ca.size()) {
                break;
            }
        }
    }
    if (fa != nullptr) {
        std::fclose(fa);
    }
    if (fb != nullptr) {
        std::fclose(fb);
    }
    return changed;
}

// These values index both PHASES and the results array, and follow the order in which run_once()
// goes through the phases. A new phase needs its row in PHASES at the same position.
enum PhaseIndex { COPY_IN, COPY_OUT, CREATE, LIST, REMOVE, PHASE_COUNT };

struct PhaseKind {
    const char* name;
    const char* tool;
    bool bulk; // held to the sector target
};

constexpr PhaseKind PHASES[PHASE_COUNT] = {{"copy in", "mcopy", true},
                                           {"copy out", "mcopy", true},
                                           {"create", "mcopy", false},
                                           {"list", "mdir", false},
                                           {"remove", "mdel", false}};

// Collects all repetitions of one phase: times keep their minimum, sector counts are overwritten
// by the latest run, and ok never returns to true once false. The times start at 1e30 so that the
// first measurement replaces them.
struct Result {
    bool ran = false;
    bool ok = true;
    double module_s = 1e30; // best of the repetitions
    double own_s = 1e30;    // module time outside the card double
    double tool_s = 1e30;
    uint64_t moved = 0;
    uint64_t minimum = 0;
};

void print_result(const PhaseKind& kind, const Result& r) {
    if (!r.ran) {
        std::printf("  %-9s not run\n", kind.name);
        return;
    }
    // Above 1 the module is faster: 0.9 s for the tool against 0.3 s for the module prints 3.00.
    const double speed = r.tool_s / r.module_s;
    // A minimum of 0 prints a ratio of 0 instead of dividing by it. For a 64 MiB copy out the
    // minimum is 131072 sectors, so "bulk ok" allows up to 137625 moved. The verdict is only
    // printed; it does not touch r.ok or the exit status.
    const double sectors = r.minimum != 0 ? static_cast<double>(r.moved) / r.minimum : 0;
    std::printf("  %-9s %9.4f %9.4f %9.4f  %-5s %9.4f %7.2f  %10llu %9llu %7.4f%s%s\n", kind.name,
                r.module_s, r.own_s, r.module_s - r.own_s, kind.tool, r.tool_s, speed,
                static_cast<unsigned long long>(r.moved),
                static_cast<unsigned long long>(r.minimum), sectors,
                kind.bulk ? (sectors <= 1.05 ? "  bulk ok" : "  bulk ABOVE 1.05") : "",
                r.ok ? "" : "  FAILED");
}

// One run of every phase on fresh images; the timings of repeated runs are merged by keeping
// the best, the sector counts are the same in every run.
class Bench {
  public:
    // The caller owns `results`, which must have PHASE_COUNT elements and outlive this object.
    // Image names depend on the FAT type alone, so the mapped runs replace the images of the
    // unmapped ones.
    Bench(const Settings& settings, const std::string& dir, int fat_bits, bool mapped,
          Result* results)
        : settings_(settings), dir_(dir), fat_bits_(fat_bits), mapped_(mapped), results_(results) {
        const std::string type = "FAT" + std::to_string(fat_bits_);
        module_image_ = dir_ + "/module-" + type + ".img";
        tool_image_ = dir_ + "/mtools-" + type + ".img";
        before_ = dir_ + "/before.img";
    }

    // Large enough for the file and the small ones; FAT16 stays below its cluster limit.
    uint32_t size_kib() const {
        // A small file has at most 3000 bytes and so takes one 4 KiB cluster, hence files * 4. The
        // defaults need 65536 + 2000 + 16384 = 83920 KiB and get the base size; 1024 MiB with 500
        // files needs 1066960 KiB and gets an eighth more, 1200330.
        const uint32_t needed = settings_.mib * 1024 + settings_.files * 4 + 16 * 1024;
        const uint32_t base = fat_bits_ == 16 ? 200 * 1024 : 512 * 1024;
        return base > needed ? base : needed + needed / 8;
    }

    bool run_once() {
        // 250 * 1024 KiB is 64000 clusters of 4 KiB, under the FAT16 limit of 65524. With 500
        // small files a large file of 204 MiB still fits (255690 KiB), while 205 MiB is refused
        // (256842 KiB).
        if (fat_bits_ == 16 && size_kib() > 250 * 1024) {
            std::fprintf(stderr, "module_throughput: FAT16 with 4 KiB clusters holds less\n");
            return false;
        }
        // The old image goes first because mkfs.fat -C wants to create the file itself. -s 8 makes
        // clusters of eight 512-byte sectors. The tool's image is copied before any phase runs, so
        // both sides start from the same volume.
        if (!run("rm -f " + quote(module_image_) + " && mkfs.fat -C -F " +
                 std::to_string(fat_bits_) + " -s 8 -n BENCH " + quote(module_image_) + " " +
                 std::to_string(size_kib()) + " >/dev/null") ||
            !run("cp --sparse=always " + quote(module_image_) + " " + quote(tool_image_))) {
            return false;
        }
        if (!image_card_open(module_image_, mapped_)) {
            std::fprintf(stderr, "module_throughput: cannot open %s\n", module_image_.c_str());
            return false;
        }
        fs_mount(0, &volume_);
        // Each phase builds on the ones before it: copy_out() reads the file that copy_in() left,
        // and list_files() counts what both copies and creations put there. The first failure
        // skips the rest, but the volume is still unmounted and the card closed below.
        const bool ok = copy_in() && copy_out() && create_files() && list_files() && remove_files();
        fs_mount(0, nullptr);
        image_card_close();
        // What the module left behind must be a sound volume.
        if (ok && !run("fsck.fat -n " + quote(module_image_) + " >/dev/null")) {
            std::fprintf(stderr,
                         "module_throughput: fsck.fat finds faults on the module's image\n");
            return false;
        }
        return ok;
    }

  private:
    const Settings& settings_;
    std::string dir_;
    int fat_bits_;
    bool mapped_;
    Result* results_;
    std::string module_image_, tool_image_, before_;
    Volume volume_{};
    // One file object and one 64 KiB buffer serve all phases, so a phase must close its file
    // before the next one opens another.
    FileObject file_{};
    std::vector<uint8_t> chunk_ = std::vector<uint8_t>(64 * 1024);
    double started_ = 0;

    // Must come before begin(), so that the copying is not timed, and again in each phase that
    // passes UINT64_MAX to finish(); otherwise the changes of earlier phases would be counted too.
    bool snapshot() {
        // The card double writes the image in place; a sparse copy keeps the state before.
        return run("cp --sparse=always " + quote(module_image_) + " " + quote(before_));
    }

    // Clears the counters and starts the clock together, because finish() subtracts the card's
    // time from the phase's time. Preparation of input belongs before this call.
    void begin() {
        image_card_clear_counters();
        started_ = now_s();
    }

    // Records the module's part of a phase, then runs and times the tool's part.
    bool finish(PhaseIndex phase, bool ok, uint64_t minimum, const std::string& tool_command) {
        // Taken first, so that neither the image comparison nor the tool's run below counts as
        // module time.
        const double module_s = now_s() - started_;
        Result& r = results_[phase];
        r.ran = true;
        r.module_s = std::min(r.module_s, module_s);
        r.own_s = std::min(r.own_s, module_s - image_card_counters().card_seconds);
        r.moved = image_card_counters().sectors_read + image_card_counters().sectors_written;
        // UINT64_MAX asks for the minimum to be counted by comparing the image with the last
        // snapshot. This works while the card double is still open, since its writes and this
        // reading share the page cache.
        r.minimum = minimum == UINT64_MAX ? changed_sectors(before_, module_image_) : minimum;
        const double tool_s = timed(tool_command);
        r.tool_s = std::min(r.tool_s, tool_s);
        // A negative tool time means that the command failed, which fails the phase even if the
        // module did its part.
        r.ok = r.ok && ok && tool_s >= 0;
        return r.ok;
    }

    std::string big() const { return dir_ + "/big.bin"; }

    bool copy_in() {
        // Seed 1 belongs to the large file; the small ones use i + 2, so no small file shares its
        // seed.
        if (!write_file(big(), bytes_of(size_t{settings_.mib} << 20, 1)) || !snapshot()) {
            return false;
        }
        begin();
        std::FILE* in = std::fopen(big().c_str(), "rb");
        bool ok =
            in != nullptr && file_open(&file_, "BIG.BIN", MODE_WRITE | MODE_CREATE_NEW) == FR_OK;
        while (ok) {
            const size_t got = std::fread(chunk_.data(), 1, chunk_.size(), in);
            if (got == 0) {
                break;
            }
            uint32_t written = 0;
            // Success needs the full count as well as FR_OK, so a write that stored less than it
            // was given ends the loop as a failure.
            ok = file_write(&file_, chunk_.data(), static_cast<uint32_t>(got), &written) == FR_OK &&
                 written == got;
        }
        // Closing is part of the timed work, so whatever the module still writes at that point
        // counts in the time and the sectors.
        ok = ok && file_close(&file_) == FR_OK;
        if (in != nullptr) {
            std::fclose(in);
        }
        return finish(COPY_IN, ok, UINT64_MAX,
                      "mcopy -i " + quote(tool_image_) + " " + quote(big()) + " ::/BIG.BIN");
    }

    bool copy_out() {
        const std::string ours = dir_ + "/out-module.bin";
        const std::string theirs = dir_ + "/out-mtools.bin";
        // Outputs of an earlier repetition are removed, or a stale copy could pass the comparison
        // at the end.
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
        begin();
        std::FILE* out = std::fopen(ours.c_str(), "wb");
        bool ok = out != nullptr && file_open(&file_, "BIG.BIN", MODE_READ) == FR_OK;
        const uint32_t size = ok ? file_.file_size : 0;
        while (ok) {
            uint32_t got = 0;
            ok = file_read(&file_, chunk_.data(), static_cast<uint32_t>(chunk_.size()), &got) ==
                 FR_OK;
            // Zero bytes means end of file or a failed read; ok keeps the result of file_read, so
            // a failed read still fails the phase.
            if (got == 0) {
                break;
            }
            ok = ok && std::fwrite(chunk_.data(), 1, got, out) == got;
        }
        ok = ok && file_close(&file_) == FR_OK;
        if (out != nullptr) {
            // fclose stands first so that it runs even after a failure; it may write buffered
            // data, and an error there fails the phase.
            ok = std::fclose(out) == 0 && ok;
        }
        // Nothing changes; the data must be read once.
        ok = finish(COPY_OUT, ok, (uint64_t{size} + 511) / 512,
                    "mcopy -n -i " + quote(tool_image_) + " ::/BIG.BIN " + quote(theirs));
        // The tool's output exists only after finish() has run mcopy, so both copies are compared
        // here, outside either timing.
        if (!same_files(ours, big()) || !same_files(theirs, big())) {
            std::fprintf(stderr, "module_throughput: a copied-out file differs\n");
            results_[COPY_OUT].ok = false;
        }
        return results_[COPY_OUT].ok;
    }

    // F0.TXT to F509.TXT at the largest count: plain 8.3 names that match the F*.TXT of the remove
    // phase, which BIG.BIN does not.
    static std::string small_name(uint32_t i) {
        char name[16];
        std::snprintf(name, sizeof(name), "F%u.TXT", static_cast<unsigned>(i));
        return name;
    }

    bool create_files() {
        const std::string small = dir_ + "/small";
        if (!run("rm -rf " + quote(small) + " && mkdir " + quote(small))) {
            return false;
        }
        // The module writes from memory, prepared before the clock starts, while mcopy reads the
        // same bytes from files. One mcopy command takes all the paths, so the tool pays for a
        // single process start.
        std::vector<std::vector<uint8_t>> contents;
        std::string tool_command = "MTOOLS_NO_VFAT=1 mcopy -i " + quote(tool_image_);
        for (uint32_t i = 0; i < settings_.files; ++i) {
            // Sizes run from 1 to 3000 bytes, so no file is empty and each fits one cluster: file
            // 0 has 1 byte, file 428 has 2997, and file 429 wraps round to 4.
            contents.push_back(bytes_of(i * 7 % 3000 + 1, i + 2));
            const std::string path = small + "/" + small_name(i);
            if (!write_file(path, contents.back())) {
                return false;
            }
            tool_command += ' ';
            tool_command += quote(path);
        }
        tool_command += " ::/";
        if (!snapshot()) {
            return false;
        }
        begin();
        bool ok = true;
        for (uint32_t i = 0; i < settings_.files && ok; ++i) {
            const std::string name = small_name(i);
            uint32_t written = 0;
            ok = file_open(&file_, name.c_str(), MODE_WRITE | MODE_CREATE_NEW) == FR_OK &&
                 file_write(&file_, contents[i].data(), static_cast<uint32_t>(contents[i].size()),
                            &written) == FR_OK &&
                 written == contents[i].size() && file_close(&file_) == FR_OK;
        }
        return finish(CREATE, ok, UINT64_MAX, tool_command);
    }

    bool list_files() {
        begin();
        DirObject dir{};
        uint32_t items = 0;
        bool ok = dir_open(&dir, "") == FR_OK;
        while (ok) {
            FileInfo info{};
            ok = dir_read(&dir, &info) == FR_OK;
            // An empty name with FR_OK marks the end of the directory, so ok stays true on a
            // normal finish.
            if (!ok || info.name[0] == 0) {
                break;
            }
            ++items;
        }
        // The one extra item is BIG.BIN from the copy-in phase. A sector holds 16 entries of 32
        // bytes, so the default 501 items and the label need (501 + 1 + 15) / 16 = 32 sectors.
        ok = ok && items == settings_.files + 1;
        // Every directory sector that holds an item (with the label) is read once.
        return finish(LIST, ok, (uint64_t{items} + 1 + 15) / 16,
                      "mdir -i " + quote(tool_image_) + " ::/ >/dev/null");
    }

    bool remove_files() {
        if (!snapshot()) {
            return false;
        }
        begin();
        bool ok = true;
        for (uint32_t i = 0; i < settings_.files && ok; ++i) {
            ok = fs_unlink(small_name(i).c_str()) == FR_OK;
        }
        // The pattern is quoted so that the shell leaves it alone and mdel matches it inside the
        // image. BIG.BIN stays on both volumes.
        return finish(REMOVE, ok, UINT64_MAX, "mdel -i " + quote(tool_image_) + " '::/F*.TXT'");
    }
};

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    int status = 0;
    // The limit of 510 small files leaves room for BIG.BIN and the volume label in a FAT16 root of
    // 512 entries, which cannot grow.
    if (!bench_parse_options("module_throughput", argc, argv,
                             {bench_count("--mib", &settings.mib, 1, 1024),
                              bench_count("--files", &settings.files, 1, 510),
                              bench_count("--repeat", &settings.repeat, 1, 100),
                              bench_text("--keep", &settings.keep)},
                             print_help, &status)) {
        return status;
    }
    // Checked before any directory is made, so a missing tool leaves nothing behind.
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mdir", "mdel", "cmp", "cp"}) {
        if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
            std::fprintf(stderr, "module_throughput: %s is not installed\n", tool);
            return 1;
        }
    }
    // Set in this process so that the mtools commands started later inherit it; it turns off their
    // sanity checks of the image's boot sector.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::string dir = settings.keep;
    if (dir.empty()) {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/module-throughput-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("module_throughput: mkdtemp");
            return 1;
        }
        dir = pattern;
    } else if (!run("mkdir -p " + quote(dir))) {
        return 1;
    }
    bool ok = true;
    for (int fat_bits : {16, 32}) {
        for (bool mapped : {false, true}) {
            // Fresh for each pairing of FAT type and card mode, so best times are never merged
            // across different set-ups.
            Result results[PHASE_COUNT];
            Bench bench(settings, dir, fat_bits, mapped, results);
            // ok is shared by all four set-ups: after a failure the later ones run nothing and
            // their tables show "not run".
            for (uint32_t r = 0; r < settings.repeat && ok; ++r) {
                ok = bench.run_once();
            }
            std::printf("FAT%d, %u KiB, 4 KiB clusters, card double %s, best of %u (s):\n",
                        fat_bits, bench.size_kib(),
                        mapped ? "on the mapped image" : "with a system call per transfer",
                        settings.repeat);
            std::printf("  phase        module   outside    inside  tool       time speed-up"
                        "    sectors   minimum   ratio\n");
            for (int phase = 0; phase < PHASE_COUNT; ++phase) {
                print_result(PHASES[phase], results[phase]);
                ok = ok && results[phase].ok;
            }
        }
    }
    // Only the temporary directory is deleted, after a failed run too; use --keep to look at the
    // images afterwards.
    if (settings.keep.empty()) {
        std::system(("rm -rf " + quote(dir)).c_str());
    }
    return ok ? 0 : 1;
}
