#!/usr/bin/env bash
# Regenerates the seed corpus of fuzz_mount: small mkfs.fat volumes filled by mtools, reduced to
# the sectors that hold something (no second FAT copy, no FAT32 backup sectors, empty files
# only), in the input format of fuzz_harness.h.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 TZ=UTC

fill() { # drive, long names (1/0)
    local d="$1"
    : > "$work/empty"
    touch -d '2019-03-04 05:06:08' "$work/empty"
    mmd -i "$d" ::/SUB ::/SUB/DEEP ::/EMPTY
    MTOOLS_NO_VFAT=1 mcopy -m -i "$d" "$work/empty" ::/README.TXT
    MTOOLS_NO_VFAT=1 mcopy -m -i "$d" "$work/empty" ::/SUB/DATA.BIN
    for i in 1 2 3 4 5 6 7 8 9; do
        if [ "$2" = 1 ]; then
            mcopy -m -i "$d" "$work/empty" "::/SUB/DEEP/long file name $i.text"
        else
            MTOOLS_NO_VFAT=1 mcopy -m -i "$d" "$work/empty" "::/SUB/DEEP/F$i.TXT"
        fi
    done
    mattrib -i "$d" +r +h ::/README.TXT
    mdel -i "$d" ::/SUB/DATA.BIN
}

reduce() { # image, volume start sector, path line, output
    python3 - "$@" <<'PY'
import struct, sys
image, start, path, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(image, 'rb').read()
boot = data[start * 512:start * 512 + 512]
reserved, fats = struct.unpack_from('<HB', boot, 14)
fat_sectors = struct.unpack_from('<H', boot, 22)[0] or struct.unpack_from('<I', boot, 36)[0]
fat32 = struct.unpack_from('<H', boot, 22)[0] == 0
skip = set(range(start + reserved + fat_sectors, start + reserved + fats * fat_sectors))
if fat32:
    skip |= {start + 6, start + 7, start + 8}
records = bytearray(path.encode() + b'\n')
for n in range(len(data) // 512):
    sector = data[n * 512:n * 512 + 512]
    if n not in skip and any(sector):
        records += struct.pack('<I', n) + sector
open(out, 'wb').write(records)
PY
}

mkfs.fat -C -n SEED -F 12 -s 1 "$work/f12.img" 1024 >/dev/null
fill "$work/f12.img" 1
reduce "$work/f12.img" 0 "SUB/NEW.TXT" "$here/corpus/fuzz_mount/fat12-long-names"

mkfs.fat -C -F 16 -s 4 "$work/f16.img" 16384 >/dev/null
fill "$work/f16.img" 0
reduce "$work/f16.img" 0 "SUB/DEEP/F10.TXT" "$here/corpus/fuzz_mount/fat16-short-names"

mkfs.fat -C -F 32 -s 1 "$work/f32.img" 40960 >/dev/null
fill "$work/f32.img" 1
reduce "$work/f32.img" 0 "NEWFILE" "$here/corpus/fuzz_mount/fat32-long-names"

truncate -s 18M "$work/part.img"
printf 'start=2048, type=06\n' | sfdisk -q "$work/part.img"
mkfs.fat -F 16 -s 8 --offset 2048 -h 2048 "$work/part.img" 16384 >/dev/null
fill "$work/part.img@@1M" 0
reduce "$work/part.img" 2048 "0:/EMPTY/NEW" "$here/corpus/fuzz_mount/fat16-partitioned"
ls -l "$here/corpus/fuzz_mount"
