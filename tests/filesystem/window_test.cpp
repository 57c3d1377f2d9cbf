#include <algorithm>
#include <vector>

#include "filesystem/fat_layout.h"
#include "filesystem/window.h"
#include "tests/filesystem/fs_fixture.h"

namespace {

class WindowTest : public FsTest {
  protected:
    // FAT12 with a three-sector FAT: clusters 341 and 682 straddle its sector boundaries.
    void mount_fat12() { ASSERT_EQ(mount(layout_for(12, 1000, 1)), FR_OK); }

    // FAT16 with three FAT copies; the window holds the second sector of the first (`held`),
    // changed at byte 7.
    void hold_changed_fat_sector() {
        Layout three = layout_for(16, 5000, 1);
        three.fat_count = 3;
        three.total += three.fat_sectors;
        ASSERT_EQ(mount(three), FR_OK);
        held = layout.fat_start() + 1;
        ASSERT_EQ(fs_window_load(&volume, held), 1);
        volume.window[7] = 0x5A;
        volume.window_dirty = 1;
    }

    std::vector<uint32_t> written_sectors() const {
        std::vector<uint32_t> sectors;
        for (const CardEvent& event : ram_card_log()) {
            if (event.op == CardOp::Write) {
                sectors.push_back(event.sector);
            }
        }
        return sectors;
    }

    uint32_t held = 0;
};

TEST_F(WindowTest, LoadOfHeldSectorMovesNothingEvenWhenDirty) {
    mount_fat12();
    ASSERT_EQ(fs_window_load(&volume, layout.fat_start()), 1);
    volume.window_dirty = 1;
    ram_card_clear_counters();
    EXPECT_EQ(fs_window_load(&volume, layout.fat_start()), 1);
    EXPECT_EQ(ram_card_counters().read_calls + ram_card_counters().write_calls, 0u);
    EXPECT_EQ(volume.window_dirty, 1);
}

TEST_F(WindowTest, WriteBackOfFirstFatSectorUpdatesEveryCopyAndKeepsTheSector) {
    hold_changed_fat_sector();
    const uint32_t sector = held;
    ram_card_clear_counters();
    ASSERT_EQ(fs_window_load(&volume, 0), 1);
    EXPECT_EQ(written_sectors(), (std::vector<uint32_t>{sector, sector + layout.fat_sectors,
                                                        sector + 2 * layout.fat_sectors}));
    EXPECT_EQ(ram_card_counters().read_calls, 0u);
    EXPECT_EQ(volume.window_sector, sector);
    EXPECT_EQ(volume.window_dirty, 0);
    for (uint32_t copy = 0; copy < 3; ++copy) {
        EXPECT_EQ(sector_bytes(sector + copy * layout.fat_sectors)[7], 0x5A) << copy;
    }
}

TEST_F(WindowTest, FailedCopyWriteIsReportedAndTheOtherCopiesAreStillWritten) {
    hold_changed_fat_sector();
    const uint32_t sector = held;
    ram_card_fail_sector_write(sector + layout.fat_sectors);
    ram_card_clear_counters();
    EXPECT_EQ(fs_window_load(&volume, layout.root_start()), 0);
    EXPECT_EQ(sector_bytes(sector)[7], 0x5A);
    EXPECT_EQ(sector_bytes(sector + 2 * layout.fat_sectors)[7], 0x5A);
    // The first copy is on the card: the window is clean and still holds its sector.
    EXPECT_EQ(volume.window_dirty, 0);
    EXPECT_EQ(volume.window_sector, sector);
    EXPECT_EQ(ram_card_counters().read_calls, 0u);
}

TEST_F(WindowTest, WriteBackOfDirectorySectorWritesNoCopy) {
    ASSERT_EQ(mount(layout_for(16, 5000)), FR_OK);
    ASSERT_EQ(fs_window_load(&volume, layout.root_start()), 1);
    volume.window_dirty = 1;
    ram_card_clear_counters();
    ASSERT_EQ(fs_window_load(&volume, layout.fat_start()), 1);
    EXPECT_EQ(written_sectors(), std::vector<uint32_t>{layout.root_start()});
    EXPECT_EQ(volume.window_sector, layout.fat_start());
}

TEST_F(WindowTest, FailedWriteBackKeepsWindowDirtyOnItsSector) {
    mount_fat12();
    ASSERT_EQ(fs_window_load(&volume, layout.fat_start()), 1);
    volume.window_dirty = 1;
    ram_card_fail_write(1);
    EXPECT_EQ(fs_window_load(&volume, layout.root_start()), 0);
    EXPECT_EQ(volume.window_sector, layout.fat_start());
    EXPECT_EQ(volume.window_dirty, 1);
}

TEST_F(WindowTest, FailedReadKeepsPreviousSectorAndContent) {
    mount_fat12();
    ASSERT_EQ(fs_window_load(&volume, layout.fat_start()), 1);
    const uint8_t first = volume.window[0];
    ram_card_fail_read(1);
    EXPECT_EQ(fs_window_load(&volume, layout.root_start()), 0);
    EXPECT_EQ(volume.window_sector, layout.fat_start());
    EXPECT_EQ(volume.window[0], first);
}

TEST_F(WindowTest, UntrackedDirtyWindowIsNeverWrittenToSectorZero) {
    mount_fat12();
    volume.window_sector = 0;
    volume.window_dirty = 1;
    const auto boot = sector_bytes(0);
    EXPECT_EQ(fs_window_load(&volume, 0), 1);
    EXPECT_EQ(fs_window_load(&volume, layout.root_start()), 1);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
    EXPECT_EQ(sector_bytes(0), boot);
}

TEST_F(WindowTest, ClusterSectorOnlyForClustersOfTheVolume) {
    mount_fat12();
    EXPECT_EQ(fs_cluster_sector(&volume, 0), 0u);
    EXPECT_EQ(fs_cluster_sector(&volume, 1), 0u);
    EXPECT_EQ(fs_cluster_sector(&volume, volume.cluster_limit), 0u);
    EXPECT_EQ(fs_cluster_sector(&volume, 2), layout.data_start());
    EXPECT_EQ(fs_cluster_sector(&volume, volume.cluster_limit - 1), layout.cluster_sector(1001));
}

TEST_F(WindowTest, FatReadOutsideTheVolumeReportsError) {
    mount_fat12();
    for (uint32_t cluster : {0u, 1u, volume.cluster_limit, 0xFFFFFFFFu}) {
        EXPECT_EQ(fs_fat_read(&volume, cluster), 1u) << cluster;
    }
    EXPECT_EQ(fs_fat_write(&volume, volume.cluster_limit, 0), 0);
    EXPECT_EQ(fs_fat_write(&volume, 1, 0), 0);
    EXPECT_EQ(ram_card_counters().write_calls + ram_card_counters().read_calls, 0u);
}

// FAT12 entries share bytes with their neighbours; the ones at 341 and 682 also span two sectors.
TEST_F(WindowTest, Fat12EntriesReadAndWriteAcrossSectorBoundaries) {
    mount_fat12();
    for (uint32_t cluster : {340u, 341u, 342u, 681u, 682u, 683u, 1001u}) {
        set_fat(layout, cluster, 0xA00 + cluster % 0x100);
    }
    for (uint32_t cluster : {341u, 682u}) {
        SCOPED_TRACE(cluster);
        volume.window_sector = 0; // make both halves come from the card
        ram_card_clear_counters();
        EXPECT_EQ(fs_fat_read(&volume, cluster), 0xA00 + cluster % 0x100);
        EXPECT_EQ(ram_card_counters().read_calls, 2u);

        ASSERT_EQ(fs_fat_write(&volume, cluster, 0x123), 1);
        ASSERT_EQ(fs_window_load(&volume, 0), 1);
        for (uint32_t copy = 0; copy < 2; ++copy) {
            EXPECT_EQ(get_fat(layout, cluster, copy), 0x123u);
            EXPECT_EQ(get_fat(layout, cluster - 1, copy), 0xA00 + (cluster - 1) % 0x100);
            EXPECT_EQ(get_fat(layout, cluster + 1, copy), 0xA00 + (cluster + 1) % 0x100);
        }
    }
    EXPECT_EQ(fs_fat_read(&volume, 1001), 0xA00u + 1001 % 0x100);
}

// Losing the window after the write (a cut, a second fi, the end of input) must not tear it.
TEST_F(WindowTest, Fat12StraddlingEntryIsOnTheCardInBothSectorsWhenTheWriteReturns) {
    mount_fat12();
    for (uint32_t cluster : {341u, 682u}) {
        SCOPED_TRACE(cluster);
        const uint32_t first = layout.fat_start() + cluster * 3 / 2 / 512;
        ASSERT_EQ(fs_window_load(&volume, layout.root_start()), 1);
        ram_card_clear_counters();
        ASSERT_EQ(fs_fat_write(&volume, cluster, 0xFFF), 1);
        EXPECT_EQ(volume.window_dirty, 0);
        std::vector<uint32_t> written = written_sectors();
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, (std::vector<uint32_t>{first, first + 1, first + layout.fat_sectors,
                                                  first + 1 + layout.fat_sectors}));
        for (uint32_t copy = 0; copy < 2; ++copy) {
            EXPECT_EQ(get_fat(layout, cluster, copy), 0xFFFu);
        }
    }
}

struct StraddleCase {
    uint32_t clusters; // of the volume: above 0xF00 - 2 an even entry has no safe order
    uint32_t cluster;
    uint32_t old;
    uint32_t value;
};

// A change of a straddling FAT12 entry, cut after every sector write it makes: what the card
// holds in either FAT copy is the old value, the new one, or a value past the last cluster (an
// end of chain to every reader) other than the bad-cluster mark, never a link to another cluster.
TEST_F(WindowTest, Fat12StraddlingChangeCutAnywhereLeavesNoLinkToAnotherCluster) {
    const StraddleCase cases[] = {
        {2000, 341, 0, 0xFFF},     // the end mark of a new cluster
        {2000, 682, 0, 0xFFF},     //
        {2000, 341, 0xFFF, 342},   // a link behind the old end
        {2000, 682, 0xFFF, 683},   //   the reproduction: torn, it read 0xFAB
        {2000, 1365, 0xFFF, 1999}, //
        {2000, 1706, 0xFFF, 40},   //
        {2000, 341, 342, 0},       // freed within a chain: through an end mark
        {2000, 682, 683, 0},       //
        {2000, 1706, 1999, 0},     //
        {2000, 682, 0xFFF, 0},     // the end of a freed chain
        {2000, 1365, 0xFFF, 0},    //
        {4000, 341, 0, 0xFFF},     // odd entries keep a safe order on a large volume
        {4000, 1365, 0xFFF, 3000}, //
        {4000, 2389, 2390, 0},     //
        {4000, 682, 0xFFF, 0x6FF}, // an even link whose torn half is the new value
        {4000, 2730, 0xFFF, 0xAF8},
    };
    for (const StraddleCase& c : cases) {
        for (uint64_t cut = 1;; ++cut) {
            SCOPED_TRACE(::testing::Message()
                         << c.clusters << " clusters, entry " << c.cluster << ": " << c.old
                         << " -> " << c.value << ", cut after " << cut << " writes");
            ASSERT_EQ(mount(layout_for(12, c.clusters, 1)), FR_OK);
            set_fat(layout, c.cluster, c.old);
            ram_card_cut_power_after(cut);
            const bool done = fs_fat_write(&volume, c.cluster, c.value) == 1;
            for (uint32_t copy = 0; copy < 2; ++copy) {
                const uint32_t held = get_fat(layout, c.cluster, copy);
                EXPECT_TRUE(held == c.old || held == c.value ||
                            (held >= volume.cluster_limit && held != 0xFF7))
                    << "copy " << copy << " holds " << held;
            }
            if (done) {
                EXPECT_EQ(get_fat(layout, c.cluster, 0), c.value);
                EXPECT_EQ(get_fat(layout, c.cluster, 1), c.value);
                break;
            }
        }
    }
}

TEST_F(WindowTest, Fat16EntriesRoundTrip) {
    ASSERT_EQ(mount(layout_for(16, 5000)), FR_OK);
    ASSERT_EQ(fs_fat_write(&volume, 300, 0x1234), 1);
    ASSERT_EQ(fs_fat_write(&volume, 301, END_OF_CHAIN), 1);
    EXPECT_EQ(fs_fat_read(&volume, 300), 0x1234u);
    EXPECT_EQ(fs_fat_read(&volume, 301), 0xFFFFu);
    ASSERT_EQ(fs_window_load(&volume, 0), 1);
    EXPECT_EQ(get_fat(layout, 301, 1), 0xFFFFu);
}

TEST_F(WindowTest, Fat32TopBitsAreIgnoredWhenReadAndClearedWhenWritten) {
    ASSERT_EQ(mount(layout_for(32, 70000)), FR_OK);
    set_fat(layout, 200, 0xF0000005);
    EXPECT_EQ(fs_fat_read(&volume, 200), 5u);
    ASSERT_EQ(fs_fat_write(&volume, 200, 5), 1);
    ASSERT_EQ(fs_window_load(&volume, 0), 1);
    EXPECT_EQ(get_fat(layout, 200, 0), 5u);
    EXPECT_EQ(get_fat(layout, 200, 1), 5u);
    ASSERT_EQ(fs_fat_write(&volume, 201, END_OF_CHAIN), 1);
    EXPECT_EQ(fs_fat_read(&volume, 201), END_OF_CHAIN);
}

TEST_F(WindowTest, FatAccessOfUnmountedVolumeFails) {
    mount_fat12();
    volume.fat_type = 0;
    EXPECT_EQ(fs_fat_read(&volume, 5), 1u);
    EXPECT_EQ(fs_fat_write(&volume, 5, 0), 0);
}

class ChainTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        mount_fat12();
    }
    // Marks every cluster used except those listed.
    void fill_volume_except(std::initializer_list<uint32_t> free) {
        for (uint32_t c = 2; c < volume.cluster_limit; ++c) {
            if (std::find(free.begin(), free.end(), c) == free.end()) {
                set_fat(layout, c, 0xFFF);
            }
        }
        volume.window_sector = 0;
    }
};

TEST_F(ChainTest, FreeReleasesWholeChainAndCountsIt) {
    set_fat(layout, 5, 6);
    set_fat(layout, 6, 0xFFF);
    volume.free_clusters = 10;
    ASSERT_EQ(fs_chain_free(&volume, 5), 1);
    EXPECT_EQ(volume.free_clusters, 12u);
    EXPECT_EQ(volume.fsinfo_dirty, 1);
    ASSERT_EQ(fs_window_load(&volume, 0), 1);
    EXPECT_EQ(get_fat(layout, 5), 0u);
    EXPECT_EQ(get_fat(layout, 6), 0u);
}

TEST_F(ChainTest, FreeWithUnknownCountLeavesItUnknown) {
    set_fat(layout, 5, 0xFFF);
    ASSERT_EQ(fs_chain_free(&volume, 5), 1);
    EXPECT_EQ(volume.free_clusters, FREE_UNKNOWN);
    EXPECT_EQ(volume.fsinfo_dirty, 0);
}

TEST_F(ChainTest, FreeStopsAtEntryAlreadyFreeSoLoopsEnd) {
    set_fat(layout, 5, 6);
    set_fat(layout, 6, 7);
    set_fat(layout, 7, 5); // a loop
    set_fat(layout, 9, 10);
    set_fat(layout, 10, 0); // broken: runs into a free cluster
    volume.free_clusters = 0;
    EXPECT_EQ(fs_chain_free(&volume, 5), 1);
    EXPECT_EQ(fs_chain_free(&volume, 9), 1);
    EXPECT_EQ(volume.free_clusters, 4u);
    EXPECT_EQ(fs_chain_free(&volume, 0), 1); // a file without cluster
}

TEST_F(ChainTest, FreeReportsFatReadError) {
    set_fat(layout, 5, 6);
    set_fat(layout, 6, 0xFFF);
    volume.window_sector = 0;
    ram_card_fail_read(1);
    EXPECT_EQ(fs_chain_free(&volume, 5), 0);
}

TEST_F(ChainTest, NewChainWithoutUsableHintStartsAtClusterTwo) {
    for (uint32_t hint : {0u, volume.cluster_limit, 0xFFFFFFFFu}) {
        ChainTest::SetUp();
        volume.last_cluster = hint;
        volume.free_clusters = 1000;
        EXPECT_EQ(fs_chain_extend(&volume, 0), 2u) << hint;
        EXPECT_EQ(volume.last_cluster, 2u);
        EXPECT_EQ(volume.free_clusters, 999u);
        EXPECT_EQ(fs_fat_read(&volume, 2), 0xFFFu);
    }
}

TEST_F(ChainTest, NewChainSearchStartsAfterHintAndWraps) {
    volume.last_cluster = 500;
    EXPECT_EQ(fs_chain_extend(&volume, 0), 501u);
    fill_volume_except({3});
    volume.last_cluster = 900;
    EXPECT_EQ(fs_chain_extend(&volume, 0), 3u);
}

TEST_F(ChainTest, ExtendLinksNewClusterBehindTheLast) {
    set_fat(layout, 7, 0xFFF);
    set_fat(layout, 8, 0xFFF);
    volume.window_sector = 0;
    EXPECT_EQ(fs_chain_extend(&volume, 7), 9u);
    EXPECT_EQ(fs_fat_read(&volume, 7), 9u);
    EXPECT_EQ(fs_fat_read(&volume, 9), 0xFFFu);
    EXPECT_EQ(volume.last_cluster, 9u);
}

TEST_F(ChainTest, ExtendOfContinuingChainReturnsNextAndChangesNothing) {
    set_fat(layout, 7, 12);
    volume.window_sector = 0;
    EXPECT_EQ(fs_chain_extend(&volume, 7), 12u);
    EXPECT_EQ(volume.window_dirty, 0);
    EXPECT_EQ(volume.last_cluster, 0u);
}

TEST_F(ChainTest, ExtendOfFreeOrInvalidClusterIsAnError) {
    EXPECT_EQ(fs_chain_extend(&volume, 7), 1u); // entry 7 is free
    EXPECT_EQ(fs_chain_extend(&volume, volume.cluster_limit), 1u);
}

TEST_F(ChainTest, FullVolumeGivesNoClusterAfterOnePass) {
    fill_volume_except({});
    volume.free_clusters = 0;
    EXPECT_EQ(fs_chain_extend(&volume, 0), 0u);
    set_fat(layout, 40, 0xFFF);
    volume.window_sector = 0;
    EXPECT_EQ(fs_chain_extend(&volume, 40), 0u);
    EXPECT_EQ(volume.free_clusters, 0u);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

TEST_F(ChainTest, ExtendReportsReadAndWriteErrors) {
    volume.window_sector = 0;
    ram_card_fail_read(1);
    EXPECT_EQ(fs_chain_extend(&volume, 0), 1u);
    // A write-back that fails while the search moves on to the next FAT sector.
    fill_volume_except({400});
    ASSERT_EQ(fs_fat_write(&volume, 3, 0xFFF), 1);
    ram_card_fail_write(1);
    EXPECT_EQ(fs_chain_extend(&volume, 0), 1u);
}

// Where no write order is safe (even entries on a volume past 0xF00 clusters) the allocator
// passes over the cluster, unless the volume has no other.
TEST_F(WindowTest, Fat12AllocatorPassesOverAnEntryThatCannotBeCutSafely) {
    for (uint32_t clusters : {2000u, 4000u}) {
        SCOPED_TRACE(clusters);
        ASSERT_EQ(mount(layout_for(12, clusters, 1)), FR_OK);
        volume.last_cluster = 681;
        const uint32_t expected = clusters > 0xF00 ? 683 : 682;
        EXPECT_EQ(fs_chain_extend(&volume, 0), expected);
        ASSERT_EQ(fs_window_load(&volume, 0), 1);
        EXPECT_EQ(get_fat(layout, expected, 0), 0xFFFu);
        EXPECT_EQ(get_fat(layout, 682, 0), clusters > 0xF00 ? 0u : 0xFFFu);
    }
    // 682 the only free cluster: taken all the same.
    for (uint32_t c = 2; c < volume.cluster_limit; ++c) {
        if (c != 682) {
            set_fat(layout, c, 0xFFF);
        }
    }
    volume.window_sector = 0;
    volume.last_cluster = 100;
    EXPECT_EQ(fs_chain_extend(&volume, 0), 682u);
}

// On a large volume, a link behind an even straddling end is torn into a cluster number (683
// into 0xFAB, 4011) unless
// the new cluster is chosen so that one half of the link is harmless.
TEST_F(WindowTest, Fat12LinkBehindAStraddlingEndGoesToAClusterThatCutsSafely) {
    ASSERT_EQ(mount(layout_for(12, 4060, 1)), FR_OK);
    set_fat(layout, 682, 0xFFF);
    volume.window_sector = 0;
    const uint32_t next = fs_chain_extend(&volume, 682);
    ASSERT_EQ(fs_window_load(&volume, 0), 1);
    ASSERT_GT(next, 683u);
    EXPECT_TRUE((0xF00 | (next & 0xFF)) >= volume.cluster_limit || (next & 0xFF) == 0xFF) << next;
    EXPECT_EQ(get_fat(layout, 682, 0), next);
    EXPECT_EQ(get_fat(layout, next, 0), 0xFFFu);
    // Every cluster from 683 on that was passed over is still free.
    for (uint32_t c = 683; c < next; ++c) {
        EXPECT_EQ(get_fat(layout, c, 0), 0u) << c;
    }
    // Behind an odd end the first half is safe, except where it would make the bad mark 0xFF7.
    set_fat(layout, 1365, 0xFFF);
    set_fat(layout, 1366, 0xFFF);
    volume.window_sector = 0;
    EXPECT_EQ(fs_chain_extend(&volume, 1365), 1368u); // not 1367 = 0x557
}

} // namespace
