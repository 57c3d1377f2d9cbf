// Set-up shared by the tests of the file operations: files placed on the card without the
// module, and views of the card log split into data and metadata transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filesystem/fat_layout.h"
#include "tests/filesystem/fake_clock.h"
#include "tests/filesystem/fs_fixture.h"
#include "tests/support/byte_pattern.h"

class FileTest : public FsTest {
  protected:
    FileObject file{};

    void SetUp() override {
        FsTest::SetUp();
        fake_clock_set({2024, 1, 1, 0, 0, 0});
    }

    // Writes `data` into the clusters of `chain` (linked in that order) and a root entry for it.
    void place_file(uint32_t index, const std::string& name11, const std::vector<uint32_t>& chain,
                    const std::vector<uint8_t>& data, uint8_t attributes = ATTR_ARCHIVE,
                    uint32_t size = 0xFFFFFFFF) {
        const uint32_t cluster_bytes = layout.cluster_size * 512u;
        for (size_t i = 0; i < chain.size(); ++i) {
            set_fat(layout, chain[i], i + 1 < chain.size() ? chain[i + 1] : 0x0FFFFFFF);
            for (uint32_t s = 0; s < layout.cluster_size; ++s) {
                uint8_t sector[512] = {};
                const size_t from = i * cluster_bytes + s * 512u;
                for (size_t k = 0; k < 512 && from + k < data.size(); ++k) {
                    sector[k] = data[from + k];
                }
                ram_card_poke(layout.cluster_sector(chain[i]) + s, sector);
            }
        }
        put_entry(root_sector(layout), index,
                  {name11, attributes, chain.empty() ? 0u : chain[0],
                   size == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : size});
    }

    // Builds the layout and mounts it, leaving the counters at zero.
    void start(const Layout& l) {
        layout = l;
        build_volume(layout);
    }

    void mount_now() { ASSERT_EQ(remount(), FR_OK); }

    bool in_data_area(uint32_t sector) const { return sector >= layout.data_start(); }

    // Card calls that moved file data (data area outside the root cluster of FAT32).
    std::vector<CardEvent> data_events(CardOp op) const {
        std::vector<CardEvent> events;
        for (const CardEvent& event : ram_card_log()) {
            if (event.op == op && in_data_area(event.sector) &&
                !(layout.fat_bits == 32 && event.sector >= root_sector(layout) &&
                  event.sector < root_sector(layout) + layout.cluster_size)) {
                events.push_back(event);
            }
        }
        return events;
    }

    // The 32 bytes of root entry `index` on the card.
    std::vector<uint8_t> root_entry(uint32_t index) const {
        const auto sector = sector_bytes(root_sector(layout) + index / 16);
        return {sector.begin() + index % 16 * 32, sector.begin() + index % 16 * 32 + 32};
    }

    static uint32_t le32(const std::vector<uint8_t>& bytes, uint32_t at) {
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
               static_cast<uint32_t>(bytes[at + 3]) << 24;
    }
    static uint32_t le16(const std::vector<uint8_t>& bytes, uint32_t at) {
        return bytes[at] | bytes[at + 1] << 8;
    }
    static uint32_t entry_start(const std::vector<uint8_t>& entry) {
        return le16(entry, DIR_CLUSTER_HIGH) << 16 | le16(entry, DIR_CLUSTER_LOW);
    }

    // The whole file read through a fresh object.
    std::vector<uint8_t> read_back(const char* path) {
        FileObject reader{};
        std::vector<uint8_t> bytes;
        EXPECT_EQ(file_open(&reader, path, MODE_READ), FR_OK) << path;
        if (reader.volume == nullptr) {
            return bytes;
        }
        bytes.resize(reader.file_size);
        uint32_t got = 0;
        EXPECT_EQ(file_read(&reader, bytes.data(), reader.file_size, &got), FR_OK);
        EXPECT_EQ(got, reader.file_size);
        EXPECT_EQ(file_close(&reader), FR_OK);
        return bytes;
    }

    // The chain of a file as the card's first FAT holds it, up to its end mark.
    std::vector<uint32_t> chain_on_card(uint32_t start) const {
        std::vector<uint32_t> chain;
        const uint32_t limit = layout.clusters() + 2;
        for (uint32_t c = start; c >= 2 && c < limit && chain.size() <= limit;
             c = get_fat(layout, c)) {
            chain.push_back(c);
        }
        return chain;
    }
};
