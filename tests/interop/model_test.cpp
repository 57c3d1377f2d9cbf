// Seeded random sequences of file and namespace operations run against the module on a volume
// that mkfs.fat made, and against a plain in-memory model of the tree. Every result code is
// predicted by the model; after each sequence the module's tree, the tree mtools reads and the
// model's tree agree, and fsck.fat finds nothing to fix. A failing sequence is cut down to its
// shortest failing prefix, which is printed with its seed.
//
// TAVREK_MODEL_SEQUENCES sets how many sequences run (default 12), TAVREK_MODEL_SEED the first
// seed (default 1), TAVREK_MODEL_LENGTH the operations per sequence (default 60).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "filesystem/ombrel.h"
#include "tests/support/host_tools.h"
#include "tests/support/ram_card.h"
#include "tests/support/tool_fixture.h"

namespace {

// An unset or empty variable gives the fallback. Text without leading digits gives 0, as strtoul
// does, and "5x" gives 5.
uint32_t env_number(const char* name, uint32_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10))
                                           : fallback;
}

// What mkfs.fat is told for one sequence. Cluster size also sets the scale for the write, seek and
// read lengths that next_op draws.
struct Geometry {
    int fat_bits;
    uint32_t size_kib;
    int cluster_sectors;
    int fat_count;
};

// The test picks an entry by seed modulo the table's length, so six consecutive seeds meet each
// one once. Adding or reordering entries changes the volume that an already reported seed runs on.
constexpr Geometry GEOMETRIES[] = {
    {12, 1024, 1, 2},  {12, 2048, 2, 1},  {16, 16384, 1, 2},
    {16, 20480, 4, 1}, {32, 40960, 1, 2}, {32, 81920, 2, 1},
};

// Spellings the sequences draw names from: a few, so that names meet again; mixed case, so that
// the case bits matter.
const char* const FILE_NAMES[] = {"A.TXT", "b.bin", "Cc.D", "LONGNAME.EXT", "x", "data.Txt"};
// random_path draws from these tables with the literal counts 3 and 6, so a change in the number
// of names has to be made there and in next_op as well.
const char* const DIR_NAMES[] = {"D1", "sub", "Tree"};

// Changes ASCII letters only. The model's keys go through it, which makes lookups independent of
// case.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        }
    }
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

// A name as listings show it: body and extension each in lower case when they had lower-case
// letters and no upper-case ones, else in upper case.
std::string shown_name(const std::string& spelling) {
    // Body and extension are judged apart: "data.Txt" becomes "data.TXT", "Cc.D" becomes "CC.D",
    // and "n12.dat" stays as it is, because digits count as neither case.
    const size_t dot = spelling.find('.');
    auto part = [](const std::string& p) {
        const bool has_lower = p != upper(p);
        const bool has_upper = p != lower(p);
        return has_lower && !has_upper ? lower(p) : upper(p);
    };
    if (dot == std::string::npos) {
        return part(spelling);
    }
    return part(spelling.substr(0, dot)) + "." + part(spelling.substr(dot + 1));
}

// Indexed by the numeric value of FsResult, so the order and the 14 entries must follow that
// enumeration. A larger value prints as "?" and does not read past the table.
const char* result_name(FsResult r) {
    static const char* const names[] = {"OK",
                                        "NOT_READY",
                                        "NO_FILE",
                                        "NO_PATH",
                                        "INVALID_NAME",
                                        "INVALID_DRIVE",
                                        "DENIED",
                                        "EXIST",
                                        "RW_ERROR",
                                        "WRITE_PROTECTED",
                                        "NOT_ENABLED",
                                        "NO_FILESYSTEM",
                                        "INVALID_OBJECT",
                                        "MKFS_ABORTED"};
    return r < 14 ? names[r] : "?";
}

// next_op chooses among these, apply dispatches on them, and Op::text needs a case for each, or
// its buffer would be returned unset.
enum class Kind { Open, Write, Seek, Read, Close, Unlink, Mkdir, Rename, Chmod, Remount };

// One drawn operation, complete enough to print. The bytes of a write are not kept: apply_write
// draws them from the generator, so a sequence is repeated by running its seed again and not by
// replaying a list of these.
struct Op {
    Kind kind;
    std::string path;   // spelling as given to the module
    std::string target; // rename
    uint8_t mode = 0;   // open mode, chmod value
    uint8_t mask = 0;   // chmod
    // Byte count for a write or read, absolute position for a seek.
    uint32_t number = 0;
    std::string text() const {
        char buffer[160];
        switch (kind) {
        case Kind::Open:
            std::snprintf(buffer, sizeof(buffer), "open %s mode 0x%02X", path.c_str(), mode);
            break;
        case Kind::Write:
            std::snprintf(buffer, sizeof(buffer), "write %u", number);
            break;
        case Kind::Seek:
            std::snprintf(buffer, sizeof(buffer), "seek %u", number);
            break;
        case Kind::Read:
            std::snprintf(buffer, sizeof(buffer), "read %u", number);
            break;
        case Kind::Close:
            std::snprintf(buffer, sizeof(buffer), "close");
            break;
        case Kind::Remount:
            std::snprintf(buffer, sizeof(buffer), "close, card swapped, mounted afresh");
            break;
        case Kind::Unlink:
            std::snprintf(buffer, sizeof(buffer), "unlink %s", path.c_str());
            break;
        case Kind::Mkdir:
            std::snprintf(buffer, sizeof(buffer), "mkdir %s", path.c_str());
            break;
        case Kind::Rename:
            std::snprintf(buffer, sizeof(buffer), "rename %s %s", path.c_str(), target.c_str());
            break;
        case Kind::Chmod:
            std::snprintf(buffer, sizeof(buffer), "chmod %s 0x%02X/0x%02X", path.c_str(), mode,
                          mask);
            break;
        }
        return buffer;
    }
};

// One object of the model's tree, keyed by its path in upper case.
struct Node {
    bool directory = false;
    std::string shown;     // its own name as listings show it
    std::string long_name; // written by mtools before the sequence; lost by a rename
    uint8_t attributes = 0;
    // Contents of a file, as long as `known`; both vectors are resized together. Empty for a
    // directory.
    std::vector<uint8_t> bytes;
    std::vector<bool> known; // false where a stretching seek left whatever the clusters held
};

// The model: the tree, and the one open file with its position.
struct Model {
    // Keys have no leading slash, and the parent of each node is itself a node marked as a
    // directory. shown_path relies on that when it looks up each prefix with at().
    std::map<std::string, Node> nodes; // "" is the root
    bool open = false;
    // Meaningful only while `open` is true. The file operations look this key up with at(), so
    // unlink and rename must not remove or move the node in the meantime.
    std::string open_key;
    uint8_t open_mode = 0;
    uint32_t position = 0;
    // Set by a successful write, even one of zero bytes, and by a seek that stretches the file;
    // close_open turns it into the archive bit.
    bool modified = false;

    // The root is a real node, so that walk finds a parent for top-level names, whose parent key
    // is the empty string.
    Model() { nodes[""] = Node{true, "", "", ATTR_DIRECTORY, {}, {}}; }

    // "D1/SUB/X" gives "D1/SUB", and a key without a slash gives the root's empty key.
    static std::string parent_of(const std::string& key) {
        const size_t slash = key.rfind('/');
        return slash == std::string::npos ? "" : key.substr(0, slash);
    }

    // Does not use operator[], which would insert an empty node for a missing key.
    const Node* find(const std::string& key) const {
        const auto it = nodes.find(key);
        return it == nodes.end() ? nullptr : &it->second;
    }

    // What a walk to `key` meets: FR_OK, FR_NO_FILE (parent there, name missing) or FR_NO_PATH.
    FsResult walk(const std::string& key) const {
        // Looking at the direct parent is enough: when an ancestor further up is missing, the
        // parent has no node either.
        const Node* parent = find(parent_of(key));
        if (parent == nullptr || !parent->directory) {
            return FR_NO_PATH;
        }
        return find(key) != nullptr ? FR_OK : FR_NO_FILE;
    }

    bool empty_directory(const std::string& key) const {
        for (const auto& item : nodes) {
            // The slash is part of the prefix, so "D10/X" is not taken for a child of "D1". rfind
            // with position 0 tests only the start of the string.
            if (item.first.size() > key.size() && item.first.rfind(key + "/", 0) == 0) {
                return false;
            }
        }
        return true;
    }

    // Replaces each component of the key with the name its node shows: "TREE/B.BIN" may become
    // "Tree" in whatever case the listing has, followed by "/b.bin". Needed because the views from
    // the module and from mtools are keyed by shown names.
    std::string shown_path(const std::string& key) const {
        std::string out;
        std::string prefix;
        size_t start = 0;
        // The last component has no slash after it, so `slash` becomes the key's length and
        // `start` ends one past it, which stops the loop.
        while (start <= key.size()) {
            size_t slash = key.find('/', start);
            if (slash == std::string::npos) {
                slash = key.size();
            }
            prefix = key.substr(0, slash);
            out += (out.empty() ? "" : "/") + nodes.at(prefix).shown;
            start = slash + 1;
        }
        return out;
    }

    // Keys of the directories, the root included.
    std::vector<std::string> directories() const {
        // The map's order makes the result sorted, with the root first. A random index into it
        // therefore means the same key in each run of a seed.
        std::vector<std::string> out;
        for (const auto& item : nodes) {
            if (item.second.directory) {
                out.push_back(item.first);
            }
        }
        return out;
    }

    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& item : nodes) {
            if (!item.second.directory) {
                out.push_back(item.first);
            }
        }
        return out;
    }
};

// How one object looks from outside, for the comparisons at the end of a sequence.
struct View {
    bool directory;
    std::string attributes; // letters of A, S, H, R
    std::string content;
    std::string known;     // '1' where the model knows the byte (the model's view only)
    std::string long_name; // as mtools shows it; empty for a short name alone
    bool long_known;       // the module does not read long names
};

// One seeded run on a fresh volume. next_op draws an operation that suits the model's state, apply
// performs it on the module and on the model, and compare_views checks the end result against
// mtools and fsck.fat. The model is not reset, so each run needs a new object.
class Sequence {
  public:
    Sequence(uint32_t seed, const Geometry& geometry, const std::string& image)
        : random_(seed), geometry_(geometry), image_(image) {}

    // Runs `count` operations; false with *failure set at the first disagreement.
    bool run(uint32_t count, std::vector<Op>* ops, std::string* failure) {
        if (!make_volume(failure)) {
            return false;
        }
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; ++i) {
            // Drawn only after the previous operation was applied, because the choice depends on
            // the open file and on the tree in the model.
            const Op op = next_op();
            // Recorded before it is applied, so the operation that fails is the last one in the
            // list.
            ops->push_back(op);
            ok = apply(op, failure);
            if (std::getenv("TAVREK_MODEL_TRACE") != nullptr) {
                std::printf("%s -> %s\n", op.text().c_str(), ok ? "agrees" : failure->c_str());
            }
            if (!ok) {
                *failure = "op " + std::to_string(i + 1) + " (" + op.text() + "): " + *failure;
            }
        }
        // The file is closed before the trees are compared, so that its size and archive bit are
        // final on the module's side and in the model.
        if (ok) {
            ok = close_open("final close", failure);
        }
        if (ok) {
            ok = compare_views(failure);
        }
        if (std::getenv("TAVREK_MODEL_TRACE") != nullptr) {
            // One less than the nodes, since the root is not counted.
            std::printf("tree of %zu objects\n", model_.nodes.size() - 1);
        }
        // compare_views has unmounted and closed already when it got that far; these calls cover
        // the runs that stopped earlier. The module must not keep `volume_` registered once the
        // object is gone.
        fs_mount(0, nullptr);
        ram_card_close();
        return ok;
    }

  private:
    // The only source of chance: operations, file contents and the volume's first files draw from
    // it in turn. One extra or missing draw anywhere changes what follows it for each seed.
    std::mt19937 random_;
    Geometry geometry_;
    std::string image_;
    Model model_;
    Volume volume_{};
    // The one file the sequence may hold open, paired with the model's `open`, `open_key` and
    // `position`.
    FileObject file_{};

    // Gives 0 to n - 1. `n` must not be 0, since n - 1 would wrap to the largest value. How the
    // distribution maps the generator's output is left to the standard library, so a seed can mean
    // another sequence with another library.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    // Sectors are 512 bytes, so four sectors per cluster give 2048.
    uint32_t cluster_bytes() const {
        return static_cast<uint32_t>(geometry_.cluster_sectors) * 512;
    }

    bool make_volume(std::string* failure) {
        bool ok = false;
        // The old image is removed first because mkfs.fat -C creates the file itself. Sequences of
        // one test share the path, so each begins by discarding its predecessor's volume.
        const std::string output =
            capture("rm -f " + shell_quote(image_) + " && mkfs.fat -C -F " +
                        std::to_string(geometry_.fat_bits) + " -s " +
                        std::to_string(geometry_.cluster_sectors) + " -f " +
                        std::to_string(geometry_.fat_count) + " " + shell_quote(image_) + " " +
                        std::to_string(geometry_.size_kib),
                    &ok);
        if (!ok) {
            *failure = "mkfs.fat failed: " + output;
            return false;
        }
        // mtools has to finish with the image before the card takes it over and the module is
        // mounted on it.
        if (!fill_by_mtools(failure)) {
            return false;
        }
        if (!ram_card_use_image(image_)) {
            *failure = "image not usable";
            return false;
        }
        fs_mount(0, &volume_);
        return true;
    }

    // Objects with long names that mtools writes before the sequence, taken into the model as
    // mtools reads them back: their long-name entries must go with them when they are removed
    // or renamed.
    bool fill_by_mtools(std::string* failure) {
        const std::string local = image_ + ".files";
        // A script that failed earlier may have left this directory behind, since its last step is
        // what deletes it.
        std::filesystem::remove_all(local);
        std::filesystem::create_directories(local + "/long");
        std::filesystem::create_directories(local + "/root");
        // A command that succeeds, so that each later part can begin with "&&" and the first
        // failure decides the exit status.
        std::string script = "true";
        std::vector<std::pair<std::string, uint32_t>> files;
        // Between 4 and 15 files, each from empty to one byte short of three clusters.
        const uint32_t count = 4 + pick(12);
        for (uint32_t i = 0; i < count; ++i) {
            files.emplace_back("long/a long file name number " + std::to_string(i) + ".text",
                               pick(3 * cluster_bytes()));
        }
        files.emplace_back("root/Readme File.txt", pick(2000));
        files.emplace_back("root/mixed Case Name.dat", pick(600));
        for (const auto& [name, size] : files) {
            std::string content(size, '\0');
            for (char& c : content) {
                // Takes one draw per byte, so the sizes chosen above also shift the draws that the
                // operations use later.
                c = static_cast<char>(random_());
            }
            std::ofstream(local + "/" + name, std::ios::binary) << content;
        }
        const std::string drive = shell_quote(image_);
        // A FAT12 entry begins at byte n + n / 2: for cluster 341 that is 341 + 170 = 511, so its
        // second byte is the first one of the next sector.
        if (geometry_.fat_bits == 12) {
            // A first file of 320 clusters: the objects above and the sequence's own chains then
            // lie around cluster 341, whose FAT12 entry straddles two FAT sectors, and beyond.
            std::ofstream(local + "/Filler.bin", std::ios::binary)
                << std::string(320 * cluster_bytes(), 'F');
            script += " && mcopy -i " + drive + " " + shell_quote(local + "/Filler.bin") + " ::/";
        }
        // The stars stand outside the quotes so that the shell expands them over the local files,
        // while the image's own paths are quoted for mtools.
        script += " && mmd -i " + drive + " " + shell_quote("::/Long Directory Name") +
                  " && mcopy -i " + drive + " " + shell_quote(local) + "/long/* " +
                  shell_quote("::/Long Directory Name/") + " && mcopy -i " + drive + " " +
                  shell_quote(local) + "/root/* ::/ && rm -rf " + shell_quote(local);
        bool ok = false;
        const std::string output = capture(script, &ok);
        if (!ok) {
            *failure = "mtools fill failed: " + output;
            return false;
        }
        // The starting model comes from what is on the volume, not from the script above, so the
        // short names that mtools chose need not be predicted.
        for (const auto& [path, view] : tool_view()) {
            Node node{};
            node.directory = view.directory;
            node.shown = path.substr(path.rfind('/') + 1);
            node.long_name = view.long_name;
            // tool_view leaves the directory bit out of its letters, so it is set from the type
            // and the letters are added to it.
            node.attributes = view.directory ? ATTR_DIRECTORY : 0;
            for (char c : view.attributes) {
                // The last branch stands for 'R', as tool_view emits no letter besides A, S, H and
                // R.
                node.attributes |= c == 'A'   ? ATTR_ARCHIVE
                                   : c == 'S' ? ATTR_SYSTEM
                                   : c == 'H' ? ATTR_HIDDEN
                                              : ATTR_READ_ONLY;
            }
            node.bytes.assign(view.content.begin(), view.content.end());
            // mtools read each byte back, so reads can be checked in full from the start.
            node.known.assign(node.bytes.size(), true);
            // The path has the case that listings show; the key must be upper case like those from
            // key_of.
            model_.nodes[upper(path)] = node;
        }
        return true;
    }

    // A path for an operation: mostly one that exists when `existing` asks for it, sometimes one
    // below a missing or a file parent.
    std::string random_path(bool want_directory, bool existing) {
        // Draws a path of the wanted type from the model, or builds one from a parent and a name.
        // A built path may still exist, since the name tables are small.
        if (existing) {
            const std::vector<std::string> keys =
                want_directory ? model_.directories() : model_.files();
            std::vector<std::string> usable;
            for (const std::string& k : keys) {
                // Leaves the root out, so that an operation on an existing object always names an
                // entry below it.
                if (!k.empty()) {
                    usable.push_back(k);
                }
            }
            // One time in eight, or when there is nothing to choose, the existing object is
            // dropped and a path is built below.
            if (!usable.empty() && pick(8) != 0) {
                return respell(usable[pick(static_cast<uint32_t>(usable.size()))]);
            }
        }
        std::string parent;
        const uint32_t how = pick(10);
        if (how == 0) {
            // Not in the name tables, so no object has this name and the walk has to end in
            // FR_NO_PATH.
            parent = "NOWHERE";
        } else if (how == 1 && !model_.files().empty()) {
            // A file used as a parent must give FR_NO_PATH too, a different case from a missing
            // directory.
            parent = respell(model_.files()[0]);
        } else {
            const std::vector<std::string> dirs = model_.directories();
            parent = respell(dirs[pick(static_cast<uint32_t>(dirs.size()))]);
        }
        // A quarter of the names come from the other table, so that files and directories compete
        // for the same name.
        const bool dir_name = want_directory ? pick(4) != 0 : pick(4) == 0;
        std::string name = dir_name ? DIR_NAMES[pick(3)] : FILE_NAMES[pick(6)];
        // Many numbered names, so that a directory outgrows its first cluster.
        if (!dir_name && pick(2) == 0) {
            // Forty names are possible, while a cluster of 512 bytes holds 16 entries of 32 bytes.
            name = "n" + std::to_string(pick(40)) + ".dat";
        }
        return parent.empty() ? name : parent + "/" + name;
    }

    // The key written in some case.
    std::string respell(const std::string& key) { return pick(2) ? key : lower(key); }

    // The model's key of a path: upper case, without the drive prefix or leading '/'.
    static std::string key_of(const std::string& path) {
        // "0:/sub/b.bin", "/sub/b.bin" and "SUB/B.BIN" all give "SUB/B.BIN". One leading slash is
        // taken off, which is as many as next_op puts in front.
        std::string rest = path;
        if (rest.rfind("0:", 0) == 0) {
            rest = rest.substr(2);
        }
        if (!rest.empty() && rest[0] == '/') {
            rest = rest.substr(1);
        }
        return upper(rest);
    }

    // Returns an operation without changing the model. While a file is open, 70 in 100 draws work
    // on that file; the rest, and all draws without an open file, go to the choice among the
    // namespace operations.
    Op next_op() {
        Op op{};
        const uint32_t roll = pick(100);
        if (model_.open && roll < 70) {
            const uint32_t what = pick(10);
            const uint32_t b = cluster_bytes();
            static const int32_t near[] = {-1, 0, 1};
            if (what < 5) {
                op.kind = Kind::Write;
                // Lengths at and beside the edges of a sector and of a cluster, including an empty
                // write. With one-sector clusters b is 512 and several of them coincide; one time
                // in three a random length below three clusters is used instead.
                const uint32_t base[] = {0, 1, 100, 511, 512, 513, b - 1, b, b + 1, 2 * b + 512};
                op.number = base[pick(10)];
                if (pick(3) == 0) {
                    op.number = pick(3 * b);
                }
            } else if (what < 7) {
                op.kind = Kind::Seek;
                const uint32_t size =
                    static_cast<uint32_t>(model_.nodes.at(model_.open_key).bytes.size());
                // Inside the file, at its end, and past it by a byte, a sector or a cluster. The
                // last element calls pick, so a draw is used up whichever element is chosen.
                const uint32_t choices[] = {0,        size,       size / 2,
                                            size + 1, size + 512, size + b,
                                            b,        2 * b,      pick(size + 2 * b + 1)};
                op.number = choices[pick(9)];
                const int32_t shift = near[pick(3)];
                // Moves the target one byte to either side of the edge. At 0 a shift of -1 is left
                // out, as it would wrap to a position of nearly 4 GiB.
                if (op.number > 0 || shift > 0) {
                    op.number = static_cast<uint32_t>(static_cast<int64_t>(op.number) + shift);
                }
            } else if (what < 9) {
                op.kind = Kind::Read;
                // A quarter of the reads ask for 65535 bytes, which often runs into the end of the
                // file; the others ask for 0 to two clusters and one byte.
                op.number = pick(4) == 0 ? 0xFFFF : pick(2 * b + 2);
            } else {
                op.kind = Kind::Close;
            }
            return op;
        }
        // The thresholds are cumulative percentages: 40 open, 5 mkdir, 13 unlink, 27 rename, 10
        // chmod and 5 remount.
        const uint32_t what = pick(100);
        if (what < 40) {
            op.kind = Kind::Open;
            const bool create = pick(3) != 0;
            op.path = random_path(false, !create);
            static const uint8_t modes[] = {
                MODE_READ,
                MODE_READ | MODE_WRITE,
                MODE_READ | MODE_WRITE | MODE_CREATE_ALWAYS, // creates or truncates
                MODE_READ | MODE_WRITE | MODE_OPEN_ALWAYS,
                MODE_READ | MODE_WRITE | MODE_CREATE_NEW,
            };
            // A path meant to be new gets one of the last three modes, each of which may create. A
            // path meant to exist gets one of the first four, so it is also truncated at times,
            // but not opened with MODE_CREATE_NEW.
            op.mode = create ? modes[2 + pick(3)] : modes[pick(4)];
        } else if (what < 45) {
            op.kind = Kind::Mkdir;
            op.path = random_path(true, false);
        } else if (what < 58) {
            op.kind = Kind::Unlink;
            op.path = random_path(pick(3) == 0, true);
        } else if (what < 85) {
            op.kind = Kind::Rename;
            const bool directory = pick(3) == 0;
            op.path = random_path(directory, true);
            op.target = random_path(directory, false);
            // Moves into the object's own subtree.
            if (directory && pick(4) == 0) {
                // Built before the drive prefix is added further down, so the target has none.
                // Most of these have to be refused with FR_DENIED.
                op.target = op.path + "/" + DIR_NAMES[pick(3)];
            }
        } else if (what < 95) {
            op.kind = Kind::Chmod;
            op.path = random_path(pick(4) == 0, true);
            // Values and masks from the whole byte, so that bits outside the changeable ones are
            // offered too and must be ignored.
            op.mode = static_cast<uint8_t>(pick(256));
            op.mask = static_cast<uint8_t>(pick(256));
        } else {
            // What reaches the card must be enough: the next operation mounts from it alone,
            // FSInfo included.
            op.kind = Kind::Remount;
        }
        // The first path may name the drive and the root; a new name of a rename never does.
        if (!op.path.empty() && pick(5) == 0) {
            // key_of strips either form again, so the model sees the same object.
            op.path = (pick(2) ? "0:/" : "/") + op.path;
        }
        return op;
    }

    // Success means agreement, so an error that the model predicted returns true. Callers must
    // look at `want` before they change the model.
    static bool expect(FsResult got, FsResult want, const std::string& what, std::string* failure) {
        if (got == want) {
            return true;
        }
        *failure = what + ": module gave FR_" + result_name(got) + ", model expects FR_" +
                   result_name(want);
        return false;
    }

    // Operations on the open object are kept apart from the namespace operations that would
    // touch it: the module does not track open objects.
    bool touches_open_file(const std::string& key) const {
        return model_.open && (key == model_.open_key);
    }

    // Returns false, with *failure set, when the module and the model disagree. Each handler
    // settles the expected result from the model's state before the operation and updates the
    // model only after the module has agreed.
    bool apply(const Op& op, std::string* failure) {
        switch (op.kind) {
        case Kind::Open:
            return apply_open(op, failure);
        case Kind::Write:
            return apply_write(op, failure);
        case Kind::Seek:
            return apply_seek(op, failure);
        case Kind::Read:
            return apply_read(op, failure);
        case Kind::Close:
            return close_open("close", failure);
        case Kind::Remount:
            // The open file has to be closed first: its pending data would otherwise not be on the
            // card when the module mounts again.
            if (!close_open("close before the swap", failure)) {
                return false;
            }
            ram_card_set_initialised(false);
            return true;
        case Kind::Unlink:
            return apply_unlink(op, failure);
        case Kind::Mkdir:
            return apply_mkdir(op, failure);
        case Kind::Rename:
            return apply_rename(op, failure);
        case Kind::Chmod:
            return apply_chmod(op, failure);
        }
        return false;
    }

    // Closing a written or stretched file gives it the archive bit again.
    bool close_open(const char* what, std::string* failure) {
        // Nothing to do without an open file, so it can be called ahead of open, remount and the
        // final comparison alike.
        if (!model_.open) {
            return true;
        }
        model_.open = false;
        if (model_.modified) {
            // chmod may have cleared the bit earlier, so it is set again here and not taken for
            // granted.
            model_.nodes.at(model_.open_key).attributes |= ATTR_ARCHIVE;
        }
        return expect(file_close(&file_), FR_OK, what, failure);
    }

    bool apply_open(const Op& op, std::string* failure) {
        // The model has room for one open file, and `file_` is about to be reused.
        if (!close_open("close before open", failure)) {
            return false;
        }
        const std::string key = key_of(op.path);
        const FsResult walked = model_.walk(key);
        FsResult want = FR_OK;
        bool create = false;
        bool truncate = false;
        // MODE_OPEN_ALWAYS counts as creating, since it makes a missing file; on an existing one
        // it opens without truncating.
        const bool creating = op.mode & (MODE_CREATE_NEW | MODE_CREATE_ALWAYS | MODE_OPEN_ALWAYS);
        if (walked == FR_NO_PATH) {
            want = FR_NO_PATH;
        } else if (walked == FR_NO_FILE) {
            want = creating ? FR_OK : FR_NO_FILE;
            create = creating;
        } else {
            const Node& node = model_.nodes.at(key);
            if (creating) {
                // Asked before the type and the read-only bit, so an existing directory or
                // read-only file gives FR_EXIST in this mode and FR_DENIED in the other two
                // creating modes.
                if (op.mode & MODE_CREATE_NEW) {
                    want = FR_EXIST;
                } else if (node.directory || (node.attributes & ATTR_READ_ONLY)) {
                    want = FR_DENIED;
                } else {
                    truncate = (op.mode & MODE_CREATE_ALWAYS) != 0;
                }
            } else if (node.directory) {
                // Without a creating flag a directory counts as no file at all, so the result
                // differs from the FR_DENIED above.
                want = FR_NO_FILE;
            } else if ((op.mode & MODE_WRITE) && (node.attributes & ATTR_READ_ONLY)) {
                want = FR_DENIED;
            }
        }
        const FsResult got = file_open(&file_, op.path.c_str(), op.mode);
        if (!expect(got, want, "open", failure)) {
            return false;
        }
        // The refusal was predicted. No file is open, neither in the module nor in the model, and
        // the tree is unchanged.
        if (want != FR_OK) {
            return true;
        }
        if (create || truncate) {
            Node node{};
            // A truncated file keeps the name in its entry, whatever the case of the path that
            // opened it; only a new file takes the case from the path. In both cases it is empty
            // and has the archive bit alone.
            node.shown = create ? shown_name(op.path.substr(op.path.rfind('/') + 1))
                                : model_.nodes.at(key).shown;
            node.attributes = ATTR_ARCHIVE;
            model_.nodes[key] = node;
        }
        model_.open = true;
        model_.open_key = key;
        model_.open_mode = op.mode;
        model_.position = 0;
        model_.modified = false;
        // Catches a wrong size right after opening, for example an old length left after a
        // truncation, before a read or write can hide it.
        if (file_.file_size != model_.nodes.at(key).bytes.size()) {
            *failure = "open: size " + std::to_string(file_.file_size) + ", model " +
                       std::to_string(model_.nodes.at(key).bytes.size());
            return false;
        }
        return true;
    }

    bool apply_write(const Op& op, std::string* failure) {
        Node& node = model_.nodes.at(model_.open_key);
        std::vector<uint8_t> data(op.number);
        // The data is drawn before the call and also when the file is not writable, so the number
        // of draws does not depend on the outcome.
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(random_());
        }
        uint32_t written = 0;
        const FsResult got = file_write(&file_, data.data(), op.number, &written);
        // The mode decides alone: a file opened for reading refuses a write of zero bytes as well,
        // and the model stays as it was.
        if (!(model_.open_mode & MODE_WRITE)) {
            return expect(got, FR_DENIED, "write", failure);
        }
        if (!expect(got, FR_OK, "write", failure)) {
            return false;
        }
        if (written != op.number) {
            *failure = "write: " + std::to_string(written) + " bytes written";
            return false;
        }
        const uint32_t end = model_.position + op.number;
        // The position never lies past the end, since apply_seek either stretches the file or
        // stops at its size. Growing therefore leaves no gap, and the new bytes are overwritten
        // with data just below.
        if (node.bytes.size() < end) {
            node.bytes.resize(end);
            node.known.resize(end, true);
        }
        for (uint32_t i = 0; i < op.number; ++i) {
            node.bytes[model_.position + i] = data[i];
            node.known[model_.position + i] = true;
        }
        model_.position = end;
        model_.modified = true;
        return check_position(failure);
    }

    bool apply_seek(const Op& op, std::string* failure) {
        Node& node = model_.nodes.at(model_.open_key);
        const FsResult got = file_seek(&file_, op.number);
        if (!expect(got, FR_OK, "seek", failure)) {
            return false;
        }
        uint32_t target = op.number;
        const uint32_t size = static_cast<uint32_t>(node.bytes.size());
        if (target > size) {
            if (model_.open_mode & MODE_WRITE) {
                // A writable file grows up to the target, but the new bytes have no defined value:
                // with 700 bytes and a seek to 1212, bytes 700 to 1211 are marked unknown until a
                // write covers them. The zeros are placeholders.
                node.bytes.resize(target, 0);
                node.known.resize(target, false);
                model_.modified = true;
            } else {
                // Without write access the position stops at the end, so the same seek would leave
                // it at 700.
                target = size;
            }
        }
        model_.position = target;
        return check_position(failure);
    }

    bool apply_read(const Op& op, std::string* failure) {
        const Node& node = model_.nodes.at(model_.open_key);
        std::vector<uint8_t> data(op.number);
        uint32_t got_count = 0;
        const FsResult got = file_read(&file_, data.data(), op.number, &got_count);
        if (!(model_.open_mode & MODE_READ)) {
            return expect(got, FR_DENIED, "read", failure);
        }
        if (!expect(got, FR_OK, "read", failure)) {
            return false;
        }
        const uint32_t size = static_cast<uint32_t>(node.bytes.size());
        // Limits the count to what is left: at position 700 of 1000 bytes a read of 65535 yields
        // 300. The inner minimum keeps the unsigned subtraction from wrapping.
        const uint32_t want = std::min(op.number, size - std::min(size, model_.position));
        if (got_count != want) {
            *failure =
                "read: " + std::to_string(got_count) + " bytes, model " + std::to_string(want);
            return false;
        }
        for (uint32_t i = 0; i < want; ++i) {
            const uint32_t at = model_.position + i;
            // Bytes left by a stretching seek are skipped, because the model cannot tell what the
            // clusters held.
            if (node.known[at] && node.bytes[at] != data[i]) {
                *failure = "read: byte " + std::to_string(at) + " differs";
                return false;
            }
        }
        model_.position += want;
        return check_position(failure);
    }

    // Run after each successful write, seek and read, so that a pointer or size that drifts is
    // reported at the operation that caused it.
    bool check_position(std::string* failure) {
        const Node& node = model_.nodes.at(model_.open_key);
        if (file_.fptr != model_.position || file_.file_size != node.bytes.size()) {
            *failure = "position " + std::to_string(file_.fptr) + " size " +
                       std::to_string(file_.file_size) + ", model " +
                       std::to_string(model_.position) + " " + std::to_string(node.bytes.size());
            return false;
        }
        return true;
    }

    bool apply_unlink(const Op& op, std::string* failure) {
        const std::string key = key_of(op.path);
        // The operation is dropped and counts as agreeing; the module is not called.
        if (touches_open_file(key)) {
            return true;
        }
        FsResult want = model_.walk(key);
        if (want == FR_OK) {
            const Node& node = model_.nodes.at(key);
            // Applies to directories too: a read-only one is refused even when empty. A directory
            // that holds the open file is not empty, so it is refused as well.
            if ((node.attributes & ATTR_READ_ONLY) ||
                (node.directory && !model_.empty_directory(key))) {
                want = FR_DENIED;
            }
        }
        if (!expect(fs_unlink(op.path.c_str()), want, "unlink", failure)) {
            return false;
        }
        if (want == FR_OK) {
            model_.nodes.erase(key);
        }
        return true;
    }

    bool apply_mkdir(const Op& op, std::string* failure) {
        const std::string key = key_of(op.path);
        const FsResult walked = model_.walk(key);
        // An existing name gives FR_EXIST whether it is a file or a directory, a free one gives
        // FR_OK, and FR_NO_PATH is passed on.
        const FsResult want = walked == FR_OK ? FR_EXIST : walked == FR_NO_FILE ? FR_OK : walked;
        if (!expect(fs_mkdir(op.path.c_str()), want, "mkdir", failure)) {
            return false;
        }
        if (want == FR_OK) {
            // The shown name comes from the path as spelled, while the key is in upper case. An
            // index of npos plus 1 is 0, so a path without a slash is used whole.
            model_.nodes[key] = Node{true, shown_name(op.path.substr(op.path.rfind('/') + 1)),
                                     "",   ATTR_DIRECTORY,
                                     {},   {}};
        }
        return true;
    }

    bool apply_rename(const Op& op, std::string* failure) {
        const std::string from = key_of(op.path);
        // No prefix to strip, as next_op gives the target none.
        const std::string to = upper(op.target);
        // The open file, or a directory above it, stays where it is while it is open.
        if (model_.open && (from == model_.open_key || model_.open_key.rfind(from + "/", 0) == 0)) {
            return true;
        }
        // The source is judged before the target, so a missing source decides the result even when
        // the target exists. Attributes play no part: a read-only object may be renamed.
        FsResult want = model_.walk(from);
        if (want == FR_OK) {
            const FsResult walked = model_.walk(to);
            if (walked == FR_OK) {
                // Includes a rename to the object's own name, even when only the case differs,
                // because both spellings have the same key.
                want = FR_EXIST;
            } else if (walked == FR_NO_PATH) {
                want = FR_NO_PATH;
            } else if (model_.nodes.at(from).directory &&
                       Model::parent_of(to) != Model::parent_of(from) &&
                       (Model::parent_of(to) == from ||
                        Model::parent_of(to).rfind(from + "/", 0) == 0)) {
                // Moving "D1" to "D1/SUB" or to "D1/SUB/TREE" would cut the directory off from the
                // root. The new parent must exist for this result; otherwise FR_NO_PATH has been
                // chosen already.
                want = FR_DENIED;
            }
        }
        if (!expect(fs_rename(op.path.c_str(), op.target.c_str()), want, "rename", failure)) {
            return false;
        }
        if (want == FR_OK) {
            // The subtree is collected here first, since a node inserted while the loop runs could
            // come up in it again.
            std::map<std::string, Node> moved;
            for (auto it = model_.nodes.begin(); it != model_.nodes.end();) {
                if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                    // Swaps the front of the key: moving "D1" to "TREE/SUB" turns "D1/B.BIN" into
                    // "TREE/SUB/B.BIN", and "D1" itself gets an empty remainder.
                    moved[to + it->first.substr(from.size())] = it->second;
                    it = model_.nodes.erase(it);
                } else {
                    ++it;
                }
            }
            // Only the moved object gets a new name; what lies below it keeps its own.
            moved.at(to).shown = shown_name(op.target.substr(op.target.rfind('/') + 1));
            moved.at(to).long_name.clear(); // the module writes no long names
            model_.nodes.insert(moved.begin(), moved.end());
        }
        return true;
    }

    bool apply_chmod(const Op& op, std::string* failure) {
        const std::string key = key_of(op.path);
        if (touches_open_file(key)) {
            return true;
        }
        const FsResult want = model_.walk(key);
        if (!expect(fs_chmod(op.path.c_str(), op.mode, op.mask), want, "chmod", failure)) {
            return false;
        }
        if (want == FR_OK) {
            Node& node = model_.nodes.at(key);
            // 0x27 covers the read-only, hidden, system and archive bits, so the directory bit
            // cannot change. With attributes 0x20, value 0x01 and mask 0x21 the result is 0x01:
            // archive cleared, read-only set.
            const uint8_t bits = op.mask & 0x27;
            node.attributes = static_cast<uint8_t>((node.attributes & ~bits) | (op.mode & bits));
        }
        return true;
    }

    // The module's tree, walked with dir_open and dir_read and every file read whole.
    bool module_view(const std::string& path, const std::string& shown,
                     std::map<std::string, View>* out, std::string* failure) {
        DirObject dir{};
        if (dir_open(&dir, path.c_str()) != FR_OK) {
            *failure = "module: dir_open " + path;
            return false;
        }
        // A limit instead of an endless loop, so that a directory whose end is not found is
        // reported as a failure.
        for (int guard = 0; guard < 1000; ++guard) {
            FileInfo info{};
            if (dir_read(&dir, &info) != FR_OK) {
                *failure = "module: dir_read " + path;
                return false;
            }
            if (info.name[0] == 0) {
                return true;
            }
            const std::string child = path.empty() ? info.name : path + "/" + info.name;
            const std::string child_shown = shown.empty() ? info.name : shown + "/" + info.name;
            View view{(info.attributes & ATTR_DIRECTORY) != 0,
                      mattrib_letters(info.attributes),
                      "",
                      "",
                      "",
                      false};
            // Each level has its own DirObject, so the outer listing goes on where it stopped
            // after the recursion returns.
            if (view.directory) {
                (*out)[child_shown] = view;
                if (!module_view(child, child_shown, out, failure)) {
                    return false;
                }
                continue;
            }
            FileObject reader{};
            if (file_open(&reader, child.c_str(), MODE_READ) != FR_OK) {
                *failure = "module: open " + child;
                return false;
            }
            view.content.resize(reader.file_size);
            uint32_t got = 0;
            // Asks for the size that the open reported and requires the count to equal the size
            // from the listing, so the two have to agree as well.
            if (file_read(&reader, view.content.data(), reader.file_size, &got) != FR_OK ||
                got != info.size || file_close(&reader) != FR_OK) {
                *failure = "module: read " + child;
                return false;
            }
            (*out)[child_shown] = view;
        }
        *failure = "module: listing of " + path + " does not end";
        return false;
    }

    // The tree as mtools reads it, keyed by short names as the module shows them, with the long
    // names mtools shows beside them.
    std::map<std::string, View> tool_view() {
        // mdir and mattrib show long names where there are any, while the views are keyed by short
        // ones. The maps translate between the two, and `seen` is filled in three passes: items
        // from mdir, attributes from mattrib, contents from mtype.
        std::map<std::string, View> seen;
        std::map<std::string, std::string> long_path; // short path -> path mtools shows
        // From the path mtools shows to the short path. It starts with the root, whose header has
        // nothing after "::/".
        std::map<std::string, std::string> short_dir{{"", ""}};
        const std::string drive = shell_quote(image_);
        static const std::regex header(R"(^Directory for ::/(.*)$)");
        // Group 3 is the size or <DIR> and group 4 the long name; date and time are matched but
        // not kept, as the model does not follow them.
        static const std::regex line(R"(^(.{8}) (.{3}) +(<DIR>|[0-9]+) +[0-9]{4}-[0-9]{2}-)"
                                     R"([0-9]{2} +[0-9]{1,2}:[0-9]{2} *(.*)$)");
        auto trim = [](std::string v) {
            while (!v.empty() && v.back() == ' ') {
                v.pop_back();
            }
            return v;
        };
        auto join = [](const std::string& a, const std::string& b) {
            return a.empty() ? b : a + "/" + b;
        };
        std::string here_short;
        std::string here_long;
        bool inside = false;
        for (const std::string& text : lines_of(capture("mdir -/ -a -i " + drive + " ::/"))) {
            std::smatch m;
            if (std::regex_match(text, m, header)) {
                here_long = m[1];
                const auto it = short_dir.find(here_long);
                // A directory is known once its entry was seen in the parent's listing. Lines
                // under an unknown header are skipped, since their short path cannot be formed.
                inside = it != short_dir.end();
                here_short = inside ? it->second : "";
                continue;
            }
            if (!inside || !std::regex_match(text, m, line)) {
                continue;
            }
            const std::string base = trim(m[1]);
            const std::string ext = trim(m[2]);
            if (base == "." || base == "..") {
                continue;
            }
            const std::string name = ext.empty() ? base : base + "." + ext;
            const std::string long_name = trim(m[4]);
            const bool directory = m[3] == "<DIR>";
            const std::string item_short = join(here_short, name);
            const std::string item_long = join(here_long, long_name.empty() ? name : long_name);
            // The size column is not used: the content fetched at the end carries its own length.
            // The empty `known` means that all bytes count.
            seen[item_short] = {directory, "", "", "", long_name, true};
            long_path[item_short] = item_long;
            if (directory) {
                // Lets the header of this directory's own listing be recognised further on in the
                // output.
                short_dir[item_long] = item_short;
            }
        }
        std::map<std::string, std::string> short_path;
        for (const auto& item : long_path) {
            // mattrib prints the same names as the headers do, so its lines are looked up through
            // the reversed map.
            short_path[item.second] = item.first;
        }
        for (const std::string& text : lines_of(capture("mattrib -/ -i " + drive + " ::/"))) {
            const size_t at = text.find("::/");
            if (at == std::string::npos) {
                continue;
            }
            const auto name = short_path.find(text.substr(at + 3));
            if (name == short_path.end()) {
                continue;
            }
            std::string flags;
            // Builds the letters in a fixed order, whatever the columns of mattrib, because views
            // are compared as plain strings.
            for (char c : std::string("ASHR")) {
                if (text.substr(0, at).find(c) != std::string::npos) {
                    flags += c;
                }
            }
            seen.at(name->second).attributes = flags;
        }
        for (auto& [path, view] : seen) {
            if (!view.directory) {
                // Has to use the path that mtools shows; the key of the view is the short one.
                view.content =
                    capture("mtype -i " + drive + " " + shell_quote("::/" + long_path[path]));
            }
        }
        return seen;
    }

    std::map<std::string, View> model_view() const {
        std::map<std::string, View> out;
        for (const auto& [key, node] : model_.nodes) {
            // The other two views do not list the root itself, so it would count as an extra
            // object.
            if (key.empty()) {
                continue;
            }
            View view{
                node.directory, mattrib_letters(node.attributes), "", "", node.long_name, true};
            view.content.assign(node.bytes.begin(), node.bytes.end());
            for (bool k : node.known) {
                // One character per byte of content, which same_views reads at the same index.
                view.known += k ? '1' : '0';
            }
            out[model_.shown_path(key)] = view;
        }
        return out;
    }

    static bool same_views(const std::map<std::string, View>& a, const char* a_name,
                           const std::map<std::string, View>& b, const char* b_name,
                           std::string* failure) {
        // Goes through `a` in full and then checks `b` only for paths that `a` lacks, since common
        // ones have been compared by then.
        for (const auto& [path, view] : a) {
            const auto it = b.find(path);
            if (it == b.end()) {
                *failure = std::string(a_name) + " has '" + path + "', " + b_name + " not";
                return false;
            }
            const View& other = it->second;
            bool same_content = view.content.size() == other.content.size();
            for (size_t i = 0; same_content && i < view.content.size(); ++i) {
                // An empty `known` stands for contents known throughout. A byte that either side
                // does not know is passed over, but the lengths must match even so.
                const bool known = (view.known.empty() || view.known[i] == '1') &&
                                   (other.known.empty() || other.known[i] == '1');
                same_content = !known || view.content[i] == other.content[i];
            }
            // Long names count only if both sides can tell them, so a view from the module leaves
            // them out of the comparison.
            const bool same_long =
                !view.long_known || !other.long_known || view.long_name == other.long_name;
            if (view.directory != other.directory || view.attributes != other.attributes ||
                !same_content || !same_long) {
                *failure = "'" + path + "' differs: " + a_name + " " +
                           (view.directory ? "dir" : "file") + " '" + view.attributes + "' " +
                           std::to_string(view.content.size()) + " bytes '" + view.long_name +
                           "', " + b_name + " " + (other.directory ? "dir" : "file") + " '" +
                           other.attributes + "' " + std::to_string(other.content.size()) +
                           " bytes '" + other.long_name + "'";
                return false;
            }
        }
        for (const auto& item : b) {
            if (a.count(item.first) == 0) {
                *failure = std::string(b_name) + " has '" + item.first + "', " + a_name + " not";
                return false;
            }
        }
        return true;
    }

    bool compare_views(std::string* failure) {
        std::map<std::string, View> ours;
        // Everything that needs the mounted volume comes first: the module's tree and its count of
        // free clusters.
        if (!module_view("", "", &ours, failure)) {
            return false;
        }
        uint32_t module_free = 0;
        Volume* mounted = nullptr;
        if (fs_getfree("", &module_free, &mounted) != FR_OK) {
            *failure = "module: getfree";
            return false;
        }
        // Unmounted and closed before the tools run, so that they examine the image as the module
        // left it.
        fs_mount(0, nullptr);
        ram_card_close();
        bool clean = false;
        // -n only reports and changes nothing. The exit status decides, so a volume that fsck.fat
        // would want to repair fails the sequence.
        const std::string findings = capture("fsck.fat -n " + shell_quote(image_), &clean);
        if (!clean) {
            *failure = "fsck.fat:\n" + findings;
            return false;
        }
        const std::string report = capture("fsck.fat -n -v " + shell_quote(image_));
        std::smatch m;
        static const std::regex totals(R"(([0-9]+) files, ([0-9]+)/([0-9]+) clusters)");
        // Total minus used clusters must equal the module's own count, which shows up lost or
        // doubly freed clusters as well as a stale count.
        if (!std::regex_search(report, m, totals) ||
            std::stoul(m[3]) - std::stoul(m[2]) != module_free) {
            *failure =
                "free clusters: module " + std::to_string(module_free) + ", fsck.fat\n" + report;
            return false;
        }
        const std::map<std::string, View> theirs = tool_view();
        const std::map<std::string, View> model = model_view();
        // Two comparisons tie three views together, with the module's view in both. The first one
        // that differs sets the message.
        return same_views(ours, "module", theirs, "mtools", failure) &&
               same_views(model, "model", ours, "module", failure);
    }
};

class ModelTest : public ToolFixture<::testing::Test> {
  protected:
    ModelTest()
        : ToolFixture("tavrek-model", {"mkfs.fat", "fsck.fat", "mdir", "mattrib", "mtype"}) {}
};

TEST_F(ModelTest, RandomSequencesAgreeWithTheModelMtoolsAndFsck) {
    const uint32_t sequences = env_number("TAVREK_MODEL_SEQUENCES", 12);
    const uint32_t first_seed = env_number("TAVREK_MODEL_SEED", 1);
    const uint32_t length = env_number("TAVREK_MODEL_LENGTH", 60);
    uint32_t failed = 0;
    // Stops after three failing seeds, because each failure costs up to `length` - 1 further runs
    // to shorten.
    for (uint32_t seed = first_seed; seed < first_seed + sequences && failed < 3; ++seed) {
        // Seed 1 takes the second geometry and seed 6 the first one, so twelve seeds in a row use
        // each geometry twice.
        const Geometry& geometry = GEOMETRIES[seed % (sizeof(GEOMETRIES) / sizeof(GEOMETRIES[0]))];
        std::vector<Op> ops;
        std::string failure;
        if (Sequence(seed, geometry, image).run(length, &ops, &failure)) {
            continue;
        }
        ++failed;
        // The shortest prefix of the same sequence that fails too.
        uint32_t shortest = length;
        std::string shortest_failure = failure;
        std::vector<Op> prefix_ops = ops;
        // Tries 1, 2, 3 and more operations, each time with a new Sequence and the same seed, so
        // the operations are the same as far as they go. A prefix also runs the final comparison,
        // which can expose damage well before the operation that first reported an error. If none
        // fails, the full run is reported.
        for (uint32_t k = 1; k < length; ++k) {
            std::vector<Op> attempt;
            std::string why;
            if (!Sequence(seed, geometry, image).run(k, &attempt, &why)) {
                shortest = k;
                shortest_failure = why;
                prefix_ops = attempt;
                break;
            }
        }
        std::string listing;
        // The list can be shorter than `shortest`: it ends at the failing operation and is empty
        // when the volume could not be made.
        for (size_t i = 0; i < prefix_ops.size() && i < shortest; ++i) {
            listing += "  " + std::to_string(i + 1) + ". " + prefix_ops[i].text() + "\n";
        }
        ADD_FAILURE() << "seed " << seed << " (FAT" << geometry.fat_bits << ", "
                      << geometry.cluster_sectors << " sectors per cluster, " << geometry.fat_count
                      << " FATs) fails after " << shortest << " operations:\n"
                      << listing << shortest_failure;
    }
    std::printf("model sequences run: %u from seed %u, %u operations each, %u failed\n", sequences,
                first_seed, length, failed);
}

} // namespace
