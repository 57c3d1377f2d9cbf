#!/usr/bin/env bash
# Makes the fuzz_mount seed with file data: files of several clusters, one of them in two
# fragments, and a long name, so that reads, seeks and writes meet real chains. Writes the seed to
# the path given (default: corpus/fuzz_mount/fat16-file-data beside this script), in the input
# format of fuzz_harness.h.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/corpus/fuzz_mount/fat16-file-data}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 TZ=UTC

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

# Files with data, one of them in two fragments, so that reads, seeks and writes meet chains.
mkfs.fat -C -F 16 -s 1 "$work/data.img" 8192 >/dev/null
head -c 3000 /dev/zero | tr '\0' 'd' > "$work/data"
head -c 700 /dev/zero | tr '\0' 'e' > "$work/small"
MTOOLS_NO_VFAT=1 mcopy -i "$work/data.img" "$work/data" ::/DATA.BIN
MTOOLS_NO_VFAT=1 mcopy -i "$work/data.img" "$work/small" ::/GAP.TMP
MTOOLS_NO_VFAT=1 mcopy -i "$work/data.img" "$work/small" ::/SPLIT.BIN
mdel -i "$work/data.img" ::/GAP.TMP
mmd -i "$work/data.img" "::/Long Directory"
mcopy -i "$work/data.img" "$work/small" "::/Long Directory/a long name.text"
python3 - "$work/data.img" <<'PY'
import struct, sys
# SPLIT.BIN gets a second fragment after a hole: its chain is 2 clusters, a gap, then 1 more.
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
boot = data[:512]
reserved, fats = struct.unpack_from('<HB', boot, 14)
root_entries, = struct.unpack_from('<H', boot, 17)
fat_sectors, = struct.unpack_from('<H', boot, 22)
fat = reserved * 512
root = (reserved + fats * fat_sectors) * 512
data_start = root + root_entries * 32
for i in range(root_entries):
    entry = root + i * 32
    if data[entry:entry + 11] == b'SPLIT   BIN':
        first, = struct.unpack_from('<H', data, entry + 26)
        struct.pack_into('<I', data, entry + 28, 1200)
        last = 40
        for copy in range(fats):
            base = fat + copy * fat_sectors * 512
            struct.pack_into('<H', data, base + (first + 1) * 2, last)
            struct.pack_into('<H', data, base + last * 2, 0xFFFF)
        data[data_start + (last - 2) * 512:data_start + (last - 1) * 512] = b'f' * 512
open(path, 'wb').write(data)
PY
reduce "$work/data.img" 0 "SPLIT.BIN" "$out"
ls -l "$out"
