// Seeded random sequences of file and namespace operations run against the module on an image
// made by mkfs.fat and against a plain in-memory model of the tree (one volume small enough to
// run full, so that short writes, stopped stretches and refused directories come up). Every result
// code is predicted; after each sequence the module's view, mtools' view and the model must agree
// and fsck.fat must find nothing to fix. A failure reports its seed and the shortest failing
// prefix.
//
// TAVREK_MODEL_SEQUENCES (default 10) sets the sequences per FAT type, TAVREK_MODEL_OPS (default
// 100) their length, TAVREK_MODEL_SEED (default 1) the first seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem/ombrel.h"
#include "tests/filesystem/fake_clock.h"
#include "tests/support/host_tools.h"
#include "tests/support/ram_card.h"
#include "tests/support/tool_fixture.h"

namespace {

// Plays seeded random file and directory operations on a real FAT image and on a map of expected
// files side by side. Each step draws an operation, works out the result code from the map, calls
// the module, and changes the map only once the codes agree. While a file is open, steps touch
// only that file; otherwise they open, remove, create, rename or change attributes. At the end the
// module's listing is compared with the map first, then what mtools copies out is compared with
// both. The seed alone decides the draws, so a failing sequence can be replayed at shorter
// lengths.
uint32_t env_count(const char* name, uint32_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) {
        return fallback;
    }
    // Text without leading digits converts to 0, which is not replaced by the fallback.
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}

// What the model expects of one object, stored under its path. `known` keeps the same length as
// `bytes`, so one index serves both; a directory leaves both empty and its `mtime` is not
// compared.
struct Node {
    bool dir = false;
    std::vector<uint8_t> bytes;
    std::vector<bool> known; // false: stretched by a seek, whatever the clusters held
    uint8_t attributes = 0;
    long mtime = 0; // files: seconds since 1970 (UTC), even
};

// Names that collide often; any of them may become a file or a directory.
const char* const NAMES[] = {"A.TXT", "B.BIN", "C", "LONGNAME.DAT", "D1", "D2"};

struct VolumeKind {
    const char* name;
    int fat_bits;
    uint32_t size_kib;
    int cluster_sectors;
    int fats;
};

// GoogleTest finds this overload by argument type and prints the short name in place of the raw
// bytes of the struct.
void PrintTo(const VolumeKind& k, std::ostream* out) {
    *out << k.name;
}

// One sequence: the module on a fresh image, the model beside it.
class Sequence {
  public:
    Sequence(const VolumeKind& kind, const std::string& dir, uint32_t seed)
        : kind_(kind), dir_(dir), image_(dir + "/card.img"), rng_(seed) {
        cluster_ = static_cast<uint32_t>(kind.cluster_sectors) * 512;
    }

    // Runs `ops` operations and the final comparison; false with *why on the first mismatch.
    bool run(uint32_t ops, std::string* why) {
        bool ok = false;
        // All sequences of a test share one directory, and mkfs.fat -C does not overwrite an
        // existing file, so the image of the previous run is removed first.
        const std::string made = capture(
            "rm -f " + shell_quote(image_) + " && mkfs.fat -C -F " +
                std::to_string(kind_.fat_bits) + " -s " + std::to_string(kind_.cluster_sectors) +
                " -f " + std::to_string(kind_.fats) + " " + shell_quote(image_) + " " +
                std::to_string(kind_.size_kib),
            &ok);
        if (!ok || !ram_card_use_image(image_)) {
            *why = "cannot make the image: " + made;
            return false;
        }
        fs_mount(0, nullptr);
        fs_mount(0, &volume_);
        Volume* mounted = nullptr;
        // The free count must be taken before the first operation: free_now() subtracts from it
        // everything the model creates later.
        bool good = expect(fs_getfree("", &free_at_start_, &mounted), FR_OK, "fs_getfree", why);
        for (uint32_t i = 0; i < ops && good; ++i) {
            // The clock moves on before each step, so a time stored by the wrong operation shows
            // up as a wrong mtime.
            set_clock(i);
            good = step(why);
            if (!good) {
                *why = "operation " + std::to_string(i + 1) + " (" + last_ + "): " + *why;
            }
        }
        // The sequence may end with a file still open. It is closed under a fresh clock value, and
        // the comma expression records the sync in the model only if the close succeeded.
        if (good && open_) {
            set_clock(ops);
            good = expect(file_close(&file_), FR_OK, "final close", why) && (finish_sync(), true);
            open_ = false;
        }
        // module_view() has to run first, because tool_view() compares against the bytes it
        // collects. The unmount and the card close between them also run after a failure, so the
        // next sequence does not start with this one's volume_ or image.
        good = good && module_view(why);
        fs_mount(0, nullptr);
        ram_card_close();
        good = good && tool_view(why);
        return good;
    }

    std::string log() const { return log_.str(); }

  private:
    VolumeKind kind_;
    std::string dir_;
    std::string image_;
    // Source of every random choice. An added, removed or reordered draw changes all operations
    // after it, so a seed noted earlier would then stand for a different sequence.
    std::mt19937 rng_;
    uint32_t cluster_ = 512;
    Volume volume_{};
    // Keys are full paths without a leading slash, such as D1/A.TXT. The root is the empty string
    // and has no entry of its own.
    std::map<std::string, Node> model_;
    FileObject file_{};
    bool open_ = false;
    std::string open_path_;
    uint8_t open_mode_ = 0;
    // Mirrors the position of the open file and never passes the modelled size. The unsigned
    // subtractions in do_read() and do_write() rely on that.
    uint32_t pos_ = 0;
    // True when the open file was written or stretched since its open or last sync, so that the
    // next sync or close must store a new time.
    bool modified_ = false;
    long now_ = 0;
    uint32_t free_at_start_ = 0; // free clusters of the fresh volume
    std::string last_;
    std::ostringstream log_;

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    // Steps of two seconds fit the resolution of FAT write times, so no rounding is needed in the
    // comparison. Operation 3, for example, runs at 05:06:06.
    void set_clock(uint32_t op) {
        now_ = 1614834360L + 2L * op; // 2021-03-04 05:06:00 UTC onwards, even seconds
        const time_t t = static_cast<time_t>(now_);
        std::tm tm{};
        gmtime_r(&t, &tm);
        fake_clock_set({static_cast<uint16_t>(tm.tm_year + 1900),
                        static_cast<uint8_t>(tm.tm_mon + 1), static_cast<uint8_t>(tm.tm_mday),
                        static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
                        static_cast<uint8_t>(tm.tm_sec)});
    }

    // The parent of D1/A.TXT is D1; a name without a slash lies in the root, written as the empty
    // string.
    static std::string parent_of(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? "" : path.substr(0, slash);
    }

    // rfind with start 0 is a prefix test. The added slash keeps D1 from matching a longer name
    // such as D10, and also means that a path is not below itself. Everything is below the root.
    static bool below(const std::string& path, const std::string& dir) {
        return dir.empty() || path.rfind(dir + "/", 0) == 0;
    }

    bool has_children(const std::string& dir) const {
        for (const auto& [path, node] : model_) {
            if (path != dir && below(path, dir)) {
                return true;
            }
        }
        return false;
    }

    // An existing object, or a new name in an existing directory (at most three levels deep).
    std::string any_path(bool existing_first = true) {
        // Six times in ten an existing object is taken. With an empty model or existing_first
        // false, the condition short-circuits and pick(10) is not drawn at all.
        if (existing_first && !model_.empty() && pick(10) < 6) {
            auto it = model_.begin();
            std::advance(it, pick(static_cast<uint32_t>(model_.size())));
            return it->first;
        }
        std::vector<std::string> dirs = {""};
        for (const auto& [path, node] : model_) {
            // A directory with two slashes in its path gets no new names, so a drawn path has at
            // most three parts. Renaming a directory can still carry its subtree deeper than that.
            if (node.dir && std::count(path.begin(), path.end(), '/') < 2) {
                dirs.push_back(path);
            }
        }
        const std::string& dir = dirs[pick(static_cast<uint32_t>(dirs.size()))];
        // The name is drawn without looking at what the directory holds, so it may be taken
        // already; this is how the FR_EXIST cases come up.
        const std::string name = NAMES[pick(std::size(NAMES))];
        return dir.empty() ? name : dir + "/" + name;
    }

    // Favours sizes next to sector and cluster boundaries, where off-by-one errors show. Both
    // pick() calls in the table are drawn on each call, whichever entry is then chosen.
    uint32_t any_size() {
        const uint32_t c = cluster_;
        const uint32_t sizes[] = {0,         1,           2,         100,   511,
                                  512,       513,         1024,      1025,  c - 1,
                                  c,         c + 1,       2 * c + 3, 3 * c, pick(4 * c + 1),
                                  6 * c + 5, pick(12 * c)};
        return sizes[pick(std::size(sizes))];
    }

    // Rounds up: with 512-byte clusters, 513 bytes give (513 + 511) / 512 = 2 and 512 bytes give
    // 1. An empty file holds no cluster.
    uint32_t clusters_of(size_t size) const {
        return static_cast<uint32_t>((size + cluster_ - 1) / cluster_);
    }

    // Free clusters as the model sees them: every file holds the clusters its size needs, every
    // directory one (none of them ever needs more than one).
    uint32_t free_now() const {
        uint32_t used = 0;
        for (const auto& [path, node] : model_) {
            // One cluster is enough for a directory because NAMES has six entries: with the two
            // dot entries that makes 8 * 32 = 256 bytes, and the smallest cluster here has 512.
            // More or longer names could break this count.
            used += node.dir ? 1 : clusters_of(node.bytes.size());
        }
        // The comparison keeps the unsigned difference from wrapping around to a huge free count.
        return used < free_at_start_ ? free_at_start_ - used : 0;
    }

    // The end of the open file once every free cluster went to it.
    uint32_t reachable_end() const {
        // Valid only while a file is open, since at() throws for a path the model lacks. With
        // 2048-byte clusters, a file of 3000 bytes holds 2; with 5 more free it can reach (2 + 5)
        // * 2048 = 14336.
        const Node& node = model_.at(open_path_);
        return (clusters_of(node.bytes.size()) + free_now()) * cluster_;
    }

    // Leaves *why alone when the codes agree; on a mismatch it fills in the reason, and the false
    // result ends the sequence through step() and run().
    bool expect(FsResult got, FsResult want, const char* what, std::string* why) {
        if (got == want) {
            return true;
        }
        *why = std::string(what) + " gave rc=" + std::to_string(got) +
               ", expected rc=" + std::to_string(want);
        return false;
    }

    // Called before the module is, so the operation that fails is already in the log and in last_
    // when run() builds its message.
    void note(const std::string& text) {
        last_ = text;
        log_ << "  " << text << "\n";
    }

    // To be called only after a successful file_sync or file_close. A file that was merely read or
    // moved about in keeps its old time and attributes.
    void finish_sync() {
        if (modified_) {
            Node& node = model_[open_path_];
            node.mtime = now_;
            node.attributes |= ATTR_ARCHIVE;
            modified_ = false;
        }
    }

    bool step(std::string* why) {
        // With a file open, the choices are 35% write, 20% read, 20% seek, 7% sync and 18% close.
        // Nothing here can remove or rename the file, so open_path_ stays a valid key until the
        // close.
        if (open_) {
            const uint32_t choice = pick(100);
            if (choice < 35) {
                return do_write(why);
            }
            if (choice < 55) {
                return do_read(why);
            }
            if (choice < 75) {
                return do_seek(why);
            }
            if (choice < 82) {
                note("sync " + open_path_);
                if (!expect(file_sync(&file_), FR_OK, "file_sync", why)) {
                    return false;
                }
                finish_sync();
                return true;
            }
            note("close " + open_path_);
            if (!expect(file_close(&file_), FR_OK, "file_close", why)) {
                return false;
            }
            finish_sync();
            open_ = false;
            return true;
        }
        // Without an open file, the choices are 35% open, 12% unlink, 10% mkdir, 15% rename and
        // 28% chmod.
        const uint32_t choice = pick(100);
        if (choice < 35) {
            return do_open(why);
        }
        if (choice < 47) {
            return do_unlink(why);
        }
        if (choice < 57) {
            return do_mkdir(why);
        }
        if (choice < 72) {
            return do_rename(why);
        }
        return do_chmod(why);
    }

    bool do_open(std::string* why) {
        // Opening without truncation comes up most, so that files live through several opens.
        const uint8_t modes[] = {MODE_READ,
                                 MODE_READ | MODE_WRITE,
                                 MODE_READ | MODE_WRITE,
                                 MODE_READ | MODE_WRITE | MODE_OPEN_ALWAYS,
                                 MODE_WRITE | MODE_CREATE_ALWAYS,
                                 MODE_READ | MODE_WRITE | MODE_CREATE_ALWAYS,
                                 MODE_READ | MODE_WRITE | MODE_OPEN_ALWAYS,
                                 MODE_WRITE | MODE_CREATE_NEW,
                                 MODE_READ | MODE_OPEN_ALWAYS};
        const uint8_t mode = modes[pick(std::size(modes))];
        const std::string path = any_path();
        note("open " + path + " mode " + std::to_string(mode));
        // True for each mode that may create a file, including MODE_OPEN_ALWAYS when the file is
        // already there.
        const bool creation = (mode & (MODE_CREATE_NEW | MODE_CREATE_ALWAYS | MODE_OPEN_ALWAYS));
        const auto found = model_.find(path);
        FsResult want = FR_OK;
        if (found == model_.end()) {
            want = creation ? FR_OK : FR_NO_FILE;
        } else if (found->second.dir) {
            // Three answers for a directory: FR_EXIST when a new file was demanded, FR_DENIED for
            // the other creating modes, and FR_NO_FILE for a plain open.
            want = (mode & MODE_CREATE_NEW) ? FR_EXIST : creation ? FR_DENIED : FR_NO_FILE;
        } else if (mode & MODE_CREATE_NEW) {
            want = FR_EXIST;
        } else if ((found->second.attributes & ATTR_READ_ONLY) &&
                   (creation || (mode & MODE_WRITE))) {
            // On a read-only file the creating modes are refused even without MODE_WRITE, so
            // MODE_READ | MODE_OPEN_ALWAYS is denied while MODE_READ alone succeeds.
            want = FR_DENIED;
        }
        if (!expect(file_open(&file_, path.c_str(), mode), want, "file_open", why)) {
            return false;
        }
        // A refusal that was predicted counts as success. Model and open state stay as they were.
        if (want != FR_OK) {
            return true;
        }
        // Truncation starts from a fresh node, so earlier attributes vanish with the bytes and
        // only the archive bit remains. The other modes keep an existing node untouched.
        if (found == model_.end() || (mode & MODE_CREATE_ALWAYS)) {
            Node node;
            node.attributes = ATTR_ARCHIVE;
            node.mtime = now_;
            model_[path] = node;
        }
        open_ = true;
        open_path_ = path;
        open_mode_ = mode;
        pos_ = 0;
        // The creation time is already in the node, so closing a new file without writing must
        // leave the time of the open, not that of the close.
        modified_ = false;
        return true;
    }

    bool do_write(std::string* why) {
        uint32_t n = any_size();
        note("write " + std::to_string(n) + " at " + std::to_string(pos_));
        std::vector<uint8_t> data(n);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng_());
        }
        uint32_t written = 0;
        const bool writable = open_mode_ & MODE_WRITE;
        if (!expect(file_write(&file_, data.data(), n, &written), writable ? FR_OK : FR_DENIED,
                    "file_write", why)) {
            return false;
        }
        if (!writable) {
            return true;
        }
        // A full volume is no error: the write stops at the end of the last cluster it got.
        const uint32_t room = reachable_end() - pos_;
        // Room cannot wrap, as pos_ lies within the file's own clusters. Take 2048-byte clusters,
        // one of them free, and a 100-byte file written at 100: the end is 4096 and room is 3996,
        // so a write of 12293 bytes must stop after 3996.
        if (written != std::min(n, room)) {
            *why = "wrote " + std::to_string(written) + " of " + std::to_string(n) +
                   " with room for " + std::to_string(room);
            return false;
        }
        n = written;
        data.resize(n);
        Node& node = model_[open_path_];
        // Only a write that ends past the old size makes the file longer; one inside it leaves the
        // size alone.
        if (node.bytes.size() < pos_ + n) {
            node.bytes.resize(pos_ + n);
            node.known.resize(pos_ + n);
        }
        std::copy(data.begin(), data.end(), node.bytes.begin() + pos_);
        // Written bytes become comparable, also where an earlier stretch had left them unknown.
        std::fill(node.known.begin() + pos_, node.known.begin() + pos_ + n, true);
        pos_ += n;
        // Set even when no byte was written: a write of length 0 to a writable file is also
        // expected to renew the time at the next sync.
        modified_ = true;
        return true;
    }

    bool do_read(std::string* why) {
        const uint32_t n = any_size();
        note("read " + std::to_string(n) + " at " + std::to_string(pos_));
        // The spare byte gives file_read a real buffer even when n is 0.
        std::vector<uint8_t> data(n + 1);
        uint32_t got = 0;
        const bool readable = open_mode_ & MODE_READ;
        if (!expect(file_read(&file_, data.data(), n, &got), readable ? FR_OK : FR_DENIED,
                    "file_read", why)) {
            return false;
        }
        if (!readable) {
            return true;
        }
        const Node& node = model_[open_path_];
        const uint32_t size = static_cast<uint32_t>(node.bytes.size());
        // Reading past the end is no error but comes back short: at 900 in a file of 1000 bytes, a
        // read of 512 yields 100.
        const uint32_t want = std::min(n, size - pos_);
        if (got != want) {
            *why = "read " + std::to_string(got) + " bytes, expected " + std::to_string(want);
            return false;
        }
        for (uint32_t i = 0; i < got; ++i) {
            if (node.known[pos_ + i] && data[i] != node.bytes[pos_ + i]) {
                *why = "byte " + std::to_string(pos_ + i) + " differs";
                return false;
            }
        }
        pos_ += got;
        return true;
    }

    bool do_seek(std::string* why) {
        Node& node = model_[open_path_];
        const uint32_t size = static_cast<uint32_t>(node.bytes.size());
        const uint32_t c = cluster_;
        // Covers no move, both sides of the end and cluster boundaries. The last target lies eight
        // clusters past the end, which a nearly full volume cannot supply.
        const uint32_t targets[] = {0, pos_,  size,           size + 1,           size + c + 7,
                                    c, 2 * c, pick(size + 1), pick(size + 2 * c), size + 8 * c};
        const uint32_t offset = targets[pick(std::size(targets))];
        note("seek " + std::to_string(offset));
        if (!expect(file_seek(&file_, offset), FR_OK, "file_seek", why)) {
            return false;
        }
        const bool writable = open_mode_ & MODE_WRITE;
        // A stretch takes clusters while there are any.
        pos_ =
            writable ? std::min(offset, std::max(size, reachable_end())) : std::min(offset, size);
        // Only a writable file grows by a seek. The gap has no defined content, so its bytes are
        // marked unknown, and the new size counts as a change to sync.
        if (writable && pos_ > size) {
            node.bytes.resize(pos_);
            node.known.resize(pos_, false);
            modified_ = true;
        }
        // A stretch that runs out of clusters still returns FR_OK, so the position is the only
        // sign of where it stopped. With 2048-byte clusters, one of them free, a 100-byte file
        // sent to 16484 must end up at 4096.
        if (file_.fptr != pos_) {
            *why = "position " + std::to_string(file_.fptr) + ", expected " + std::to_string(pos_);
            return false;
        }
        return true;
    }

    bool do_unlink(std::string* why) {
        const std::string path = any_path();
        note("unlink " + path);
        const auto found = model_.find(path);
        FsResult want = FR_OK;
        if (found == model_.end()) {
            want = FR_NO_FILE;
        } else if ((found->second.attributes & ATTR_READ_ONLY) ||
                   (found->second.dir && has_children(path))) {
            // Read-only protects directories as well as files, and a directory must be empty
            // before it can go.
            want = FR_DENIED;
        }
        if (!expect(fs_unlink(path.c_str()), want, "fs_unlink", why)) {
            return false;
        }
        if (want == FR_OK) {
            model_.erase(found);
        }
        return true;
    }

    bool do_mkdir(std::string* why) {
        const std::string path = any_path(false);
        note("mkdir " + path);
        const bool exists = model_.count(path) != 0;
        // An existing name, file or directory, is reported before lack of space. any_path(false)
        // yields only parents that exist, so a missing parent is not among the expected results.
        const FsResult want = exists ? FR_EXIST : free_now() == 0 ? FR_DENIED : FR_OK;
        if (!expect(fs_mkdir(path.c_str()), want, "fs_mkdir", why)) {
            return false;
        }
        if (want == FR_OK) {
            Node node;
            node.dir = true;
            node.attributes = ATTR_DIRECTORY;
            model_[path] = node;
        }
        return true;
    }

    bool do_rename(std::string* why) {
        const std::string from = any_path();
        const std::string to = any_path(false);
        note("rename " + from + " " + to);
        const auto found = model_.find(from);
        FsResult want = FR_OK;
        if (found == model_.end()) {
            want = FR_NO_FILE;
        } else if (model_.count(to) != 0) {
            // The order of these tests matters when several apply: a missing source comes before a
            // taken target, and the target check also catches renaming an object to its own name.
            want = FR_EXIST;
        } else if (found->second.dir && (parent_of(to) == from || below(parent_of(to), from))) {
            // A directory cannot move into itself or its own subtree: D1 to D1/C is denied because
            // the parent of the target is D1.
            want = FR_DENIED;
        }
        if (!expect(fs_rename(from.c_str(), to.c_str()), want, "fs_rename", why)) {
            return false;
        }
        if (want != FR_OK) {
            return true;
        }
        // Moved entries wait in a second map so that the loop over model_ does not meet them again
        // under their new paths.
        std::map<std::string, Node> moved;
        for (auto it = model_.begin(); it != model_.end();) {
            if (it->first == from || below(it->first, from)) {
                // The tail after the old path is kept: moving D1 to D2/C turns D1/A.TXT into
                // D2/C/A.TXT. For the object itself the tail is empty. Attributes and time go
                // along unchanged.
                moved[to + it->first.substr(from.size())] = it->second;
                it = model_.erase(it);
            } else {
                ++it;
            }
        }
        model_.insert(moved.begin(), moved.end());
        return true;
    }

    bool do_chmod(std::string* why) {
        const std::string path = any_path();
        const uint8_t masks[] = {0x01, 0x02, 0x04, 0x20, 0x27, 0xFF};
        const uint8_t mask = masks[pick(std::size(masks))];
        const uint8_t value = static_cast<uint8_t>(rng_());
        note("chmod " + path + " " + std::to_string(value) + " " + std::to_string(mask));
        const auto found = model_.find(path);
        if (!expect(fs_chmod(path.c_str(), value, mask), found == model_.end() ? FR_NO_FILE : FR_OK,
                    "fs_chmod", why)) {
            return false;
        }
        if (found != model_.end()) {
            // Only the bits in 0x27 may change, whatever the mask asks for. Attributes 0x20 with
            // value 0x13 and mask 0xFF become 0x03: bit 0x10 of the value is dropped, so a file
            // cannot turn into a directory.
            const uint8_t m = mask & 0x27;
            found->second.attributes =
                static_cast<uint8_t>((found->second.attributes & ~m) | (value & m));
        }
        return true;
    }

    // Sizes are compared first, which keeps the index valid for both vectors. Bytes from a stretch
    // are skipped, since the model cannot predict them; `who` names the reader in the message.
    bool same_bytes(const Node& node, const std::vector<uint8_t>& bytes, const std::string& path,
                    const char* who, std::string* why) {
        if (bytes.size() != node.bytes.size()) {
            *why = std::string(who) + ": " + path + " has " + std::to_string(bytes.size()) +
                   " bytes, expected " + std::to_string(node.bytes.size());
            return false;
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (node.known[i] && bytes[i] != node.bytes[i]) {
                *why = std::string(who) + ": " + path + " differs at byte " + std::to_string(i);
                return false;
            }
        }
        return true;
    }

    // File contents as module_view() read them. tool_view() compares them byte for byte with what
    // mtools copied, so the unknown bytes of a stretch are checked as well: both readers must see
    // the same ones.
    std::map<std::string, std::vector<uint8_t>> module_bytes_;

    // The tree as the module lists and reads it.
    bool module_view(std::string* why) {
        std::map<std::string, std::pair<bool, uint8_t>> seen;
        // Directories still to be listed, beginning with the root. Using a list instead of
        // recursion means that only one DirObject is in use at a time.
        std::vector<std::string> pending = {""};
        while (!pending.empty()) {
            const std::string dir = pending.back();
            pending.pop_back();
            DirObject object{};
            if (!expect(dir_open(&object, dir.c_str()), FR_OK, "dir_open", why)) {
                return false;
            }
            // The bound ends the loop even if dir_read never reports the end, which it does with
            // an empty name.
            for (int guard = 0; guard < 10000; ++guard) {
                FileInfo info{};
                if (!expect(dir_read(&object, &info), FR_OK, "dir_read", why)) {
                    return false;
                }
                if (info.name[0] == 0) {
                    break;
                }
                const std::string path = dir.empty() ? info.name : dir + "/" + info.name;
                seen[path] = {(info.attributes & ATTR_DIRECTORY) != 0, info.attributes};
                if (info.attributes & ATTR_DIRECTORY) {
                    pending.push_back(path);
                }
            }
        }
        // With equal counts, finding every model path among the listed ones below proves that
        // there are no extra objects either.
        if (seen.size() != model_.size()) {
            *why = "module lists " + std::to_string(seen.size()) + " objects, expected " +
                   std::to_string(model_.size());
            return false;
        }
        for (const auto& [path, node] : model_) {
            const auto it = seen.find(path);
            if (it == seen.end() || it->second.first != node.dir ||
                it->second.second != node.attributes) {
                *why = "module lists " + path + " differently";
                return false;
            }
            if (node.dir) {
                continue;
            }
            FileObject reader{};
            if (!expect(file_open(&reader, path.c_str(), MODE_READ), FR_OK, "file_open", why)) {
                return false;
            }
            std::vector<uint8_t> bytes(reader.file_size);
            uint32_t got = 0;
            if (!expect(file_read(&reader, bytes.data(), reader.file_size, &got), FR_OK,
                        "file_read", why) ||
                !expect(file_close(&reader), FR_OK, "file_close", why) ||
                !same_bytes(node, bytes, path, "module", why)) {
                return false;
            }
            module_bytes_[path] = bytes;
        }
        return true;
    }

    // The tree as mtools copies it out, its attributes and times; and fsck.fat.
    bool tool_view(std::string* why) {
        bool ok = false;
        // With -n fsck.fat only reports and does not repair, so the copies made afterwards still
        // show what the module wrote.
        const std::string report = capture("fsck.fat -n " + shell_quote(image_), &ok);
        if (!ok) {
            *why = "fsck.fat: " + report;
            return false;
        }
        const std::string out = dir_ + "/out";
        capture("rm -rf " + shell_quote(out) + " && mkdir " + shell_quote(out));
        // In an empty tree the wildcard would match nothing, so the copy is left out and the
        // listing must then be empty too.
        if (!model_.empty()) {
            // -m keeps the modification times, which the stat comparison below depends on; -s
            // descends into directories and -n overwrites without asking.
            const std::string copied = capture("mcopy -s -n -m -i " + shell_quote(image_) +
                                                   " '::/*' " + shell_quote(out + "/"),
                                               &ok);
            if (!ok) {
                *why = "mcopy: " + copied;
                return false;
            }
        }
        const std::string listing = capture("find " + shell_quote(out) + " -mindepth 1 | sort");
        std::istringstream lines(listing);
        size_t found = 0;
        for (std::string line; std::getline(lines, line);) {
            ++found;
            // Cuts off the output directory and its slash, which leaves a path in the form of the
            // model's keys.
            const std::string path = line.substr(out.size() + 1);
            const auto it = model_.find(path);
            if (it == model_.end()) {
                *why = "mtools shows " + path + ", which the model lacks";
                return false;
            }
            if (it->second.dir) {
                continue;
            }
            std::ifstream in(line, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
            if (!same_bytes(it->second, bytes, path, "mtools", why)) {
                return false;
            }
            if (bytes != module_bytes_[path]) {
                *why = "mtools and the module read " + path + " differently";
                return false;
            }
            const long mtime = std::stol(capture("stat -c %Y " + shell_quote(line)));
            if (mtime != it->second.mtime) {
                *why = "mtools shows " + path + " written at " + std::to_string(mtime) +
                       ", expected " + std::to_string(it->second.mtime);
                return false;
            }
        }
        if (found != model_.size()) {
            *why = "mtools shows " + std::to_string(found) + " objects, expected " +
                   std::to_string(model_.size());
            return false;
        }
        const std::string attributes = capture("mattrib -/ -i " + shell_quote(image_) + " ::/");
        std::istringstream rows(attributes);
        for (std::string row; std::getline(rows, row);) {
            const size_t at = row.find("::/");
            // mattrib also reports "not found" when no file (only directories) matched.
            if (at == std::string::npos || row.size() == at + 3 || row.rfind("mattrib:", 0) == 0) {
                continue;
            }
            // The letters stand before the path, padded with blanks; without the blanks they can
            // be compared with mattrib_letters().
            std::string flags;
            for (size_t i = 0; i < at; ++i) {
                if (row[i] != ' ') {
                    flags += row[i];
                }
            }
            const std::string path = row.substr(at + 3);
            const auto it = model_.find(path);
            if (it == model_.end() || flags != mattrib_letters(it->second.attributes)) {
                *why = "mattrib shows " + row;
                return false;
            }
        }
        return true;
    }
};

class FileModelTest : public ToolFixture<::testing::TestWithParam<VolumeKind>> {
  protected:
    FileModelTest() : ToolFixture("tavrek-model", {"mkfs.fat", "fsck.fat", "mcopy", "mattrib"}) {}
};

TEST_P(FileModelTest, RandomSequencesAgreeWithTheModelAndTheTools) {
    const uint32_t sequences = env_count("TAVREK_MODEL_SEQUENCES", 10);
    const uint32_t ops = env_count("TAVREK_MODEL_OPS", 100);
    const uint32_t first = env_count("TAVREK_MODEL_SEED", 1);
    // The first failing seed ends the test, because FAIL() returns from it.
    for (uint32_t seed = first; seed < first + sequences; ++seed) {
        std::string why;
        if (Sequence(GetParam(), dir, seed).run(ops, &why)) {
            continue;
        }
        // The shortest prefix of the same sequence that fails, for a small reproduction.
        uint32_t length = 1;
        std::string shortest = why;
        std::string steps;
        // A rerun of n operations repeats the first n exactly and then does the full comparison.
        // Damage done by operation 7 but noticed only by the final fsck.fat thus shows at length
        // 7. If no rerun fails, length ends at ops + 1 and the first reason is reported without
        // steps.
        for (; length <= ops; ++length) {
            Sequence again(GetParam(), dir, seed);
            std::string reason;
            if (!again.run(length, &reason)) {
                shortest = reason;
                steps = again.log();
                break;
            }
        }
        FAIL() << "seed " << seed << " fails: " << why << "\nshortest failing prefix: " << length
               << " operations (" << shortest << "):\n"
               << steps;
    }
    std::printf("%u sequences of %u operations from seed %u agree\n", sequences, ops, first);
}

// Fat12Full is the volume that runs out: 64 KiB in 2048-byte clusters is at most 32 of them, and a
// single write of 6 * c + 5 bytes takes 7. The names become part of the test names, so they must
// be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Mkfs, FileModelTest,
    ::testing::Values(VolumeKind{"Fat12", 12, 1024, 1, 2}, VolumeKind{"Fat12Full", 12, 64, 4, 2},
                      VolumeKind{"Fat16", 16, 16384, 4, 1}, VolumeKind{"Fat32", 32, 40960, 1, 2}),
    [](const ::testing::TestParamInfo<VolumeKind>& info) { return info.param.name; });

} // namespace
