// The error and damage paths of unlink, rename and mkdir that guard what the volume holds: a read
// that fails part-way, ".." entries that do not lead home, directories full of deleted entries.
// Each failing read is aimed by a first run that fails nothing and notes the order of the reads.
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "tests/filesystem/fake_clock.h"
#include "tests/filesystem/fs_fixture.h"

namespace {

constexpr uint32_t END = 0x0FFFFFFF;

uint32_t entry_cluster_at(uint32_t sector, uint32_t index) {
    const auto bytes = sector_bytes(sector);
    const uint8_t* e = bytes.data() + index * 32;
    return static_cast<uint32_t>(e[20] | e[21] << 8) << 16 | (e[26] | e[27] << 8);
}

std::string entry_name_at(uint32_t sector, uint32_t index) {
    const auto bytes = sector_bytes(sector);
    return std::string(reinterpret_cast<const char*>(bytes.data() + index * 32), 11);
}

std::string filler(uint32_t i) {
    std::string name = "FILL" + std::to_string(100 + i);
    return name + std::string(11 - name.size(), ' ');
}

class NamespaceErrors : public FsTest {
  protected:
    void SetUp() override {
        FsTest::SetUp();
        fake_clock_set({2010, 5, 5, 10, 0, 0});
    }

    // A volume of one-sector clusters (FAT16 unless asked), not yet mounted.
    void fresh(int bits = 16) {
        layout = layout_for(bits, bits == 32 ? 70000 : 5000);
        build_volume(layout);
    }

    uint32_t root() const { return root_sector(layout); }
    uint32_t sector_of(uint32_t cluster) const { return layout.cluster_sector(cluster); }

    // The read call (1 = the first) of `op` that is the `occurrence`th read of `sector`, seen in
    // a run on a volume that `build` made and that fails nothing; 0 when there is none.
    uint32_t read_call(const std::function<void()>& build, const std::function<FsResult()>& op,
                       uint32_t sector, uint32_t occurrence) {
        build();
        EXPECT_EQ(remount(), FR_OK);
        EXPECT_EQ(op(), FR_OK);
        uint32_t call = 0;
        for (const CardEvent& e : ram_card_log()) {
            if (e.op != CardOp::Read) {
                continue;
            }
            ++call;
            if (sector >= e.sector && sector < e.sector + e.count && --occurrence == 0) {
                return call;
            }
        }
        return 0;
    }

    // Builds the volume again and runs `op` with read call `nth` failing.
    FsResult run_failing_read(const std::function<void()>& build,
                              const std::function<FsResult()>& op, uint32_t nth) {
        build();
        EXPECT_EQ(remount(), FR_OK);
        ram_card_fail_read(nth);
        const FsResult result = op();
        ram_card_fail_read(0);
        EXPECT_EQ(ram_card_counters().failed_calls, 1u);
        EXPECT_EQ(ram_card_counters().out_of_range, 0u);
        return result;
    }

    // The sectors written since the last remount.
    static std::set<uint32_t> written_sectors() {
        std::set<uint32_t> out;
        for (const CardEvent& e : ram_card_log()) {
            for (uint32_t k = 0; e.op == CardOp::Write && k < e.count; ++k) {
                out.insert(e.sector + k);
            }
        }
        return out;
    }
};

// A long name whose run begins in the directory's first cluster, the entry in its second: when
// the FAT cannot be read to step from the run into the entry's cluster, unlink reports it and
// the file keeps its entry and its chain (only parts of the long name may be gone).
TEST_F(NamespaceErrors, UnlinkThatCannotFollowTheLongNameKeepsTheFile) {
    const std::string owner = "LONGNA~1TXT";
    auto build = [&] {
        fresh();
        put_entry(root(), 0, {"SUB        ", ATTR_DIRECTORY, 3});
        make_directory_cluster(layout, 3, 0);
        set_fat(layout, 3, 9);
        set_fat(layout, 9, END);
        for (uint32_t i = 2; i < 15; ++i) {
            put_entry(sector_of(3), i, {filler(i)});
        }
        uint8_t checksum = 0;
        for (unsigned char c : owner) {
            checksum = static_cast<uint8_t>(((checksum & 1) << 7) + (checksum >> 1) + c);
        }
        // The run's two parts lie on either side of the cluster boundary, the entry after them.
        for (const uint32_t sector : {sector_of(3), sector_of(9)}) {
            uint8_t part[32];
            std::memset(part, 0xFF, sizeof(part));
            part[0] = sector == sector_of(3) ? 0x42 : 0x01;
            part[11] = 0x0F; // the long-name attribute
            part[12] = 0;
            part[13] = checksum;
            part[26] = part[27] = 0;
            patch(sector, sector == sector_of(3) ? 15 * 32 : 0, part, 32);
        }
        put_entry(sector_of(9), 1, {owner, ATTR_ARCHIVE, 20, 100});
        set_fat(layout, 20, END);
    };
    auto op = [] { return fs_unlink("SUB/LONGNA~1.TXT"); };
    build();
    // The walk reads the FAT sector once to reach the entry; the second read steps the erase.
    const uint32_t nth = read_call(build, op, layout.fat_start(), 2);
    ASSERT_NE(nth, 0u);
    EXPECT_EQ(run_failing_read(build, op, nth), FR_RW_ERROR);
    ASSERT_EQ(remount(), FR_OK);
    EXPECT_EQ(entry_name_at(sector_of(9), 1), owner);
    EXPECT_EQ(get_fat(layout, 20), 0xFFFFu);
    EXPECT_EQ(get_fat(layout, 20, 1), 0xFFFFu);
    FileObject file{};
    EXPECT_EQ(file_open(&file, "SUB/LONGNA~1.TXT", MODE_READ), FR_OK);
}

// Unlink of an empty directory reads the parent's sector again after the emptiness check: when
// that read fails, the entry stays and so does its cluster. Freed under a live entry, the
// cluster would be handed to the next file while the directory still names it.
TEST_F(NamespaceErrors, UnlinkThatCannotReadTheEntryAgainFreesNothing) {
    auto build = [&] {
        fresh();
        put_entry(root(), 0, {"EMPTY      ", ATTR_DIRECTORY, 3});
        make_directory_cluster(layout, 3, 0);
    };
    auto op = [] { return fs_unlink("EMPTY"); };
    build();
    const uint32_t nth = read_call(build, op, root(), 2);
    ASSERT_NE(nth, 0u);
    EXPECT_EQ(run_failing_read(build, op, nth), FR_RW_ERROR);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(entry_name_at(root(), 0), "EMPTY      ");
    EXPECT_EQ(get_fat(layout, 3), 0xFFFFu);
}

// A directory whose entries after ".." are all deleted, to the end of its chain and with no end
// mark, is empty: it can be removed and both its clusters are freed. A live entry in its last
// slot makes it not empty.
TEST_F(NamespaceErrors, DirectoryDeletedToTheEndOfItsChainIsEmpty) {
    for (const bool last_live : {false, true}) {
        SCOPED_TRACE(last_live ? "last entry live" : "all deleted");
        fresh();
        put_entry(root(), 0, {"DEL        ", ATTR_DIRECTORY, 3});
        make_directory_cluster(layout, 3, 0);
        set_fat(layout, 3, 9);
        set_fat(layout, 9, END);
        const std::string deleted = "\xE5"
                                    "ONE    TXT";
        for (uint32_t i = 2; i < 16; ++i) {
            put_entry(sector_of(3), i, {deleted});
        }
        for (uint32_t i = 0; i < 16; ++i) {
            put_entry(sector_of(9), i, {i == 15 && last_live ? "LAST    TXT" : deleted});
        }
        ASSERT_EQ(remount(), FR_OK);
        if (last_live) {
            EXPECT_EQ(fs_unlink("DEL"), FR_DENIED);
            EXPECT_EQ(ram_card_counters().write_calls, 0u);
            EXPECT_EQ(get_fat(layout, 9), 0xFFFFu);
        } else {
            EXPECT_EQ(fs_unlink("DEL"), FR_OK);
            EXPECT_EQ(static_cast<uint8_t>(entry_name_at(root(), 0)[0]), 0xE5);
            EXPECT_EQ(get_fat(layout, 3), 0u);
            EXPECT_EQ(get_fat(layout, 9), 0u);
        }
    }
}

// Moving a directory into P/Q is safe only when Q's ".." entries lead to the root within the
// levels of the path: otherwise Q might lie inside the moved directory, which would then leave
// the tree with everything below it. Each kind of damage refuses the move and writes nothing.
TEST_F(NamespaceErrors, MoveIntoATreeWhoseDotDotsDoNotLeadHomeIsRefused) {
    struct Damage {
        const char* name;
        std::function<void(uint32_t dot_dot_sector)> apply;
    };
    const Damage damages[] = {
        {"parent outside the volume", [](uint32_t s) { patch16(s, 32 + 26, 0xFFF0); }},
        {"no .. entry", [](uint32_t s) { patch(s, 32, "XX         ", 11); }},
        {".. not a directory", [](uint32_t s) { patch8(s, 32 + 11, ATTR_ARCHIVE); }},
        {".. naming itself", [](uint32_t s) { patch16(s, 32 + 26, 5); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        fresh();
        put_entry(root(), 0, {"M          ", ATTR_DIRECTORY, 3});
        make_directory_cluster(layout, 3, 0);
        put_entry(root(), 1, {"P          ", ATTR_DIRECTORY, 4});
        make_directory_cluster(layout, 4, 0);
        put_entry(sector_of(4), 2, {"Q          ", ATTR_DIRECTORY, 5});
        make_directory_cluster(layout, 5, 4);
        d.apply(sector_of(5));
        ASSERT_EQ(remount(), FR_OK);
        EXPECT_EQ(fs_rename("M", "P/Q/M"), FR_RW_ERROR);
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
        EXPECT_EQ(entry_name_at(root(), 0), "M          ");
    }
}

// A moved directory gets its ".." rewritten only where a ".." entry really is: in a damaged
// directory whose second entry is a file, or a ".." without the directory bit, that entry and
// the cluster it names stay as they were.
TEST_F(NamespaceErrors, MovedDirectoryWithoutDotDotKeepsItsSecondEntry) {
    for (const char* second : {"DATA    BIN", "..         "}) {
        SCOPED_TRACE(second);
        fresh();
        put_entry(root(), 0, {"M          ", ATTR_DIRECTORY, 3});
        make_directory_cluster(layout, 3, 0);
        put_entry(sector_of(3), 1, {second, ATTR_ARCHIVE, 7, 10});
        set_fat(layout, 7, END);
        put_entry(root(), 1, {"P          ", ATTR_DIRECTORY, 4});
        make_directory_cluster(layout, 4, 0);
        ASSERT_EQ(remount(), FR_OK);
        EXPECT_EQ(fs_rename("M", "P/M"), FR_OK);
        EXPECT_EQ(entry_name_at(sector_of(4), 2), "M          ");
        EXPECT_EQ(entry_name_at(sector_of(3), 1), second);
        EXPECT_EQ(entry_cluster_at(sector_of(3), 1), 7u);
    }
}

// A directory entry whose cluster lies outside the data area (0 included, which is not the root
// here) moves like a file: only the two directory sectors are written, with nothing but the
// entries changed, never a ".." into a sector the window happens to hold.
TEST_F(NamespaceErrors, MovedDirectoryWithClusterOutsideTheVolumeWritesOnlyEntries) {
    for (const uint32_t cluster : {0xFFF0u, 0u}) {
        SCOPED_TRACE(cluster);
        fresh();
        put_entry(root(), 0, {"BAD        ", ATTR_DIRECTORY, cluster});
        put_entry(root(), 1, {"P          ", ATTR_DIRECTORY, 4});
        make_directory_cluster(layout, 4, 0);
        ASSERT_EQ(remount(), FR_OK);
        EXPECT_EQ(fs_rename("BAD", "P/BAD"), FR_OK);
        EXPECT_EQ(written_sectors(), (std::set<uint32_t>{root(), sector_of(4)}));
        EXPECT_EQ(entry_name_at(sector_of(4), 2), "BAD        ");
        EXPECT_EQ(entry_cluster_at(sector_of(4), 2), cluster);
        EXPECT_EQ(entry_cluster_at(sector_of(4), 0), 4u); // P's own "." and ".."
        EXPECT_EQ(entry_cluster_at(sector_of(4), 1), 0u);
        EXPECT_EQ(static_cast<uint8_t>(entry_name_at(root(), 0)[0]), 0xE5);
    }
}

// mkdir looks for a free entry from the directory's first sector again. When that sector, or the
// next one, cannot be read, the window holds some other sector's bytes: taking an entry from them
// would write the new one over a live entry. The failure is reported and nothing is written.
TEST_F(NamespaceErrors, MkdirThatCannotReadTheRootAgainWritesNothing) {
    auto build = [&] {
        fresh();
        for (uint32_t i = 0; i < 16; ++i) {
            put_entry(root(), i, {filler(i)});
        }
    };
    auto op = [] { return fs_mkdir("NEW"); };
    build();
    for (uint32_t sector : {root(), root() + 1}) {
        SCOPED_TRACE(sector);
        const uint32_t nth = read_call(build, op, sector, 2);
        ASSERT_NE(nth, 0u);
        EXPECT_EQ(run_failing_read(build, op, nth), FR_RW_ERROR);
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
    }
}

// A full subdirectory grows by a cluster found past the first FAT sector. When that FAT sector
// cannot be read while searching, nothing is cleared or linked; when it cannot be read again to
// mark the new cluster, the directory's chain is unchanged and its entries stay listable.
TEST_F(NamespaceErrors, GrowingADirectoryStopsAtAnUnreadableFatSector) {
    for (const int bits : {16, 32}) {
        const uint32_t per_fat_sector = 512 / (bits / 8);
        auto build = [&] {
            fresh(bits);
            put_entry(root(), 0, {"SUB        ", ATTR_DIRECTORY, 3});
            make_directory_cluster(layout, 3, 0);
            for (uint32_t i = 2; i < 16; ++i) {
                put_entry(sector_of(3), i, {filler(i)});
            }
            for (uint32_t c = 4; c < per_fat_sector; ++c) {
                set_fat(layout, c, END); // the first FAT sector is full
            }
        };
        auto op = [] { return fs_mkdir("SUB/NEW"); };
        build();
        const uint32_t second_fat = layout.fat_start() + 1;
        for (uint32_t occurrence : {1u, 2u}) {
            SCOPED_TRACE(std::to_string(bits) + " read " + std::to_string(occurrence));
            const uint32_t nth = read_call(build, op, second_fat, occurrence);
            ASSERT_NE(nth, 0u);
            EXPECT_EQ(run_failing_read(build, op, nth), FR_RW_ERROR);
            if (occurrence == 1) {
                EXPECT_EQ(ram_card_counters().write_calls, 0u);
            }
            EXPECT_EQ(get_fat(layout, 3), bits == 16 ? 0xFFFFu : END);
            EXPECT_EQ(get_fat(layout, per_fat_sector), 0u);
            ASSERT_EQ(remount(), FR_OK);
            DirObject dir{};
            ASSERT_EQ(dir_open(&dir, "SUB"), FR_OK);
            uint32_t items = 0;
            FileInfo info{};
            while (dir_read(&dir, &info) == FR_OK && info.name[0] != 0) {
                ++items;
            }
            EXPECT_EQ(items, 14u);
        }
    }
}

} // namespace
