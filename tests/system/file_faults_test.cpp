// Every fault form of tavrek-sim injected into the file commands: the result line shows the
// failure, the monitor goes on, and nothing outside the command's target is written.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/system/volume_fixture.h"

namespace {

// Runs the file commands against a simulated card with one injected fault each and checks both the
// transcript and the card image. A table pairs each fault with a command script, the exact output
// expected and the files whose data may change. The parameterised test crosses this table with the
// FAT types, snapshots the image once its two files are in place, aims the fault from the volume's
// layout and runs the script. It then compares the image sector by sector with the snapshot. Two
// further tests cover a bridge that never answers and randomly corrupted replies.
const std::vector<uint8_t> SOURCE = pattern(10000, 11);
// The bystander file: no script may change it. Commands that would alter it appear only in the
// root read-error case, where each of them must fail.
const std::vector<uint8_t> KEEP = pattern(3000, 12);

// Where the faults aim, on the volume of the test.
struct Places {
    // The source read-error case aims one sector further, so fd 1024 still dumps the first 512
    // bytes before it reports the error.
    uint32_t source_data; // first data sector of SRC.BIN
    uint32_t root;        // first root directory sector
    uint32_t fat;         // first FAT sector
    uint32_t free_data;   // first sector of the first free cluster (where a new file goes)
};

// Rows of fault_cases fill this by position, so the order of the fields matters. A row that sets
// one_fat_type must also give expected_single, if only as an empty string.
struct FaultCase {
    const char* name;
    // A function rather than a string, because sector numbers are known only after the test has
    // made its volume.
    std::function<std::string(const Places&)> fault;
    std::string input;             // after "fi"
    // Must match exactly, prompts included. A command that succeeds silently, such as fw, adds
    // just the ">" of the next prompt.
    std::string expected;          // after the banner and the first ">rc=0 FR_OK\n>"
    std::set<std::string> targets; // root entries (8.3 form) whose data may change
    // On a volume of one-sector clusters, where no transfer spans two sectors, when it differs.
    std::string expected_single = "";
    // The card fails before any volume is read, so the FAT type cannot matter: one type is run.
    bool one_fat_type = false;
};

// Each result string ends with the prompt that follows it, so the results of successive commands
// can simply be joined.
const std::string OK = "rc=0 FR_OK\n>";
const std::string RW = "rc=8 FR_RW_ERROR\n>";
// What fw, fc and fd give when the fo before them failed and left no open file; a fault that
// strikes after a successful fo shows as RW instead.
const std::string INVALID = "rc=12 FR_INVALID_OBJECT\n>";
const std::string NOT_READY = "rc=1 FR_NOT_READY\n>";
// The last commands of most cases: an untouched file still reads, the card still answers.
const std::string TAIL_INPUT = "fo 1 KEEP.BIN\nfd 16\ndi\n";
// The ending ">\n" is the last prompt and the newline printed at the end of input. KEEP and OK
// must stay defined above, since constants in a file are initialised from top to bottom.
const std::string TAIL = OK + dump_text(KEEP.data(), 16, 0) + ">rc=0\n>\n";
const std::string COPY_TEXT = "\nOpening \"SRC.BIN\"\nCreating \"COPY.BIN\"\nCopying...\n";

std::string at(uint32_t sector) {
    return std::to_string(sector);
}

// Builds the table afresh on every call. Tests refer to rows by index, so the order must be the
// same each time. Where an error surfaces is part of the expectation: with FAT writes refused, fw
// still succeeds and both fc report the error, while an unreadable FAT makes fw fail and fc
// succeed.
std::vector<FaultCase> fault_cases() {
    return {
        {"read_error_in_the_source",
         [](const Places& p) { return "read-error:" + at(p.source_data + 1); },
         "fo 1 SRC.BIN\nfd 1024\nfr 4096\nfx SRC.BIN COPY.BIN\n" + TAIL_INPUT,
         OK + dump_text(SOURCE.data(), 512, 0) + RW + RW + COPY_TEXT + "0 bytes copied.\n" + RW +
             TAIL,
         {"COPY    BIN"}},
        {"no_token_for_the_source",
         [](const Places& p) { return "no-token:" + at(p.source_data); },
         "fo 1 SRC.BIN\nfd 16\nfe 5000\nfx SRC.BIN COPY.BIN\n" + TAIL_INPUT,
         OK + RW + RW + COPY_TEXT + "0 bytes copied.\n" + RW + TAIL,
         {"COPY    BIN"}},
        {"read_error_in_the_root",
         [](const Places& p) { return "read-error:" + at(p.root); },
         "fl\nfo 1 KEEP.BIN\nfo 0x0A NEW.BIN\nfk D\nfu KEEP.BIN\nfn KEEP.BIN K.BIN\n"
         "fa 1 1 KEEP.BIN\nfx SRC.BIN COPY.BIN\ndi\n",
         RW + RW + RW + RW + RW + RW + RW + "\nOpening \"SRC.BIN\"" + RW + "rc=0\n>\n",
         {}},
        {"read_error_in_the_fat",
         [](const Places& p) { return "read-error:" + at(p.fat); },
         "fo 0x0A NEW.BIN\nfw 5000 1\nfc\n" + TAIL_INPUT,
         OK + RW + OK + TAIL,
         {"NEW     BIN"}},
        {"refused_root_write",
         [](const Places& p) { return "write-refuse:" + at(p.root); },
         "fo 0x0A NEW.BIN\nfk D\nfx SRC.BIN COPY.BIN\ndi\n",
         RW + RW + "\nOpening \"SRC.BIN\"\nCreating \"COPY.BIN\"" + RW + "rc=0\n>\n",
         {}},
        {"refused_fat_write",
         [](const Places& p) { return "write-refuse:" + at(p.fat); },
         "fo 0x0A NEW.BIN\nfw 5000 1\nfc\nfc\ndi\n",
         OK + ">" + RW + RW + "rc=0\n>\n",
         {"NEW     BIN"}},
        {"refused_data_write",
         [](const Places& p) { return "write-refuse:" + at(p.free_data + 1); },
         "fo 0x0A NEW.BIN\nfw 10000 1\nfc\n" + TAIL_INPUT,
         OK + RW + OK + TAIL,
         {"NEW     BIN"}},
        {"card_busy_too_long",
         [](const Places&) { return std::string("busy-ms:600"); },
         "fo 0x0A NEW.BIN\nfw 5000 1\nfc\n" + TAIL_INPUT,
         RW + INVALID + INVALID + TAIL,
         {"NEW     BIN"}},
        {"card_busy_a_little",
         [](const Places&) { return std::string("busy-ms:20"); },
         "fo 0x0A NEW.BIN\nfw 5000 1\nfc\n" + TAIL_INPUT,
         OK + ">" + OK + TAIL,
         {"NEW     BIN"}},
        {"card_never_ready",
         [](const Places&) { return std::string("init-never"); },
         "fl\nfs\nfo 1 KEEP.BIN\nfk D\nfm 0 4096\nY\ndi\n",
         NOT_READY + NOT_READY + NOT_READY + NOT_READY +
             "\nThe card will be formatted. Are you sure? (Y/n)=" + NOT_READY + "rc=1\n>\n",
         {},
         "",
         true},
        {"single_writes_refused",
         [](const Places&) { return std::string("reject-cmd:24"); },
         "fo 0x0A NEW.BIN\nfw 10000 1\nfc\n" + TAIL_INPUT,
         RW + INVALID + INVALID + TAIL,
         {}},
        {"multiple_writes_refused",
         [](const Places&) { return std::string("reject-cmd:25"); },
         "fo 0x0A NEW.BIN\nfw 10000 1\nfc\n" + TAIL_INPUT,
         OK + RW + OK + TAIL,
         {"NEW     BIN"},
         OK + ">" + OK + TAIL},
        {"multiple_reads_refused",
         [](const Places&) { return std::string("reject-cmd:18"); },
         "fo 1 SRC.BIN\nfr 4096\nfd 16\nfx SRC.BIN COPY.BIN\n" + TAIL_INPUT,
         OK + RW + RW + COPY_TEXT + "0 bytes copied.\n" + RW + TAIL,
         {"COPY    BIN"},
         OK + ">" + dump_text(SOURCE.data() + 4096, 16, 4096) + ">" + COPY_TEXT +
             "10000 bytes copied.>" + TAIL},
        {"power_cut_while_writing",
         [](const Places&) { return std::string("vanish-after-writes:3"); },
         "fo 0x0A NEW.BIN\nfw 10000 1\nfc\nfo 1 KEEP.BIN\nfd 16\ndi\n",
         OK + RW + RW + RW + INVALID + "rc=1\n>\n",
         {"NEW     BIN"}},
        {"card_gone_while_writing",
         [](const Places&) { return std::string("vanish-after-commands:15"); },
         "fo 0x0A NEW.BIN\nfw 10000 1\nfc\nfl\ndi\n",
         OK + RW + RW + RW + "rc=1\n>\n",
         {"NEW     BIN"}},
    };
}

// Every case on each FAT type, but a case of one_fat_type on FAT16 only.
std::vector<std::tuple<FatCase, int>> fault_runs() {
    std::vector<std::tuple<FatCase, int>> runs;
    const std::vector<FaultCase> cases = fault_cases();
    for (const FatCase& volume : fat_cases) {
        for (size_t i = 0; i < cases.size(); ++i) {
            if (!cases[i].one_fat_type || volume.fat_bits == 16) {
                // Only the row's index travels in the parameter; the test and the name generator
                // look the row up again.
                runs.emplace_back(volume, int(i));
            }
        }
    }
    return runs;
}

class FileFaults : public VolumeTest,
                   public ::testing::WithParamInterface<std::tuple<FatCase, int>> {};

TEST_P(FileFaults, ReportedNothingElseWritten) {
    const FatCase& volume = std::get<0>(GetParam());
    // A copy, not a reference: the vector returned by fault_cases is destroyed at the end of this
    // statement.
    const FaultCase c = fault_cases()[size_t(std::get<1>(GetParam()))];
    make_volume(volume.fat_bits, volume.kib, volume.cluster_sectors);
    put("SRC.BIN", SOURCE);
    put("KEEP.BIN", KEEP);
    // Taken after both files are put, so later differences come from the monitor's run alone.
    std::vector<uint8_t> before = image_bytes();
    Places places;
    // Reads only the low 16 bits of the first cluster, which is enough while SRC.BIN starts below
    // cluster 65536.
    uint32_t source_cluster = root_entry(before, "SRC     BIN")[26] |
                              uint32_t(root_entry(before, "SRC     BIN")[27]) << 8;
    // Data clusters are numbered from 2: with 4 sectors per cluster, cluster 5 starts 12 sectors
    // after data_start.
    places.source_data = layout.data_start + (source_cluster - 2) * layout.cluster_size;
    places.root = layout.root_start;
    places.fat = layout.fat_start;
    uint32_t free_cluster = 2;
    // A zero FAT entry marks a free cluster. The volume must have one, since nothing else ends the
    // loop.
    while (fat_entry(before, free_cluster) != 0) {
        ++free_cluster;
    }
    places.free_data = layout.data_start + (free_cluster - 2) * layout.cluster_size;

    Transcript t = run("fi\n" + c.input, {"--fault", c.fault(places)});
    EXPECT_EQ(t.status, 0);
    // With one-sector clusters some faults never bite: when multiple writes are refused, fw 10000
    // fails on larger clusters but succeeds here.
    const std::string& expected =
        layout.cluster_size == 1 && !c.expected_single.empty() ? c.expected_single : c.expected;
    EXPECT_EQ(t.output, BANNER + ">" + OK + expected) << c.fault(places);

    // Changed sectors: FAT, root directory and FSInfo, and clusters that now belong to a
    // target or to nobody.
    std::vector<uint8_t> after = image_bytes();
    std::set<uint32_t> allowed;
    // Covers every copy of the FAT: 2 copies of 32 sectors allow 64 sectors from fat_start.
    for (uint32_t s = layout.fat_start;
         s < layout.fat_start + layout.fat_count * layout.fat_sectors; ++s) {
        allowed.insert(s);
    }
    for (uint32_t s = layout.root_start; s < layout.root_start + layout.root_sectors; ++s) {
        allowed.insert(s);
    }
    if (layout.fat_bits == 32) {
        allowed.insert(layout.volume_start + 1); // FSInfo
    }
    std::set<uint32_t> target_clusters;
    for (const std::string& name : c.targets) {
        // Looked up in the image after the run, because the target files do not exist before it. A
        // target without a full 32-byte entry adds no clusters.
        std::vector<uint8_t> entry = root_entry(after, name);
        if (entry.size() == 32) {
            // The low half of the cluster number is in bytes 26 and 27, the high half in 20 and
            // 21: 03 00 and 01 00 give 0x10003, or 65539.
            uint32_t first = entry[26] | uint32_t(entry[27]) << 8 | uint32_t(entry[20]) << 16 |
                             uint32_t(entry[21]) << 24;
            for (uint32_t cl : chain(after, first)) {
                target_clusters.insert(cl);
            }
        }
    }
    for (uint32_t cl = 2; cl < layout.clusters + 2; ++cl) {
        // Free clusters may change because a failed write can leave data in a cluster that was
        // never linked. A changed cluster that is allocated but belongs to no target fails the
        // test.
        if (target_clusters.count(cl) != 0 || fat_entry(after, cl) == 0) {
            for (uint32_t s = 0; s < layout.cluster_size; ++s) {
                allowed.insert(layout.data_start + (cl - 2) * layout.cluster_size + s);
            }
        }
    }
    for (uint32_t s : changed_sectors(before, after)) {
        EXPECT_EQ(allowed.count(s), 1u) << "sector " << s << " changed";
    }
    // The sector check lets the whole FAT and root directory change, so damage there to either
    // file's entry or chain would show only in these reads.
    EXPECT_EQ(get("SRC.BIN"), SOURCE);
    EXPECT_EQ(get("KEEP.BIN"), KEEP);
}

INSTANTIATE_TEST_SUITE_P(Faults, FileFaults, ::testing::ValuesIn(fault_runs()),
                         [](const auto& info) {
                             // The name joins volume and case, so case names must be unique and
                             // use only letters, digits and underscores.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    fault_cases()[size_t(std::get<1>(info.param))].name;
                         });

// Separate from FileFaults, whose parameter TEST_F cannot supply.
class FileFaultsElse : public VolumeTest {};

TEST_F(FileFaultsElse, SilentBridgeEndsTheMonitorAtStart) {
    make_volume(16, 16384, 4);
    Transcript t = run("fi\nfl\n", {"--fault", "silent-bridge"});
    // No banner and no prompt: the monitor stops before it takes any command.
    EXPECT_EQ(t.output, "SPI bridge initialization failed. (COM1:312500bps)\n");
    EXPECT_EQ(t.status, 1);
}

// Corrupted replies can make any read fail or read wrong, but reading commands never write:
// the monitor answers every command, ends normally, and the card is as it was.
TEST_F(FileFaultsElse, CorruptRepliesNeverHangNorWrite) {
    make_volume(16, 16384, 4);
    put("SRC.BIN", SOURCE);
    make_directory("SUB");
    put("SUB/KEEP.BIN", KEEP);
    std::vector<uint8_t> before = image_bytes();
    // One snapshot serves all seeds, as every run must leave the image unchanged.
    for (const char* seed : {"1", "2", "3"}) {
        Transcript t =
            run("fi\nfl\nfs\nfo 1 SRC.BIN\nfr 10000\nfo 1 SUB/KEEP.BIN\nfd 3000\nfe 100\nfl SUB\n",
                {"--fault", std::string("corrupt-replies:20000:") + seed});
        EXPECT_EQ(t.status, 0) << seed;
        // Corruption may alter any result, so only the ending is fixed: the last prompt and the
        // newline at the end of input.
        EXPECT_TRUE(t.output.ends_with(">\n")) << t.output;
        EXPECT_TRUE(image_bytes() == before) << seed;
    }
}

} // namespace
