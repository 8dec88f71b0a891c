#!/usr/bin/env bash
# The scan of a card whose GPT names one 64 MiB FAT32 volume (200 deleted files) in 1, 16,384 and
# 131,072 entries (the largest entry array a table may have): time, peak memory and size of the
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
# The volume from LBA 34816, behind a protective MBR and a GPT whose entries all name it.
for entries in 1 16384 131072; do
    image=$cache/repeated-gpt-$entries.img
    [[ -f $image ]] || python3 - "$root/fuzz" "$volume" "$image" "$entries" <<'PY'
import os, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from make_scan_seeds import repeating_gpt
volume, image, entries = sys.argv[2], sys.argv[3], int(sys.argv[4])
start = 34816
mbr, header, array = repeating_gpt(entries, start, os.path.getsize(volume) // 512)
with open(image + ".tmp", "wb") as out:
    out.write(mbr + header + array)
    out.seek(start * 512)
    with open(volume, "rb") as v:
        out.write(v.read())
os.rename(image + ".tmp", image)
PY
    out=$cache/repeated-gpt-$entries.json
    read -r seconds kib < <(/usr/bin/time -f '%e %M' "$cli" scan --image "$image" 2>&1 >"$out" | tail -n 1)
    candidates=$(python3 -c 'import json,sys; print(sum(len(f["candidates"]) for f in json.load(open(sys.argv[1]))["filesystems"]))' "$out")
    echo "entries $entries: ${seconds} s, peak memory $kib KiB, document $(stat -c %s "$out") bytes, candidates $candidates"
done
