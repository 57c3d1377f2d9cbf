// The disk commands and the register report, run by tavrek against tavrek-sim's card.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/transcript.h"
#include "tests/system/monitor_program.h"

namespace {

// Feeds scripted commands to the monitor on a simulated card and compares what it prints, and in
// places the bytes left in the card image. Each test gets its own scratch directory from the
// fixture, builds an input script, and calls run, which returns only after the program has ended,
// so the image can be read straight afterwards. The report tests build card registers bit by bit,
// pass them to the simulator as hex, and put the same bytes through dump for the expected text.
// Expected strings contain the prompts: a > directly after another > means the command between
// them printed nothing.
const std::string BANNER = "Ombrel module test monitor for Win32\n";
constexpr size_t SECTOR = 512;
// Has to agree with the --size 4M that run passes: 8192 * 512 = 4194304 bytes. The first report
// test expects this number as the drive size.
constexpr size_t IMAGE_SECTORS = 8192; // 4 MiB

// A card register image whose fields are set as the card standards number them: [high:low],
// bit 0 being the lowest bit of the last byte sent.
struct Register {
    // In the order sent: index 0 is the first byte and holds the highest bit numbers. The length,
    // 16 or 64 here, decides which byte a bit number falls in, so it must not change after the
    // first set.
    std::vector<uint8_t> bytes;

    // Starts from zero, so a test sets just the fields it cares about and the rest report as 0 or
    // No.
    explicit Register(size_t size) : bytes(size, 0) {}

    // Writes value into bits high to low inclusive, one bit at a time, so fields may cross byte
    // borders. In a 16-byte register, set(95, 84, 0x5B5) puts 0x5B in byte 4 and 5 in the upper
    // half of byte 5. Bits of value above the field's width are dropped. high must be below 8
    // times the register's size, or the byte index wraps.
    Register& set(uint32_t high, uint32_t low, uint64_t value) {
        for (uint32_t bit = low; bit <= high; ++bit) {
            // Bit numbers grow towards the front while indexes grow towards the back: bit 112 of a
            // 16-byte register is in byte 16 - 1 - 14 = 1.
            uint8_t& byte = bytes[bytes.size() - 1 - bit / 8];
            uint8_t mask = uint8_t(1u << (bit % 8));
            // Clears as well as sets, so a later call can overwrite a field that an earlier one
            // filled.
            byte = ((value >> (bit - low)) & 1) ? byte | mask : byte & uint8_t(~mask);
        }
        // Returning the register lets calls be chained, one per field.
        return *this;
    }

    // Indexes from the first byte sent, the opposite direction to set; suited to registers made of
    // whole bytes, such as the CID.
    Register& byte(size_t index, uint8_t value) {
        bytes[index] = value;
        return *this;
    }

    // Two upper-case digits per byte, first byte sent first, as the simulator's register options
    // are given it.
    std::string hex() const {
        std::string text;
        char pair[3];
        for (uint8_t b : bytes) {
            std::snprintf(pair, sizeof pair, "%02X", b);
            text += pair;
        }
        return text;
    }
};

// One dump line as the monitor prints it.
std::string dump_line(const uint8_t* bytes, size_t count, uint32_t address) {
    // Room for a full row: 9 characters of address, 16 * 3 of hex and the final NUL make 58. The
    // character column is appended to the string instead, so it needs no room here.
    char text[96];
    // The space here and the one leading each byte make the two spaces between address and data
    // that the tests also search for.
    int n = std::snprintf(text, sizeof text, "%08X ", address);
    for (size_t i = 0; i < count; ++i) {
        n += std::snprintf(text + n, sizeof text - size_t(n), " %02X", bytes[i]);
    }
    std::string line = std::string(text) + " ";
    // Printable ASCII, 32 to 126, stands for itself and the rest become dots. A short row is not
    // padded: the 4-byte OCR has its characters one space after its fourth byte.
    for (size_t i = 0; i < count; ++i) {
        line += bytes[i] >= 32 && bytes[i] <= 126 ? char(bytes[i]) : '.';
    }
    return line + "\n";
}

// Splits the bytes into rows of 16, the last one shorter when count is no multiple of 16. address
// is the number printed for the first byte, so part of a buffer can be shown at its own offset, as
// with 3584 for the eighth sector.
std::string dump(const uint8_t* bytes, size_t count, uint32_t address) {
    std::string text;
    for (size_t offset = 0; offset < count; offset += 16) {
        text += dump_line(bytes + offset, std::min<size_t>(16, count - offset),
                          address + uint32_t(offset));
    }
    return text;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping occurrences would be counted
    // separately.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The lines between `first` (exclusive) and the next empty line.
size_t lines_after(const std::string& text, const std::string& first) {
    // The callers pass a whole line with its newline, so counting begins at the start of the line
    // after it. A missing line gives 0, which fails the comparison with the expected count.
    size_t start = text.find(first);
    if (start == std::string::npos) {
        return 0;
    }
    start += first.size();
    size_t end = text.find("\n\n", start);
    // The + 1 takes in the first newline of the closing pair, so the last line before the gap is
    // counted and the empty line is not.
    return count_of(text.substr(start, end + 1 - start), "\n");
}

// Owns the scratch directory of one test and the path of the card image in it. Every test has a
// new directory, so no card contents carry over from another test.
class DiskCommands : public ::testing::Test {
  protected:
    std::filesystem::path directory;
    std::filesystem::path image;

    void SetUp() override {
#ifndef TAVREK_SIM_BIN
        GTEST_SKIP() << "tavrek-sim is not built";
#endif
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/tavrek-disk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Set only once the directory exists; until then the path is empty, which is what TearDown
        // goes by.
        directory = pattern;
        image = directory / "card.img";
    }

    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there is no directory to
        // remove.
        if (!directory.empty()) {
            std::filesystem::remove_all(directory);
        }
    }

    // Runs the monitor on a card of `type` with `options` for tavrek-sim.
    Transcript run(const std::string& type, const std::string& input,
                   const std::vector<std::string>& options = {}) {
#ifdef TAVREK_SIM_BIN
        // Arguments before the -- are for the simulator and what follows is the monitor it starts,
        // so the options have to be inserted before the -- is added.
        std::vector<std::string> args{"--image", image.string(), "--size", "4M", "--type", type};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--", monitor_program()});
        return run_transcript(TAVREK_SIM_BIN, args, input);
#else
        (void)type, (void)input, (void)options;
        return {};
#endif
    }

    // Reads count bytes of the image from a byte offset, not a sector number. The vector starts as
    // zeros, so bytes the file does not supply stay zero.
    std::vector<uint8_t> image_bytes(size_t offset, size_t count) {
        std::vector<uint8_t> bytes(count);
        std::ifstream file(image, std::ios::binary);
        file.seekg(std::streamoff(offset));
        file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
        return bytes;
    }
};

// What the report should say for one card type: the simulator's --type value, the numbers in the
// report's head, the first decoded CSD line, how many lines follow that one up to the empty line,
// and whether an SD status section appears.
struct Family {
    const char* type;
    unsigned card_type;
    unsigned erase_block;
    const char* structure_line;
    size_t csd_lines;
    bool sd_status;
};

// The version 2 layout has 22 lines after the first instead of 27, because it lacks the four VDD
// current lines and C_SIZE_MULT.
const Family families[] = {
    {"mmc", 1, 32, "CSD_STRUCTURE = 2\n", 27, false},
    {"sdv1", 2, 128, "CSD_STRUCTURE = 0 (Ver 1.0)\n", 27, true},
    {"sdsc", 2, 128, "CSD_STRUCTURE = 0 (Ver 1.0)\n", 27, true},
    {"sdhc", 6, 1024, "CSD_STRUCTURE = 1 (Ver 2.0)\n", 22, true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Family.
// Failure messages then name the card type instead of dumping the struct's bytes.
void PrintTo(const Family& family, std::ostream* out) {
    *out << family.type;
}

// Runs its tests once for each row of families.
class EachFamily : public DiskCommands, public ::testing::WithParamInterface<Family> {};

// Checks the report's head exactly but the register sections only by line and heading counts,
// since their contents are the simulator's defaults here. The tests with given registers compare
// the full text.
TEST_P(EachFamily, InitialiseReportAndPage) {
    const Family& f = GetParam();
    Transcript t = run(f.type, "ds\ndi\nds\ndd\ndd\ndd 100\ndd\n");
    ASSERT_EQ(t.status, 0) << t.output;
    char first_part[200];
    std::snprintf(first_part, sizeof first_part,
                  "Drive size: %zu sectors\nSector size: 512\nErase block size: %u sectors\n"
                  "MMC/SDC type: %u\n[CSD]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n",
                  IMAGE_SECTORS, f.erase_block, f.card_type);
    // ds before di prints nothing at all: the next prompt follows at once.
    std::string start = BANNER + ">>rc=0\n>" + first_part;
    ASSERT_EQ(t.output.substr(0, start.size()), start) << t.output;
    EXPECT_EQ(lines_after(t.output, f.structure_line), f.csd_lines) << t.output;
    EXPECT_EQ(count_of(t.output, "\n[CID]     +0"), 1u);
    EXPECT_EQ(count_of(t.output, "\n[OCR]     +0 +1 +2 +3\n"), 1u);
    EXPECT_EQ(count_of(t.output, "\n[SD Stat] +0"), f.sd_status ? 1u : 0u);
    // dd pages on from the last sector shown.
    size_t at = 0;
    // Each search starts at the previous hit, so the four headings must come in this order: dd 100
    // moves the position and the plain dd after it shows 101.
    for (const char* sector : {"Sector:0\n", "Sector:1\n", "Sector:100\n", "Sector:101\n"}) {
        at = t.output.find(std::string(">") + sector, at);
        ASSERT_NE(at, std::string::npos) << sector << t.output;
    }
    // at still points to the prompt before the last heading, and >Sector:101 with its newline is
    // 12 characters, so this is where the dump begins.
    EXPECT_EQ(t.output.substr(at + 12, 10), "00000000  ");
    EXPECT_TRUE(t.output.ends_with("000001F0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                   "................\n>\n"));
}

TEST_P(EachFamily, EightSectorsRoundTripThroughTheWorkBuffer) {
    const Family& f = GetParam();
    // A buffer whose sectors differ, with 0xFF bytes that the link must escape.
    std::vector<uint8_t> expected(8 * SECTOR, 0x11);
    std::string input = "di\nbf 0x11\n";
    // Marks the first and last byte of every sector, so a swapped, repeated or shifted sector
    // shows. For k = 1 the commands are be 512 161 and be 1023 177; the very last byte, at 4095,
    // is 255.
    for (unsigned k = 0; k < 8; ++k) {
        expected[k * SECTOR] = uint8_t(0xA0 + k);
        expected[k * SECTOR + 511] = k == 7 ? 0xFF : uint8_t(0xB0 + k);
        input += "be " + std::to_string(k * SECTOR) + " " + std::to_string(0xA0 + k) + "\n";
        input += "be " + std::to_string(k * SECTOR + 511) + " " +
                 std::to_string(expected[k * SECTOR + 511]) + "\n";
    }
    // The buffer is cleared between writing and reading back, so the marks can reappear only if br
    // fetched them from the card. The two dumps show the first sector and, at 7 * 512 = 3584, the
    // eighth.
    input += "bw 20 8\nbf 0\nbr 20 8\nbd 0\nbd 3584\n";
    Transcript t = run(f.type, input);
    ASSERT_EQ(t.status, 0);
    // bw and br each print their rc without a newline: the prompt follows on the same line.
    std::string transfers = "\nrc=0>>\nrc=0>";
    // The doubled prompt in this text is the silent bf 0 between the two transfers.
    size_t at = t.output.find(transfers);
    ASSERT_NE(at, std::string::npos) << t.output;
    EXPECT_EQ(t.output.substr(at + transfers.size()), dump(expected.data(), 512, 0) + ">" +
                                                          dump(expected.data() + 3584, 512, 3584) +
                                                          ">\n");
    // On the card the sectors sit at 20 to 27, and their neighbours are untouched.
    EXPECT_EQ(image_bytes(20 * SECTOR, expected.size()), expected);
    EXPECT_EQ(image_bytes(19 * SECTOR, SECTOR), std::vector<uint8_t>(SECTOR, 0));
    EXPECT_EQ(image_bytes(28 * SECTOR, SECTOR), std::vector<uint8_t>(SECTOR, 0));
}

// The card type becomes the test name's suffix, so types must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cards, EachFamily, ::testing::ValuesIn(families),
                         [](const auto& info) { return std::string(info.param.type); });

// Nine sectors, -1 and 0 are refused with rc=4, while the eight of the round trip are accepted.
// The last br leaves its count out and succeeds. The buffer is filled with 0x77 first, so a write
// that got through would show in the image.
TEST_F(DiskCommands, CountsOutsideTheWorkBufferTouchNothing) {
    Transcript t = run("sdhc", "di\nbf 0x77\nbw 0 9\nbw 0 -1\nbw 0 0\nbr 0 9\nbr 0 0\nbr 0\n");
    EXPECT_EQ(t.output, BANNER + ">rc=0\n>>\nrc=4>\nrc=4>\nrc=4>\nrc=4>\nrc=4>\nrc=0>\n");
    EXPECT_EQ(image_bytes(0, 9 * SECTOR), std::vector<uint8_t>(9 * SECTOR, 0));
}

// After the refused dd 5, the plain dd shows sector 0: a failed dd does not move the position.
TEST_F(DiskCommands, CardCommandsBeforeInitialisationAreNotReady) {
    Transcript t = run("sdsc", "dd 5\nbr 0\nbw 0\ndi\ndd\n");
    std::string expected = BANNER + ">rc=3\n>\nrc=3>\nrc=3>rc=0\n>Sector:0\n";
    EXPECT_EQ(t.output.substr(0, expected.size()), expected);
}

TEST_F(DiskCommands, FaultsPrintTheirRcAndTheMonitorGoesOn) {
    struct Case {
        const char* type;
        const char* fault;
        const char* input;
        const char* expected;
    };
    // The number after the fault's colon is the sector it strikes. A transfer fails if its range
    // includes that sector: br 3 4 covers 3 to 6 and meets 5, bw 5 3 covers 5 to 7 and meets 7,
    // whereas bw 8 8 starts beyond it. Without a count one sector is moved, so bw 6 succeeds
    // beside a refused 7.
    const Case cases[] = {
        // A failed dd keeps next_dump_sector, so the next plain dd tries the same sector.
        {"sdhc", "read-error:5", "di\ndd 4\ndd\ndd\ndd 6\nbr 3 4\nbr 6\n",
         "rc=0\n>Sector:4\n@>rc=1\n>rc=1\n>Sector:6\n@>\nrc=1>\nrc=0>\n"},
        {"sdsc", "no-token:5", "di\ndd 5\nbr 4 2\ndd 6\n", "rc=0\n>rc=1\n>\nrc=1>Sector:6\n@>\n"},
        {"sdhc", "write-refuse:7", "di\nbw 7\nbw 6\nbw 5 3\nbw 8 8\n",
         "rc=0\n>\nrc=1>\nrc=0>\nrc=1>\nrc=0>\n"},
        {"mmc", "write-refuse:7", "di\nbw 7\nbw 5 3\nbw 8 2\n", "rc=0\n>\nrc=1>\nrc=1>\nrc=0>\n"},
    };
    for (const Case& c : cases) {
        Transcript t = run(c.type, c.input, {"--fault", c.fault});
        // Each sector dump ("@") is 32 lines; drop them to compare the rest.
        std::string output = t.output;
        // Cuts from the first row's address to the end of the row at 1F0, the last of 512 bytes.
        // The newline goes too, which is why the expected texts have the next prompt right after
        // the @. The replacement contains no address, so the search comes to an end.
        for (size_t at = output.find("00000000  "); at != std::string::npos;
             at = output.find("00000000  ")) {
            size_t end = output.find("000001F0  ", at);
            end = output.find('\n', end);
            output.replace(at, end + 1 - at, "@");
        }
        EXPECT_EQ(output, BANNER + ">" + c.expected) << c.fault << " on " << c.type;
        EXPECT_EQ(t.status, 0);
    }
}

// Register images for the report, with the text the monitor must print for each.
Register golden_csd_v1() {
    // The values avoid plain zeros where possible, so that a field decoded from the wrong bits
    // gives a different line. The drive size comes from C_SIZE, C_SIZE_MULT and READ_BL_LEN: (4095
    // + 1) << (7 + 2) = 2097152 blocks of 2^9 bytes.
    Register csd(16);
    csd.set(127, 126, 0).set(119, 112, 0x26).set(111, 104, 0x01).set(103, 96, 0x5A);
    csd.set(95, 84, 0x5B5).set(83, 80, 9).set(79, 79, 1).set(77, 77, 1);
    csd.set(73, 62, 4095).set(61, 59, 0).set(58, 56, 7).set(55, 53, 6).set(52, 50, 3);
    csd.set(49, 47, 7).set(46, 46, 1).set(45, 39, 127).set(38, 32, 3).set(31, 31, 1);
    csd.set(28, 26, 2).set(25, 22, 9).set(15, 15, 1).set(14, 14, 1).set(12, 12, 1);
    csd.set(11, 10, 2).set(0, 0, 1);
    return csd;
}

// Some fields are printed as meanings and not as stored: SECTOR_SIZE 127 and WP_GRP_SIZE 3 count
// from one, giving 128 and 4, and R2W_FACTOR 2 is a power of two, giving 4. CCC 0x5B5 loses its
// leading zero in binary.
const char* golden_csd_v1_fields = "CSD_STRUCTURE = 0 (Ver 1.0)\n"
                                   "TACC = 0x26 (1.5ms)\n"
                                   "NSAC = 100clock\n"
                                   "TRAN_SPEED = 0x5A (50Mbps)\n"
                                   "CCC = 0b10110110101\n"
                                   "READ_BL_LEN = 512\n"
                                   "READ_BL_PARTIAL = Yes\n"
                                   "WRITE_BLK_MISALIGN = No\n"
                                   "READ_BLK_MISALIGN = Yes\n"
                                   "DSR_IMP = No\n"
                                   "C_SIZE = 4095\n"
                                   "VDD_R_CURR_MIN = 0 (0.5mA)\n"
                                   "VDD_R_CURR_MAX = 7 (200mA)\n"
                                   "VDD_W_CURR_MIN = 6 (60mA)\n"
                                   "VDD_W_CURR_MAX = 3 (25mA)\n"
                                   "C_SIZE_MULT = 7 (512)\n"
                                   "ERASE_BLK_EN = Yes\n"
                                   "SECTOR_SIZE = 128block\n"
                                   "WP_GRP_SIZE = 4sector\n"
                                   "WP_GRP_ENABLE = Yes\n"
                                   "R2W_FACTOR = 4\n"
                                   "WRITE_BL_LEN = 512\n"
                                   "WP_BL_PARTIAL = No\n"
                                   "FILE_FORMAT_GRP = 1\n"
                                   "COPY = 1\n"
                                   "PERM_WRITE_PROTECT = 0\n"
                                   "TEMP_WRITE_PROTECT = 1\n"
                                   "FILE_FORMAT = 2\n"
                                   "\n";

Register golden_cid() {
    Register cid(16);
    const uint8_t bytes[16] = {0x03, 'S',  'D',  'S',  'U',  0x00, 'G',  'B',
                               0x80, 0x12, 0x34, 0x56, 0x78, 0x00, 0x7A, 0x01};
    for (size_t i = 0; i < 16; ++i) {
        cid.byte(i, bytes[i]);
    }
    return cid;
}

// The date is the last 12 bits before the final byte: 0x07A is year 2000 + 7 and month 10.
const char* golden_cid_fields = "MID = 0x03\n"
                                "OID = \"SD\"\n"
                                "PNM = \"SU\"\n" // the NUL in PNM ends the name
                                "PRV = 0x80\n"
                                "PSN = 0x12345678\n"
                                "MDT = 0x07A (2007-10)\n"
                                "\n";

Register golden_sd_status() {
    Register status(64);
    // A speed class code of 2 reads as class 4, and an AU_SIZE code of 4 as 8 << 4 = 128KB. An
    // erase size of 0 gives Not Supported, and so does a timeout of 0.
    status.set(511, 510, 0).set(509, 509, 1).set(495, 480, 0x0001).set(479, 448, 0x00100000);
    status.set(447, 440, 2).set(439, 432, 254).set(431, 428, 4).set(423, 408, 0);
    status.set(407, 402, 0).set(401, 400, 2);
    return status;
}

const char* golden_sd_status_fields = "DATA_BUS_WIDTH = 1\n"
                                      "SECURED_MODE = Yes\n"
                                      "SD_CARD_TYPE = 0x0001\n"
                                      "SIZE_OF_PROTECTED_AREA = 1048576\n"
                                      "SPEED_CLASS = 4\n"
                                      "PERFORMANCE_MOVE = 254MB/s\n"
                                      "AU_SIZE = 128KB\n"
                                      "ERASE_SIZE = Not Supported\n"
                                      "ERASE_TIMEOUT = Not Supported\n"
                                      "ERASE_OFFSET = 2sec\n"
                                      "\n";

// Compares the entire output, so order, headings and empty lines count too. The erase block of 128
// sectors matches SECTOR_SIZE in the CSD, not the status register's 128KB, which would be 256
// sectors.
TEST_F(DiskCommands, WholeReportOfAVersion1Card) {
    Register csd = golden_csd_v1();
    Register cid = golden_cid();
    Register status = golden_sd_status();
    Transcript t = run(
        "sdsc", "di\nds\n",
        {"--csd", csd.hex(), "--cid", cid.hex(), "--ocr", "80FF8000", "--sd-status", status.hex()});
    const uint8_t ocr[4] = {0x80, 0xFF, 0x80, 0x00};
    std::string expected =
        BANNER + ">rc=0\n>" + "Drive size: 2097152 sectors\n" + "Sector size: 512\n" +
        "Erase block size: 128 sectors\n" + "MMC/SDC type: 2\n" +
        "[CSD]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n" +
        dump(csd.bytes.data(), 16, 0) + golden_csd_v1_fields +
        "[CID]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n" +
        dump(cid.bytes.data(), 16, 0) + golden_cid_fields + "[OCR]     +0 +1 +2 +3\n" +
        dump(ocr, 4, 0) + "\n" + "[SD Stat] +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n" +
        dump(status.bytes.data(), 64, 0) + golden_sd_status_fields + ">\n";
    EXPECT_EQ(t.output, expected);
}

TEST_F(DiskCommands, WholeCsdOfAVersion2Card) {
    Register csd(16);
    csd.set(127, 126, 1).set(119, 112, 0x0E).set(111, 104, 0x05).set(103, 96, 0x32);
    csd.set(95, 84, 0x5B5).set(83, 80, 9).set(46, 46, 1).set(45, 39, 0x7F);
    csd.set(28, 26, 2).set(25, 22, 9).set(0, 0, 1);
    // Bytes 8 and 9 hold bits 63 to 48, the lower 16 bits of C_SIZE: 0x3B37 = 15159. The size is
    // (15159 + 1) * 1024 = 15523840 sectors.
    csd.byte(8, 0x3B).byte(9, 0x37); // C_SIZE 15159
    Register status(64);
    // AU_SIZE 9 accounts for both the 4096KB line (8 << 9) and the erase block of 8192 sectors. A
    // move performance of 255 prints as Infinite, while 254 in the other test is still a number.
    status.set(431, 428, 9).set(439, 432, 255).set(423, 408, 16).set(407, 402, 5);
    Transcript t = run("sdhc", "di\nds\n", {"--csd", csd.hex(), "--sd-status", status.hex()});
    std::string expected = BANNER + ">rc=0\n>" + "Drive size: 15523840 sectors\n" +
                           "Sector size: 512\n" + "Erase block size: 8192 sectors\n" +
                           "MMC/SDC type: 6\n" +
                           "[CSD]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n" +
                           dump(csd.bytes.data(), 16, 0) +
                           "CSD_STRUCTURE = 1 (Ver 2.0)\n"
                           "TACC = 0xE (1ms)\n"
                           "NSAC = 5clk\n"
                           "TRAN_SPEED = 0x32 (25Mbps)\n"
                           "CCC = 0b10110110101\n"
                           "READ_BL_LEN = 512\n"
                           "READ_BL_PARTIAL = No\n"
                           "WRITE_BLK_MISALIGN = No\n"
                           "READ_BLK_MISALIGN = No\n"
                           "DSR_IMP = No\n"
                           "C_SIZE = 15159\n"
                           "ERASE_BLK_EN = Yes\n"
                           "SECTOR_SIZE = 128blk\n"
                           "WP_GRP_SIZE = 1sect\n"
                           "WP_GRP_ENABLE = No\n"
                           "R2W_FACTOR = 4\n"
                           "WRITE_BL_LEN = 512\n"
                           "WP_BL_PARTIAL = No\n"
                           "FILE_FORMAT_GRP = 0\n"
                           "COPY = 0\n"
                           "PERM_WRITE_PROTECT = 0\n"
                           "TEMP_WRITE_PROTECT = 0\n"
                           "FILE_FORMAT = 0\n"
                           "\n"
                           "[CID]";
    // Stops at the CID heading because no CID was given, so what follows is the simulator's own.
    // The status register is checked from the end of the output instead.
    ASSERT_EQ(t.output.substr(0, expected.size()), expected);
    std::string status_fields = "DATA_BUS_WIDTH = 1\n"
                                "SECURED_MODE = No\n"
                                "SD_CARD_TYPE = 0x0000\n"
                                "SIZE_OF_PROTECTED_AREA = 0\n"
                                "SPEED_CLASS = 0\n"
                                "PERFORMANCE_MOVE = Infinite\n"
                                "AU_SIZE = 4096KB\n"
                                "ERASE_SIZE = 16AU\n"
                                "ERASE_TIMEOUT = 5sec\n"
                                "ERASE_OFFSET = 0sec\n"
                                "\n>\n";
    EXPECT_TRUE(t.output.ends_with(status_fields)) << t.output;
}

TEST_F(DiskCommands, CardAbove32GBReportsItsTrueSize) {
    Register csd(16);
    // C_SIZE 0x1DCFF is 122111 and needs 17 bits, so a reader that took just bytes 8 and 9 would
    // come out too small. The expected size is 122112 * 1024 = 125042688 sectors.
    csd.set(127, 126, 1).set(83, 80, 9).set(69, 48, 0x1DCFF).set(0, 0, 1); // a 64 GB card
    Transcript t = run("sdhc", "di\nds\n", {"--csd", csd.hex()});
    EXPECT_NE(t.output.find(">Drive size: 125042688 sectors\n"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find("\nC_SIZE = 122111\n"), std::string::npos);
}

TEST_F(DiskCommands, ReservedAndEdgeValues) {
    // CSD structure 3 has no layout: only its line, then the CID at once. Its size bits read as
    // a version 1 CSD with READ_BL_LEN 0, whose negative shift gives 0 sectors.
    Register csd(16);
    csd.set(127, 126, 3).set(0, 0, 1);
    Register cid(16);
    // The first OID byte is NUL, so the name is empty although an X follows it; PNM uses all five
    // bytes with no terminator. A zero date prints month 0.
    const uint8_t bytes[16] = {0xFF, 0x00, 'X',  'A',  'B',  'C',  'D',  'E',
                               0x10, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x01};
    for (size_t i = 0; i < 16; ++i) {
        cid.byte(i, bytes[i]);
    }
    Register status(64);
    // Bus width code 2 prints as 4, and the erase fields hold the largest values they have bits
    // for. AU_SIZE 0 prints as 0 with no unit, yet the erase block still reads 16 sectors.
    status.set(511, 510, 2).set(431, 428, 0).set(423, 408, 0xFFFF).set(407, 402, 63);
    status.set(401, 400, 3);
    Transcript t = run("sdhc", "di\nds\n",
                       {"--csd", csd.hex(), "--cid", cid.hex(), "--sd-status", status.hex()});
    std::string expected = BANNER + ">rc=0\n>Drive size: 0 sectors\nSector size: 512\n" +
                           "Erase block size: 16 sectors\nMMC/SDC type: 6\n" +
                           "[CSD]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n" +
                           dump(csd.bytes.data(), 16, 0) + "CSD_STRUCTURE = 3\n" +
                           "[CID]     +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +A +B +C +D +E +F\n" +
                           dump(cid.bytes.data(), 16, 0) +
                           "MID = 0xFF\n"
                           "OID = \"\"\n"
                           "PNM = \"ABCDE\"\n"
                           "PRV = 0x10\n"
                           "PSN = 0xDEADBEEF\n"
                           "MDT = 0x000 (2000-0)\n"
                           "\n";
    ASSERT_EQ(t.output.substr(0, expected.size()), expected);
    std::string status_fields = "DATA_BUS_WIDTH = 4\n"
                                "SECURED_MODE = No\n"
                                "SD_CARD_TYPE = 0x0000\n"
                                "SIZE_OF_PROTECTED_AREA = 0\n"
                                "SPEED_CLASS = 0\n"
                                "PERFORMANCE_MOVE = 0MB/s\n"
                                "AU_SIZE = 0\n"
                                "ERASE_SIZE = 65535AU\n"
                                "ERASE_TIMEOUT = 63sec\n"
                                "ERASE_OFFSET = 3sec\n"
                                "\n>\n";
    EXPECT_TRUE(t.output.ends_with(status_fields)) << t.output;
}

TEST_F(DiskCommands, Structure2UsesLayout1WithoutAVersionAndTextsCutTo7Bits) {
    Register csd(16);
    // TACC 0x80 has nothing set in its low seven bits, so its text is 0 although the raw byte is
    // printed in full.
    csd.set(127, 126, 2).set(119, 112, 0x80).set(103, 96, 0x0C).set(95, 84, 0);
    csd.set(83, 80, 9).set(0, 0, 1);
    Transcript t = run("mmc", "di\nds\n", {"--csd", csd.hex()});
    EXPECT_NE(t.output.find("\nCSD_STRUCTURE = 2\nTACC = 0x80 (0)\nNSAC = 0clock\n"
                            "TRAN_SPEED = 0xC (0)\nCCC = 0b0\n"),
              std::string::npos)
        << t.output;
    // The same 27 lines as for a version 1 CSD, so only the first line differs in form, having no
    // version in brackets.
    EXPECT_EQ(lines_after(t.output, "CSD_STRUCTURE = 2\n"), 27u);
    EXPECT_EQ(t.output.find("[SD Stat]"), std::string::npos);
}

} // namespace
