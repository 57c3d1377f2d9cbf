// One fuzz input run against the card layer over a bridge whose card answers with the input.
//
// Input: a set-up byte, then eight operation bytes, then every byte the card sends back, in the
// order the card layer clocks them (missing header bytes count as 0xFF).
//   set-up byte, bits 1-0: 0 = card_init negotiates the card from the replies; 1, 2, 3 = the card
//     counts as initialised already, as MMC, SD (byte addressing) or SDHC (block addressing).
//     bit 2: the card reports write protection.
//   operation byte, bits 3-0: what to do (see card_replies_harness.cpp); bits 7-4 pick the count
//     of a transfer (0 to 15) or, through a table, its sector.
// The harness aborts when an access leaves its buffer (sanitisers), when a failed read changed
// the caller's buffer other than by whole blocks that arrived (behind a start token and with
// their CRC16, wherever the read-backs split the stream), when a transfer the card layer
// must refuse reached the wire, or when a written block differs from the caller's data.
#pragma once

#include <cstddef>
#include <cstdint>

void fuzz_card_replies(const uint8_t* data, size_t size);
