#!/usr/bin/env bash
# The scan of a card whose GPT names one 64 MiB FAT32 volume (200 deleted files) in 1, 16,384 and
# 131,072 entries (the largest entry array a table may have), and of one whose 16,384 or 65,504
# entries start on successive sectors, each a boot sector whose reserved sectors end where the
# volume's do, so that all share its FAT and root folder: time, peak memory and size of the
# command line's scan document, which must follow the card and not the table.
# Usage: bench/repeated_table.sh [build-dir] [cache-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
cache=${2:-$build/bench-cache}
for tool in mkfs.fat mcopy mdel python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
cli=$build/apps/recovery-cli/kestrel-recovery-cli
if [[ ! -x $cli ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target kestrel-recovery-cli >/dev/null
fi
mkdir -p "$cache"
volume=$cache/fat32-200-deleted.vol
if [[ ! -f $volume ]]; then
    export MTOOLS_SKIP_CHECK=1
    rm -f "$volume.tmp"
    mkfs.fat -F 32 -s 1 -S 512 -C "$volume.tmp" 65536 >/dev/null
    files=$(mktemp -d "$cache/files.XXXXXX")
    for i in $(seq -w 1 200); do echo "JPEG $i" >"$files/F$i.JPG"; done
    mcopy -i "$volume.tmp" "$files"/* ::/
    mdel -i "$volume.tmp" '::F*.JPG'
    rm -rf "$files"
    mv "$volume.tmp" "$volume"
fi
# The volume from LBA 34816, behind a protective MBR and a GPT whose entries all name it
# ("repeated"); or right after the entry array's end, where the entries start one sector after
# the other and the last one at the volume ("successive").
for run in repeated:1 repeated:16384 repeated:131072 successive:16384 successive:65504; do
    kind=${run%:*} entries=${run#*:}
    image=$cache/$kind-gpt-$entries.img
    [[ -f $image ]] || python3 - "$root/fuzz" "$volume" "$image" "$entries" "$kind" <<'PY'
import os, struct, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from make_scan_seeds import repeating_gpt
volume, image, entries, kind = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
start = 34816
count = os.path.getsize(volume) // 512
with open(volume, "rb") as v:
    data = v.read()
first = start
if kind == "successive":
    first = 2 + entries * 128 // 512
    start, count = first + entries - 1, count + entries - 1
mbr, header, array = repeating_gpt(entries, first, count, 1 if kind == "successive" else 0)
with open(image + ".tmp", "wb") as out:
    out.write(mbr + header + array)
    for k in range(entries - 1 if kind == "successive" else 0):
        boot = bytearray(data[:512])
        before = entries - 1 - k
        struct.pack_into("<H", boot, 14, struct.unpack_from("<H", boot, 14)[0] + before)
        struct.pack_into("<I", boot, 32, struct.unpack_from("<I", boot, 32)[0] + before)
        out.seek((first + k) * 512)
        out.write(boot)
    out.seek(start * 512)
    out.write(data)
os.rename(image + ".tmp", image)
PY
    out=$cache/$kind-gpt-$entries.json
    read -r seconds kib < <(/usr/bin/time -f '%e %M' "$cli" scan --image "$image" 2>&1 >"$out" | tail -n 1)
    candidates=$(python3 -c 'import json,sys; print(sum(len(f["candidates"]) for f in json.load(open(sys.argv[1]))["filesystems"]))' "$out")
    echo "$kind entries $entries: ${seconds} s, peak memory $kib KiB, document $(stat -c %s "$out") bytes, candidates $candidates"
done
