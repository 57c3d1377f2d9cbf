/*
 * Checks how reads, writes and seeks move data between the caller, the file object's sector buffer
 * and the card, and how they follow the cluster chain. Partial sectors go through the buffer,
 * while whole sectors at a sector boundary are transferred directly, in one run for each cluster.
 * The tests compare the card's log of data transfers with exact lists, so an extra or split
 * transfer fails even if the bytes are right. Counters are usually cleared just before the
 * measured call, because the open itself reads the card. Damaged chains, full volumes and card
 * faults show which state a failed call leaves behind for the close.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "tests/filesystem/file_fixture.h"

namespace {

class FileTransferTest : public FileTest {
  protected:
    // The expected bytes of the file placed on the card; tests that overwrite the file change this
    // copy too.
    std::vector<uint8_t> content;

    // FAT16, two FATs, 4-sector clusters; BIG.BIN holds 6000 bytes in clusters 5, 9, 6.
    void start_big(uint8_t cluster_size = 4) {
        start(layout_for(16, 5000, cluster_size));
        content = pattern(6000);
        std::vector<uint32_t> chain = {5, 9, 6};
        // Smaller clusters need a longer chain. With one sector per cluster, 6000 bytes take
        // twelve, so 16, 26 and so on up to 96 are added; with four sectors the three given
        // clusters hold 6144 bytes and suffice.
        while (chain.size() * cluster_size * 512 < content.size()) {
            chain.push_back(chain.back() + 10);
        }
        place_file(0, "BIG     BIN", chain, content);
        mount_now();
    }

    // Turns the logged transfers of the data area into pairs of first sector and sector count. FAT
    // and root directory traffic is left out, so the lists depend on file data alone.
    std::vector<std::pair<uint32_t, uint32_t>> data_runs(CardOp op) const {
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (const CardEvent& event : data_events(op)) {
            runs.emplace_back(event.sector, event.count);
        }
        return runs;
    }

    // The index counts sectors inside the cluster from 0 and has to stay below the cluster size.
    uint32_t sector_of(uint32_t cluster, uint32_t index = 0) const {
        return layout.cluster_sector(cluster) + index;
    }

    // Writes the bytes in equal pieces with a shorter last one: 4608 bytes in pieces of 100 end
    // with a piece of 8. It returns void because ASSERT_EQ demands it, and a failure there ends
    // this helper but not the calling test.
    void write_all(const std::vector<uint8_t>& bytes, uint32_t piece) {
        for (uint32_t at = 0; at < bytes.size(); at += piece) {
            const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(bytes.size()) - at);
            uint32_t written = 0;
            ASSERT_EQ(file_write(&file, bytes.data() + at, n, &written), FR_OK);
            ASSERT_EQ(written, n);
        }
    }
};

// The first read loads the sector into the file's buffer and the second is served from it.
TEST_F(FileTransferTest, TwoSmallReadsCostOneSectorRead) {
    start_big();
    ASSERT_EQ(file_open(&file, "BIG.BIN", MODE_READ), FR_OK);
    ram_card_clear_counters();
    uint8_t bytes[200];
    uint32_t got = 0;
    ASSERT_EQ(file_read(&file, bytes, 100, &got), FR_OK);
    ASSERT_EQ(file_read(&file, bytes + 100, 100, &got), FR_OK);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(ram_card_counters().read_calls, 1u);
    EXPECT_EQ(ram_card_counters().sectors_read, 1u);
    EXPECT_TRUE(std::equal(bytes, bytes + 200, content.begin()));
}

// From the middle of a sector over three clusters: the partial sectors through the buffer, every
// run of whole sectors in one direct read, never across a cluster's end.
TEST_F(FileTransferTest, ReadAcrossClustersUsesOneDirectReadPerRun) {
    start_big();
    ASSERT_EQ(file_open(&file, "BIG.BIN", MODE_READ), FR_OK);
    // The log is not cleared after this seek, which stops in mid-sector and loads that sector, so
    // the first pair of the expected list is already due here.
    ASSERT_EQ(file_seek(&file, 300), FR_OK);
    std::vector<uint8_t> bytes(5000);
    uint32_t got = 0;
    ASSERT_EQ(file_read(&file, bytes.data(), 5000, &got), FR_OK);
    EXPECT_EQ(got, 5000u);
    EXPECT_EQ(file.fptr, 5300u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin() + 300));
    // Bytes 300 to 511 come from the buffer, then three whole sectors finish cluster 5, four fill
    // cluster 9 and two start cluster 6. The last 180 bytes need the buffer again: 212 + 1536 +
    // 2048 + 1024 + 180 = 5000.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{sector_of(5), 1},
                                                                 {sector_of(5, 1), 3},
                                                                 {sector_of(9), 4},
                                                                 {sector_of(6), 2},
                                                                 {sector_of(6, 2), 1}};
    EXPECT_EQ(data_runs(CardOp::Read), expected);
    EXPECT_TRUE(data_runs(CardOp::Write).empty());
    EXPECT_EQ(file.current_cluster, 6u);
}

TEST_F(FileTransferTest, ReadsStopAtTheEndOfTheFile) {
    struct Case {
        uint32_t position, asked, expected;
    };
    // The file has 1200 bytes, so 300 asked for at 1000 yield 200, and at 1200 nothing is left.
    // The last case takes exactly the final byte.
    const Case cases[] = {{1000, 300, 200}, {1200, 10, 0}, {0, 5000, 1200}, {1199, 1, 1}};
    start(layout_for(16, 5000, 1));
    content = pattern(1200);
    place_file(0, "F       BIN", {5, 6, 7}, content);
    place_file(1, "EMPTY      ", {}, {});
    mount_now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        ASSERT_EQ(file_open(&file, "F.BIN", MODE_READ), FR_OK);
        ASSERT_EQ(file_seek(&file, c.position), FR_OK);
        std::vector<uint8_t> bytes(c.asked + 1, 0);
        // The start value 99 shows that the count is stored even when it is 0.
        uint32_t got = 99;
        ASSERT_EQ(file_read(&file, bytes.data(), c.asked, &got), FR_OK);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(file.fptr, c.position + c.expected);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + got, content.begin() + c.position));
    }
    // An empty file has no cluster at all, so the read must end on the size before it looks for a
    // sector.
    ASSERT_EQ(file_open(&file, "EMPTY", MODE_READ), FR_OK);
    ram_card_clear_counters();
    uint8_t byte;
    uint32_t got = 99;
    EXPECT_EQ(file_read(&file, &byte, 1, &got), FR_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ram_card_counters().read_calls, 0u);
}

// A chain shorter than the size (or pointing outside the volume) stops read, write and seek
// with FR_RW_ERROR, and from then on the object refuses all three; the close still works.
TEST_F(FileTransferTest, BrokenChainSetsTheErrorStateForReadWriteAndSeek) {
    enum class Op { Read, Write, Seek };
    struct Case {
        const char* what;
        Op op;
        uint32_t start_cluster;
        uint32_t done; // bytes moved before the break
    };
    // One cluster holds four sectors, so 2048 bytes pass before the FAT is asked for the next one.
    // Valid clusters run from 2 to 5001, which makes 1 and 6000 unusable from the start and leaves
    // nothing moved.
    const Case cases[] = {
        {"read", Op::Read, 5, 2048},
        {"write", Op::Write, 5, 2048},
        {"seek", Op::Seek, 5, 0},
        {"read from cluster 1", Op::Read, 1, 0},
        {"write from cluster 1", Op::Write, 1, 0},
        {"read past the volume", Op::Read, 6000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(layout_for(16, 5000, 4));
        content = pattern(6000);
        place_file(0, "BROKEN  BIN", {5}, content); // 6000 bytes claimed, one cluster held
        set_fat(layout, 5, 0);                      // and the FAT calls that cluster free
        // The entry is replaced so that the start cluster can differ from the one that holds the
        // data.
        put_entry(root_sector(layout), 0, {"BROKEN  BIN", ATTR_ARCHIVE, c.start_cluster, 6000});
        mount_now();
        ASSERT_EQ(file_open(&file, "BROKEN.BIN", MODE_READ | MODE_WRITE), FR_OK);
        std::vector<uint8_t> bytes(6000);
        uint32_t moved = 0;
        switch (c.op) {
        case Op::Read:
            EXPECT_EQ(file_read(&file, bytes.data(), 6000, &moved), FR_RW_ERROR);
            EXPECT_EQ(moved, c.done);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + moved, content.begin()));
            break;
        case Op::Write:
            EXPECT_EQ(file_write(&file, bytes.data(), 6000, &moved), FR_RW_ERROR);
            EXPECT_EQ(moved, c.done);
            break;
        case Op::Seek:
            // Offset 3000 lies beyond the first cluster, so the seek must follow the broken link;
            // the position then stays at 0.
            EXPECT_EQ(file_seek(&file, 3000), FR_RW_ERROR);
            EXPECT_EQ(file.fptr, c.done);
            break;
        }
        EXPECT_TRUE(file.flags & FILE_ERROR);
        // One byte at the current position and a seek to 0 would be harmless in themselves, so it
        // is the error flag that refuses them.
        EXPECT_EQ(file_read(&file, bytes.data(), 1, &moved), FR_RW_ERROR);
        EXPECT_EQ(file_write(&file, bytes.data(), 1, &moved), FR_RW_ERROR);
        EXPECT_EQ(file_seek(&file, 0), FR_RW_ERROR);
        EXPECT_EQ(file_close(&file), FR_OK);
        EXPECT_EQ(ram_card_counters().out_of_range, 0u);
        // Nothing below the data area was ever taken for file data.
        for (const CardEvent& event : ram_card_log()) {
            if (event.op == CardOp::Write) {
                // The limit is the start of the FAT and not of the data area, because closing a
                // modified file also writes its directory entry, which lies between the two.
                EXPECT_GE(event.sector, layout.fat_start());
            }
        }
    }
}

TEST_F(FileTransferTest, AppendingReadsNothing) {
    start_big();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    ram_card_clear_counters();
    const std::vector<uint8_t> bytes = pattern(4608, 2);
    // Pieces of 100 bytes straddle sector boundaries, for example at 500 to 599. The sector that
    // begins there lies past the end of the file, so there is nothing on the card worth loading.
    write_all(bytes, 100);
    EXPECT_TRUE(data_runs(CardOp::Read).empty());
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(read_back("NEW.BIN"), bytes);

    // Appending to an existing file whose size ends on a sector boundary reads nothing either.
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_OPEN_ALWAYS), FR_OK);
    // 4608 is exactly nine sectors, so the seek stops on a boundary. Of the 900 bytes that follow,
    // 512 go directly to the card and 388 wait in the buffer.
    ASSERT_EQ(file_seek(&file, 4608), FR_OK);
    ram_card_clear_counters();
    std::vector<uint8_t> more = pattern(900, 3);
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, more.data(), 900, &written), FR_OK);
    EXPECT_TRUE(data_runs(CardOp::Read).empty());
    ASSERT_EQ(file_close(&file), FR_OK);
    std::vector<uint8_t> expected = bytes;
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(read_back("NEW.BIN"), expected);
}

TEST_F(FileTransferTest, WholeSectorsAtABoundaryGoStraightToTheCard) {
    start_big();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    ram_card_clear_counters();
    const std::vector<uint8_t> bytes = pattern(512 * 10, 4);
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, bytes.data(), 512, &written), FR_OK);
    // The sector went past the buffer, so the buffer has nothing to write back.
    EXPECT_FALSE(file.flags & FILE_BUFFER_DIRTY);
    const uint32_t first = file.start_cluster;
    EXPECT_EQ(data_runs(CardOp::Write),
              (std::vector<std::pair<uint32_t, uint32_t>>{{sector_of(first), 1}}));
    ram_card_clear_counters();
    // The first cluster has three sectors left, so the nine split into 3, 4 and 2.
    ASSERT_EQ(file_write(&file, bytes.data() + 512, 512 * 9, &written), FR_OK);
    EXPECT_EQ(written, 512u * 9);
    EXPECT_FALSE(file.flags & FILE_BUFFER_DIRTY);
    // The expected list relies on three consecutive clusters, so the test stops here if they were
    // allocated otherwise.
    ASSERT_EQ(file.current_cluster, first + 2);
    // Although the clusters are neighbours on the card, a run still ends at each cluster's end.
    EXPECT_EQ(data_runs(CardOp::Write),
              (std::vector<std::pair<uint32_t, uint32_t>>{
                  {sector_of(first, 1), 3}, {sector_of(first + 1), 4}, {sector_of(first + 2), 2}}));
    EXPECT_TRUE(data_runs(CardOp::Read).empty());
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(read_back("NEW.BIN"), bytes);
}

TEST_F(FileTransferTest, OneByteIntoTheMiddleReadsItsSectorAndWritesItOnce) {
    start_big();
    ASSERT_EQ(file_open(&file, "BIG.BIN", MODE_READ | MODE_WRITE), FR_OK);
    // 2600 - 2048 is 552, which is byte 40 of the sector with index 1 in the second cluster of the
    // chain.
    ASSERT_EQ(file_seek(&file, 2600), FR_OK); // cluster 9, its second sector
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, "!", 1, &written), FR_OK);
    EXPECT_EQ(file.file_size, 6000u);
    EXPECT_EQ(data_runs(CardOp::Read),
              (std::vector<std::pair<uint32_t, uint32_t>>{{sector_of(9, 1), 1}}));
    // The changed byte stays in the buffer until the close. The log still runs from before the
    // seek, so the single read was not repeated by the write.
    EXPECT_TRUE(data_runs(CardOp::Write).empty());
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(data_runs(CardOp::Write),
              (std::vector<std::pair<uint32_t, uint32_t>>{{sector_of(9, 1), 1}}));
    content[2600] = '!';
    EXPECT_EQ(read_back("BIG.BIN"), content);
    EXPECT_EQ(le32(root_entry(0), DIR_SIZE), 6000u);
}

// A partial sector past the end is not read first; what the piece leaves uncovered goes to the
// card as zeros, not as whatever the file buffer or the cluster held before.
TEST_F(FileTransferTest, NewPartialSectorIsZeroedBeyondThePiece) {
    start(layout_for(16, 5000, 1));
    place_file(0, "OLD     BIN", {40}, pattern(512, 9));
    // The free clusters where the new file is expected are filled with 0xAA, so bytes left over
    // from the card would show up. OLD.BIN sits apart in cluster 40.
    const std::vector<uint8_t> junk(512, 0xAA);
    for (uint32_t cluster = 2; cluster < 10; ++cluster) {
        ram_card_poke(layout.cluster_sector(cluster), junk.data());
    }
    mount_now();
    // The object's buffer holds another file's sector first.
    ASSERT_EQ(file_open(&file, "OLD.BIN", MODE_READ), FR_OK);
    uint8_t byte;
    uint32_t moved = 0;
    ASSERT_EQ(file_read(&file, &byte, 1, &moved), FR_OK);
    // The same object is opened again without a close, so the buffer memory can still carry the
    // bytes of OLD.BIN.
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    ASSERT_EQ(file_write(&file, "0123456789", 10, &moved), FR_OK);
    const std::vector<uint8_t> data(512, 0x55);
    // 502 bytes complete the first sector and the remaining 10 begin the second, whose other 502
    // bytes no write has supplied.
    ASSERT_EQ(file_write(&file, data.data(), 512, &moved), FR_OK); // into a second sector
    ASSERT_EQ(file_close(&file), FR_OK);
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_READ), FR_OK);
    const auto first = sector_bytes(layout.cluster_sector(file.start_cluster));
    // With one sector per cluster the second sector is the second cluster, which is looked up in
    // the chain on the card.
    const auto second = sector_bytes(layout.cluster_sector(chain_on_card(file.start_cluster)[1]));
    EXPECT_EQ(std::string(first.begin(), first.begin() + 10), "0123456789");
    EXPECT_TRUE(std::all_of(first.begin() + 10, first.end(), [](uint8_t b) { return b == 0x55; }));
    EXPECT_TRUE(
        std::all_of(second.begin(), second.begin() + 10, [](uint8_t b) { return b == 0x55; }));
    EXPECT_TRUE(std::all_of(second.begin() + 10, second.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FileTransferTest, ShortWriteOnAFullVolumeResumesOnceSpaceIsFreed) {
    // Twenty clusters are numbered 2 to 21. The filler takes fourteen of them, up to 15, and
    // leaves six.
    start(layout_for(12, 20, 1));
    std::vector<uint32_t> filler;
    for (uint32_t cluster = 2; cluster < 16; ++cluster) {
        filler.push_back(cluster);
    }
    place_file(0, "FILLER  BIN", filler, pattern(14 * 512, 5));
    mount_now();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    const std::vector<uint8_t> bytes = pattern(5000, 6);
    uint32_t written = 0;
    // A full volume is not an error: the call returns FR_OK with a short count, so callers have to
    // compare the count with what they asked for.
    ASSERT_EQ(file_write(&file, bytes.data(), 5000, &written), FR_OK);
    EXPECT_EQ(written, 6u * 512); // clusters 16 to 21
    EXPECT_EQ(file.file_size, written);
    EXPECT_EQ(file.fptr, written);
    EXPECT_TRUE(file.flags & FILE_MODIFIED);
    // Even a write that places nothing keeps the object out of the error state, which is what
    // allows it to go on later.
    ASSERT_EQ(file_write(&file, bytes.data() + written, 100, &written), FR_OK);
    EXPECT_EQ(written, 0u);

    FileObject other{};
    // Creating over FILLER.BIN releases its fourteen clusters while the first file stays open and
    // modified.
    ASSERT_EQ(file_open(&other, "FILLER.BIN", MODE_WRITE | MODE_CREATE_ALWAYS), FR_OK);
    ASSERT_EQ(file_close(&other), FR_OK);
    // Writing resumes at 3072, which is six sectors. The remaining 1928 bytes need four more
    // clusters, ten in all.
    ASSERT_EQ(file_write(&file, bytes.data() + 3072, 5000 - 3072, &written), FR_OK);
    EXPECT_EQ(written, 5000u - 3072);
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(read_back("NEW.BIN"), bytes);
    EXPECT_EQ(chain_on_card(entry_start(root_entry(1))).size(), 10u);
}

// A card error part-way still records the size and the modification for what was written.
TEST_F(FileTransferTest, WriteErrorStillRecordsWhatWasWritten) {
    start_big();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    const std::vector<uint8_t> bytes = pattern(4000, 7);
    // The first 512 bytes go directly to the card and the other 488 wait in the buffer.
    write_all({bytes.begin(), bytes.begin() + 1000}, 1000);
    ram_card_fail_write(1); // the buffered sector, when the write reaches byte 1024
    uint32_t written = 0;
    EXPECT_EQ(file_write(&file, bytes.data() + 1000, 3000, &written), FR_RW_ERROR);
    // 24 bytes filled the buffered sector before its write failed. They count as written because
    // the buffer keeps them for another attempt.
    EXPECT_EQ(written, 24u);
    EXPECT_EQ(file.file_size, 1024u);
    EXPECT_TRUE(file.flags & FILE_MODIFIED);
    EXPECT_TRUE(file.flags & FILE_ERROR);
    ASSERT_EQ(file_close(&file), FR_OK); // writes the buffer again
    // All 1024 reported bytes are on the card after the close, those of the failed write included.
    EXPECT_EQ(read_back("NEW.BIN"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1024));
}

// An error result of the chain extension never becomes the file's first or current cluster.
TEST_F(FileTransferTest, FailedAllocationNeverReachesTheEntry) {
    start_big();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    // The open has left the directory sector in the window, so the search for a free cluster has
    // to read the FAT.
    ram_card_fail_read(1); // the FAT sector, when the first cluster is searched
    uint32_t written = 0;
    EXPECT_EQ(file_write(&file, "x", 1, &written), FR_RW_ERROR);
    // Zero stands for a file without clusters, and the entry has to keep that value together with
    // the size 0.
    EXPECT_EQ(file.start_cluster, 0u);
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(entry_start(root_entry(1)), 0u);
    EXPECT_EQ(le32(root_entry(1), DIR_SIZE), 0u);

    // 2048 bytes fill one cluster exactly, so byte 2049 forces the chain to be extended.
    const std::vector<uint8_t> bytes = pattern(2049, 8);
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_ALWAYS), FR_OK);
    ASSERT_EQ(file_write(&file, bytes.data(), 2048, &written), FR_OK);
    ASSERT_EQ(file_sync(&file), FR_OK); // the window leaves the FAT
    const uint32_t first = file.start_cluster;
    ram_card_fail_read(1);
    EXPECT_EQ(file_write(&file, bytes.data() + 2048, 1, &written), FR_RW_ERROR);
    // The object still points to the last good cluster, so the close can record a size and chain
    // that agree.
    EXPECT_EQ(file.current_cluster, first);
    ASSERT_EQ(file_close(&file), FR_OK);
    EXPECT_EQ(entry_start(root_entry(1)), first);
    EXPECT_EQ(le32(root_entry(1), DIR_SIZE), 2048u);
    EXPECT_EQ(chain_on_card(first), std::vector<uint32_t>{first});
}

TEST_F(FileTransferTest, SeekPositionsOnTheChain) {
    start(layout_for(16, 5000, 1));
    content = pattern(2000);
    place_file(0, "F       BIN", {5, 9, 6, 7}, content);
    mount_now();
    ASSERT_EQ(file_open(&file, "F.BIN", MODE_READ), FR_OK);
    ram_card_clear_counters();
    ASSERT_EQ(file_seek(&file, 1024), FR_OK);
    // On a cluster boundary the seek stays at the end of the cluster just passed, here 9, and
    // doesn't step on to 6. No data sector is loaded, and the next read makes the step.
    EXPECT_EQ(file.current_sector, sector_of(9));
    EXPECT_EQ(file.current_cluster, 9u);
    EXPECT_EQ(file.sectors_left, 1);
    EXPECT_TRUE(data_runs(CardOp::Read).empty());
    uint8_t bytes[10];
    uint32_t got = 0;
    ASSERT_EQ(file_read(&file, bytes, 10, &got), FR_OK);
    EXPECT_EQ(file.current_cluster, 6u);
    EXPECT_TRUE(std::equal(bytes, bytes + 10, content.begin() + 1024));

    ram_card_clear_counters();
    ASSERT_EQ(file_seek(&file, 0), FR_OK);
    EXPECT_EQ(file.fptr, 0u);
    EXPECT_EQ(file.sectors_left, 1);
    // Position 0 needs neither the chain nor a sector, so the card is left alone.
    EXPECT_EQ(ram_card_counters().read_calls + ram_card_counters().write_calls, 0u);

    ASSERT_EQ(file_seek(&file, 1500), FR_OK); // mid-sector: its sector is in the buffer
    // Bytes 1024 to 1535 belong to the third cluster, 6. Its sector is loaded again although a
    // read before the seek to 0 had used it.
    EXPECT_EQ(data_runs(CardOp::Read),
              (std::vector<std::pair<uint32_t, uint32_t>>{{sector_of(6), 1}}));
    ASSERT_EQ(file_read(&file, bytes, 10, &got), FR_OK);
    EXPECT_TRUE(std::equal(bytes, bytes + 10, content.begin() + 1500));

    ASSERT_EQ(file_seek(&file, 9999), FR_OK); // read-only: stops at the end
    EXPECT_EQ(file.fptr, 2000u);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

TEST_F(FileTransferTest, SeekWritesADirtyBufferBackEvenInPlace) {
    start_big();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, "abc", 3, &written), FR_OK);
    ram_card_clear_counters();
    // The target equals the current position, but the buffer is still written, so a seek can be
    // relied on to put pending bytes on the card.
    ASSERT_EQ(file_seek(&file, 3), FR_OK);
    EXPECT_EQ(data_runs(CardOp::Write),
              (std::vector<std::pair<uint32_t, uint32_t>>{{sector_of(file.start_cluster), 1}}));
    EXPECT_FALSE(file.flags & FILE_BUFFER_DIRTY);
}

TEST_F(FileTransferTest, WritableSeekStretchesTheFile) {
    start_big();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_READ | MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    // The file is empty, so all of its clusters come from the seek: 5000 bytes take three clusters
    // of 2048, and 5000 - 4096 = 904 lies in the second sector of the last one.
    ASSERT_EQ(file_seek(&file, 5000), FR_OK);
    EXPECT_EQ(file.fptr, 5000u);
    EXPECT_EQ(file.file_size, 5000u);
    EXPECT_TRUE(file.flags & FILE_MODIFIED);
    // The first two clusters are expected side by side, and the last is taken from where the seek
    // stopped.
    const std::vector<uint32_t> chain = {file.start_cluster, file.start_cluster + 1,
                                         file.current_cluster};
    EXPECT_EQ(file.current_sector, sector_of(file.current_cluster, 1));
    uint32_t written = 0;
    ASSERT_EQ(file_write(&file, "end", 3, &written), FR_OK);
    ASSERT_EQ(file_close(&file), FR_OK);
    // The three bytes are written behind the stretched part, so the size becomes 5003 without a
    // further cluster.
    EXPECT_EQ(le32(root_entry(1), DIR_SIZE), 5003u);
    EXPECT_EQ(chain_on_card(entry_start(root_entry(1))), chain);
    const std::vector<uint8_t> back = read_back("NEW.BIN");
    ASSERT_EQ(back.size(), 5003u);
    EXPECT_EQ(std::string(back.end() - 3, back.end()), "end");
}

TEST_F(FileTransferTest, WritableSeekOnAFullVolumeStaysAtZero) {
    start(layout_for(12, 4, 1));
    place_file(0, "FILLER  BIN", {2, 3, 4, 5}, pattern(2048));
    mount_now();
    ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
    // All four clusters, 2 to 5, are taken. The seek still returns FR_OK, so only the position
    // tells the caller that the target was not reached.
    EXPECT_EQ(file_seek(&file, 3000), FR_OK);
    EXPECT_EQ(file.fptr, 0u);
    EXPECT_EQ(file.file_size, 0u);
    EXPECT_EQ(file.start_cluster, 0u);
}

// Without write access a seek allocates nothing: a size without a cluster is damage.
TEST_F(FileTransferTest, SeekWithoutWriteNeverAllocates) {
    start_big();
    put_entry(root_sector(layout), 1, {"NOCHAIN BIN", ATTR_ARCHIVE, 0, 3000});
    // The entry was added under a mounted volume, so the volume is mounted once more before it is
    // used.
    mount_now();
    ASSERT_EQ(file_open(&file, "NOCHAIN.BIN", MODE_READ), FR_OK);
    ram_card_clear_counters();
    EXPECT_EQ(file_seek(&file, 100), FR_RW_ERROR);
    EXPECT_TRUE(file.flags & FILE_ERROR);
    EXPECT_EQ(file.start_cluster, 0u);
    // A clean window shows that no FAT change is waiting to be written either.
    EXPECT_EQ(volume.window_dirty, 0);
    EXPECT_EQ(ram_card_counters().write_calls, 0u);
}

// A start cluster outside the volume is refused before any sector is computed from it.
TEST_F(FileTransferTest, SeekRefusesAStartClusterOutsideTheVolume) {
    // Cluster 1 lies below the first valid number, 5002 is the first one above 5000 clusters, and
    // 0xFFFF is an end mark of FAT16.
    for (uint32_t start_cluster : {1u, 5002u, 0xFFFFu}) {
        for (uint8_t mode : {uint8_t(MODE_READ), uint8_t(MODE_READ | MODE_WRITE)}) {
            // Offset 100 needs just the start cluster, while 600 would also have to follow its
            // link in the FAT.
            for (uint32_t offset : {100u, 600u}) {
                SCOPED_TRACE(std::to_string(start_cluster) + " mode " + std::to_string(mode) +
                             " offset " + std::to_string(offset));
                start(layout_for(16, 5000, 1));
                put_entry(root_sector(layout), 0,
                          {"DAMAGED BIN", ATTR_ARCHIVE, start_cluster, 3000});
                mount_now();
                // The open accepts the damaged entry; the cluster number is checked when the seek
                // first needs it.
                ASSERT_EQ(file_open(&file, "DAMAGED.BIN", mode), FR_OK);
                ram_card_clear_counters();
                EXPECT_EQ(file_seek(&file, offset), FR_RW_ERROR);
                EXPECT_TRUE(file.flags & FILE_ERROR);
                EXPECT_EQ(ram_card_counters().read_calls + ram_card_counters().write_calls, 0u);
                // The refused seek changed nothing, so the close has nothing to record.
                EXPECT_EQ(file_close(&file), FR_OK);
            }
        }
    }
}

// A stretch that fails part-way keeps the clusters it linked: size and modification cover them,
// so the close records a chain that matches the size.
TEST_F(FileTransferTest, FailedStretchStillRecordsWhatItAllocated) {
    struct Case {
        const char* what;
        uint32_t offset;
        bool fail_fat_sector; // else the data sector at the end of the stretch
        uint32_t size, clusters;
    };
    // A FAT16 sector holds 256 links, so 254 and 255 are the last in the first FAT sector. The
    // first case needs five clusters and gets only those two, 1024 bytes. The second needs three
    // and links them all, but cannot load the data sector of cluster 256, so the full size of 1124
    // stands.
    const Case cases[] = {{"FAT sector unreadable", 4 * 512 + 100, true, 1024, 2},
                          {"last sector unreadable", 2 * 512 + 100, false, 1124, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(layout_for(16, 5000, 1));
        for (uint32_t cluster = 2; cluster < 254; ++cluster) {
            // Every cluster below 254 is marked as taken, so the allocation starts two links
            // before the end of the FAT sector.
            set_fat(layout, cluster, 0x0FFFFFFF); // the rest of the first FAT sector is free
        }
        mount_now();
        ASSERT_EQ(file_open(&file, "NEW.BIN", MODE_WRITE | MODE_CREATE_NEW), FR_OK);
        // The fault is tied to a sector and not to a count, so it strikes whenever that sector is
        // read.
        ram_card_fail_sector_read(c.fail_fat_sector ? layout.fat_start() + 1
                                                    : layout.cluster_sector(256));
        EXPECT_EQ(file_seek(&file, c.offset), FR_RW_ERROR);
        EXPECT_TRUE(file.flags & FILE_ERROR);
        EXPECT_TRUE(file.flags & FILE_MODIFIED);
        // The size covers what was linked, even though the seek as a whole failed.
        EXPECT_EQ(file.file_size, c.size);
        ASSERT_EQ(file_close(&file), FR_OK);
        const std::vector<uint8_t> entry = root_entry(0);
        EXPECT_EQ(entry_start(entry), 254u);
        EXPECT_EQ(le32(entry, DIR_SIZE), c.size);
        EXPECT_EQ(chain_on_card(254).size(), c.clusters);
    }
}

// Whatever card read fails while a file is read, the result is FR_RW_ERROR and every byte
// reported as read is the file's own.
TEST_F(FileTransferTest, FailedCardReadAtEachStepOfAReadIsReported) {
    // A number beyond the reads that take place leaves the run without a fault, and it must then
    // deliver the whole file.
    for (uint32_t nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(nth);
        start_big();
        ASSERT_EQ(file_open(&file, "BIG.BIN", MODE_READ), FR_OK);
        ram_card_fail_read(nth);
        std::vector<uint8_t> bytes(6000);
        uint32_t done = 0;
        uint32_t total = 0;
        FsResult result = FR_OK;
        // The pieces add up to 6000 and mix both paths: 100 bytes from the buffer, 2000 across a
        // cluster's end, 412 inside one sector, then 3488 with whole sectors and a partial end.
        for (uint32_t piece : {100u, 2000u, 412u, 3488u}) {
            result = file_read(&file, bytes.data() + total, piece, &done);
            // The count is added before the result is looked at, because a failed read also
            // reports the bytes it delivered before the fault.
            total += done;
            if (result != FR_OK) {
                break;
            }
        }
        EXPECT_TRUE(result == FR_OK || result == FR_RW_ERROR) << result;
        // Success and a complete file must coincide: a short total with FR_OK would hide the
        // fault, and an error after all bytes would be a false alarm.
        EXPECT_EQ(result == FR_OK, total == 6000u);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + total, content.begin()));
        EXPECT_EQ(ram_card_counters().write_calls, 0u);
    }
}

} // namespace
