/*
 * Plays the host side of the SPI bus: frames, responses, data blocks and busy periods are all
 * built on bench_clock, the one place where bytes reach the card and the fake time moves forward.
 * A session runs bench_start, bench_initialise, then commands followed by the matching block or
 * busy helper, and ends with bench_stop. bench_image_sector and bench_fill_sector go around the
 * bus straight to the image, so stored data can be checked without using the card's own read path.
 */
#include "card_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

void bench_start(CardBench& bench, const CardConfig& config, uint64_t sectors) {
    char name[] = "/tmp/tavrek-sim-card-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp serves only to find a unique name; the file is removed again so that image_open
    // begins with nothing at that path.
    unlink(name);
    bench.path = name;
    std::string error;
    std::string note;
    ASSERT_TRUE(image_open(bench.path, sectors * 512, true, bench.image, error, note)) << error;
    CardRegisters regs;
    ASSERT_TRUE(registers_derive(config.kind, sectors, regs, error, note)) << error;
    card_power_on(bench.card, config, regs, &bench.image);
}

void bench_stop(CardBench& bench) {
    image_close(bench.image);
    if (!bench.path.empty()) {
        unlink(bench.path.c_str());
    }
    // With the path cleared, a second stop skips the unlink. Tests depend on this when they stop
    // the bench at the top of a loop and again in TearDown.
    bench.path.clear();
    bench.now_us = 1000;
}

uint8_t bench_clock(CardBench& bench, uint8_t mosi) {
    // One byte costs 10 us, so 100 bytes make 1 ms. Tests of millisecond delays count on this
    // rate.
    bench.now_us += 10;
    return card_clock(bench.card, mosi, bench.now_us);
}

void bench_deselected_clocks(CardBench& bench, int bytes) {
    card_set_selected(bench.card, false);
    for (int i = 0; i < bytes; ++i) {
        bench_clock(bench);
    }
}

void bench_select(CardBench& bench, bool selected) {
    card_set_selected(bench.card, selected);
}

void bench_frame(CardBench& bench, uint8_t index, uint32_t argument, uint8_t crc) {
    uint8_t frame[6] = {static_cast<uint8_t>(0x40 | index),   static_cast<uint8_t>(argument >> 24),
                        static_cast<uint8_t>(argument >> 16), static_cast<uint8_t>(argument >> 8),
                        static_cast<uint8_t>(argument),       crc};
    for (uint8_t b : frame) {
        bench_clock(bench, b);
    }
}

void bench_frame_crc(CardBench& bench, uint8_t index, uint32_t argument) {
    uint8_t head[5] = {static_cast<uint8_t>(0x40 | index), static_cast<uint8_t>(argument >> 24),
                       static_cast<uint8_t>(argument >> 16), static_cast<uint8_t>(argument >> 8),
                       static_cast<uint8_t>(argument)};
    // The CRC7 fills the upper seven bits and the end bit is 1: for CMD0 the CRC is 0x4A, which
    // gives 0x95.
    bench_frame(bench, index, argument, static_cast<uint8_t>((crc7(head, 5) << 1) | 1));
}

uint8_t bench_response(CardBench& bench) {
    uint8_t b = 0xFF;
    for (int i = 0; i < 10; ++i) {
        b = bench_clock(bench);
        if ((b & 0x80) == 0) {
            return b;
        }
    }
    return b;
}

uint8_t bench_command(CardBench& bench, uint8_t index, uint32_t argument, uint8_t crc) {
    bench_frame(bench, index, argument, crc);
    return bench_response(bench);
}

uint8_t bench_app_command(CardBench& bench, uint8_t index, uint32_t argument) {
    uint8_t r = bench_command(bench, 55, 0);
    // 0x00 and 0x01 both mean CMD55 was taken. Anything higher, such as 0x05 or the 0xFF of a
    // silent card, is returned without sending the second command.
    if (r > 0x01) {
        return r;
    }
    return bench_command(bench, index, argument);
}

bool bench_initialise(CardBench& bench, int attempts) {
    bench_deselected_clocks(bench, 10);
    bench_select(bench, true);
    if (bench_command(bench, 0, 0, 0x95) != 0x01) {
        return false;
    }
    CardKind kind = bench.card.config.kind;
    if (kind == CardKind::SD_SC || kind == CardKind::SD_HC) {
        bench_command(bench, 8, 0x1AA, 0x87);
        bench_bytes(bench, 4);
        for (int i = 0; i < attempts; ++i) {
            if (bench_app_command(bench, 41, 0x40000000) == 0x00) {
                return true;
            }
        }
        return false;
    }
    for (int i = 0; i < attempts; ++i) {
        uint8_t r =
            kind == CardKind::MMC ? bench_command(bench, 1, 0) : bench_app_command(bench, 41, 0);
        if (r == 0x00) {
            return bench_command(bench, 16, 512) == 0x00;
        }
    }
    return false;
}

uint8_t bench_token(CardBench& bench, int limit) {
    for (int i = 0; i < limit; ++i) {
        uint8_t b = bench_clock(bench);
        // Error tokens such as 0x08 are returned too, so the caller has to compare the value with
        // 0xFE.
        if (b != 0xFF) {
            return b;
        }
    }
    return 0xFF;
}

std::vector<uint8_t> bench_bytes(CardBench& bench, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(bench_clock(bench));
    }
    return bytes;
}

std::vector<uint8_t> bench_read_block(CardBench& bench, size_t length) {
    EXPECT_EQ(bench_token(bench), 0xFE);
    std::vector<uint8_t> data = bench_bytes(bench, length);
    std::vector<uint8_t> crc = bench_bytes(bench, 2);
    uint16_t expected = crc16(data.data(), data.size());
    EXPECT_EQ(crc[0], expected >> 8);
    EXPECT_EQ(crc[1], expected & 0xFF);
    return data;
}

uint8_t bench_write_block_crc(CardBench& bench, uint8_t token, const std::vector<uint8_t>& data,
                              uint16_t crc) {
    bench_clock(bench, token);
    for (uint8_t b : data) {
        bench_clock(bench, b);
    }
    bench_clock(bench, static_cast<uint8_t>(crc >> 8));
    bench_clock(bench, static_cast<uint8_t>(crc));
    // The data response is expected in the very next byte and is not polled for.
    return bench_clock(bench);
}

uint8_t bench_write_block(CardBench& bench, uint8_t token, const std::vector<uint8_t>& data) {
    return bench_write_block_crc(bench, token, data, 0xFFFF);
}

int bench_busy_bytes(CardBench& bench, int limit) {
    for (int i = 0; i < limit; ++i) {
        // The 0xFF that ends the wait is consumed but not counted, so a card that is not busy
        // gives 0.
        if (bench_clock(bench) == 0xFF) {
            return i;
        }
    }
    return -1;
}

std::vector<uint8_t> bench_image_sector(const CardBench& bench, uint32_t sector) {
    std::vector<uint8_t> data(512);
    EXPECT_TRUE(image_read(bench.image, sector, data.data()));
    return data;
}

std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) {
        // The i >> 8 term makes the two halves differ: i * 7 repeats after 256 bytes, so data[0]
        // is seed while data[256] is seed + 1.
        data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8)); // 0xFF and 0xFE occur too
    }
    return data;
}

void bench_fill_sector(CardBench& bench, uint32_t sector, uint8_t seed) {
    std::vector<uint8_t> data = pattern(seed);
    ASSERT_TRUE(image_write(bench.image, sector, data.data()));
}
