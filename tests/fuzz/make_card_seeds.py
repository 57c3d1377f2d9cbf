#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_card_replies: cards that answer every step correctly (SDHC,
SD v2 byte-addressed, SD v1 and MMC initialisation, single and multi-block reads and writes,
every register read), so that the fuzzer starts from replies that reach deep into the protocol.
The input format is described in card_replies_harness.h."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'corpus', 'fuzz_card_replies')

# Operation codes (low four bits) of card_replies_harness.cpp.
READ_ONE, READ_MANY, WRITE_ONE, WRITE_MANY = 0, 1, 2, 3
READ_CSD, READ_CID, READ_OCR, READ_SD_STATUS = 4, 5, 6, 7
SECTOR_COUNT, ERASE_BLOCK, SYNC, SMALL_ANSWERS = 8, 9, 10, 11
INIT, OTHER_DRIVE, READ_FAR, NOTHING = 12, 13, 14, 15


def cmd(r1):
    """A command answered at once: the byte ignored after select, the ready byte, the response."""
    return [0xFF, 0xFF, r1]


def acmd(r1):
    return cmd(0x01) + cmd(r1)


def block(data):
    """Start token, read-back reply (framing, data, framing), CRC read-back reply."""
    return [0xFE, 0xFF] + list(data) + [0xFF, 0xFF, 0x12, 0x34, 0xFF]


def pattern(seed, size=512):
    return [(seed + i) % 256 for i in range(size)]


DESELECT = [0xFF]


def init_sdhc(ccs=True):
    ocr = [0xC0 if ccs else 0x80, 0xFF, 0x80, 0x00]
    return ([0xFF] * 10 + cmd(0x01) + cmd(0x01) + [0x00, 0x00, 0x01, 0xAA] + acmd(0x01) +
            acmd(0x00) + cmd(0x00) + ocr + DESELECT)


def init_sd_v1():
    return [0xFF] * 10 + cmd(0x01) + cmd(0x05) + acmd(0x01) + acmd(0x00) + cmd(0x00) + DESELECT


def init_mmc():
    return ([0xFF] * 10 + cmd(0x01) + cmd(0x05) + cmd(0x01) + cmd(0x05) + cmd(0x01) + cmd(0x00) +
            cmd(0x00) + DESELECT)


def read_one(seed):
    return cmd(0x00) + block(pattern(seed)) + DESELECT


def read_many(count):
    replies = cmd(0x00)
    for k in range(count):
        replies += block(pattern(k))
    return replies + [0xFF, 0xFF, 0xFF, 0x00] + DESELECT  # CMD12 with its stuff byte


def write_one():
    return cmd(0x00) + [0xFF, 0xFF, 0x05] + DESELECT


def write_many(count, sd=True):
    replies = (acmd(0x00) if sd else []) + cmd(0x00)
    replies += [0xFF, 0xFF, 0x05] * count
    return replies + [0xFF, 0xFF] + DESELECT  # ready before the stop token


CSD_V2 = [0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, 0x00, 0x3B, 0x37, 0x7F, 0x80, 0x0A, 0x40,
          0x00, 0x01]
CSD_V1 = [0x00, 0x26, 0x00, 0x32, 0x5F, 0x59, 0x83, 0xC8, 0xBE, 0xFB, 0xCF, 0xFF, 0x92, 0x40,
          0x40, 0x01]
CID = [0x03, 0x53, 0x44, 0x53, 0x44, 0x31, 0x36, 0x47, 0x80, 0x12, 0x34, 0x56, 0x78, 0x01, 0x4A,
       0x01]
SD_STATUS = [0x00] * 10 + [0x90] + [0x00] * 53


def register(data):
    return cmd(0x00) + block(data) + DESELECT


def sd_status():
    return acmd(0x00) + [0x00] + block(SD_STATUS) + DESELECT


def erase_block_sdhc():
    # Sixteen status bytes, of which the last two arrive as the CRC, then 48 clocked through.
    status = SD_STATUS[:16]
    return (acmd(0x00) + [0x00, 0xFE, 0xFF] + status[:16] + [0xFF, 0xFF, 0x00, 0x00, 0xFF] +
            [0x00] * 48 + DESELECT)


def ops(*codes):
    codes = list(codes) + [NOTHING] * (8 - len(codes))
    return codes


SEEDS = {
    'sdhc-init-read-write': (0, ops(READ_ONE, READ_MANY | 0x30, WRITE_ONE, WRITE_MANY | 0x20),
                             init_sdhc() + read_one(1) + read_many(3) + write_one() +
                             write_many(2)),
    'sdhc-registers': (0, ops(READ_CSD, READ_CID, READ_OCR, READ_SD_STATUS, SECTOR_COUNT,
                              ERASE_BLOCK, SYNC, SMALL_ANSWERS),
                       init_sdhc() + register(CSD_V2) + register(CID) + cmd(0x00) +
                       [0xC0, 0xFF, 0x80, 0x00] + DESELECT + sd_status() + register(CSD_V2) +
                       erase_block_sdhc() + [0xFF, 0xFF] + DESELECT),
    'sdsc-init-far-sectors': (0, ops(READ_ONE | 0x70, READ_ONE | 0x80, WRITE_ONE | 0x80,
                                     READ_FAR | 0x20),
                              init_sdhc(ccs=False) + read_one(7) + write_one()[:0] +
                              read_many(3)),
    'sd-v1-registers': (0, ops(READ_CSD, ERASE_BLOCK, SECTOR_COUNT, READ_MANY | 0x20,
                               WRITE_MANY | 0x30),
                        init_sd_v1() + register(CSD_V1) + register(CSD_V1) + register(CSD_V1) +
                        read_many(2) + write_many(3)),
    'mmc-write-many': (0, ops(WRITE_MANY | 0x40, READ_ONE, ERASE_BLOCK, INIT, OTHER_DRIVE),
                       init_mmc() + write_many(4, sd=False) + read_one(9) + register(CSD_V1) +
                       init_mmc()),
    'preset-sdhc-protected-write': (0x07, ops(WRITE_ONE, WRITE_MANY | 0x20, READ_ONE),
                                    read_one(3)),
    'preset-mmc-read-eight': (0x01, ops(READ_MANY | 0x80, READ_OCR), read_many(8) + cmd(0x00) +
                              [0x80, 0xFF, 0x80, 0x00] + DESELECT),
    'never-ready': (0, ops(READ_ONE, INIT), []),
}


def main():
    os.makedirs(out, exist_ok=True)
    for name, (setup, codes, replies) in SEEDS.items():
        data = bytes([setup] + codes + replies)
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    print('%d seeds in %s' % (len(SEEDS), out))


if __name__ == '__main__':
    sys.exit(main())
