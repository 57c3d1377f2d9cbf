// One fuzz input run through the monitor's command dispatcher, over the RAM card double holding
// a small FAT volume.
//
// Input: lines as typed at the monitor's prompt. Each is read by the monitor's own line reader
// and run by its dispatcher; dialogues (the buffer editor, the format question) read the lines
// that follow, and once the input is used up they are answered with "." lines. Standard output
// goes to /dev/null. Lines that start with '#' are no command to the monitor; the harness takes
// them as settings of the card:
//   #i<n>   (first line only) the volume: 0 FAT12 (default), 1 FAT16, 2 FAT32, 3 FAT16 behind a
//           partition table
//   #c<hex> #d<hex> #o<hex> #s<hex>   the CSD, CID, OCR and SD status the card reports (missing
//           digits read as 0); without them those register reads fail
//   #t<n>   the card type reported, #e<n> the erase block
//   #r<n> #w<n>   the nth card read (write) from now fails
//   #p<n>   the card loses power after n more sectors written
//   #u      the card reports itself uninitialised (as after a swap), #l toggles write protection
// Aborts (beyond the sanitisers) when a command other than bw and fm writes a sector outside the
// volume's FATs, data area and FSInfo sector.
#pragma once

#include <cstddef>
#include <cstdint>

void fuzz_monitor_lines(const uint8_t* data, size_t size);
