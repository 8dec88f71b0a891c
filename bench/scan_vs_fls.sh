#!/usr/bin/env bash
# Times our scan against Sleuth Kit's fls on one FAT32 image of 100,000 files in 100 folders, a
# fifth of them deleted, and measures the peak memory of the command line's scan per candidate.
# Usage: bench/scan_vs_fls.sh [build-dir] [cache-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
cache=${2:-$build/bench-cache}
for tool in mkfs.fat mcopy mdel fls hyperfine python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
cli=$build/apps/recovery-cli/kestrel-recovery-cli
if [[ ! -x $build/bench/scan_bench || ! -x $cli ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_TESTS=OFF -DKESTREL_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" --target scan_bench kestrel-recovery-cli >/dev/null
fi
image=$cache/fat32-100k.img
offset=0 # whole-device volume
if [[ ! -f $image ]]; then
    mkdir -p "$cache"
    tree=$(mktemp -d "$cache/tree.XXXXXX")
    python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, f"F{d:03d}")
    os.mkdir(folder)
    for f in range(1000):
        # Upper-case 8.3 names: mtools writes them without long-name mangling, fast.
        kind = "D" if f % 5 == 0 else "K"
        with open(os.path.join(folder, f"{kind}{d:03d}{f:04d}.JPG"), "wb") as out:
            out.write(b"\xff\xd8\xff\xe0" + bytes(f % 251 for _ in range(200)))
PY
    export MTOOLS_SKIP_CHECK=1
    rm -f "$image.tmp"
    mkfs.fat -F 32 -s 1 -S 512 -C "$image.tmp" 131072 >/dev/null
    mcopy -s -i "$image.tmp" "$tree"/* ::/
    for d in $(seq -f '%03g' 0 99); do
        mdel -i "$image.tmp" "::F$d/D*"
    done
    rm -rf "$tree"
    mv "$image.tmp" "$image"
fi
echo "candidates: $("$build/bench/scan_bench" "$image")"
echo "fls deleted entries: $(fls -r -d -o $offset "$image" | wc -l)"
# Peak memory of the whole scan command, document included, less that of a scan of an empty image.
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
empty=$cache/empty.img
[[ -f $empty ]] || truncate -s 1M "$empty"
base=$(peak_kib "$cli" scan --image "$empty")
peak=$(peak_kib "$cli" scan --image "$image")
count=$("$build/bench/scan_bench" "$image")
echo "scan peak memory: $peak KiB, empty image $base KiB, $(( (peak - base) * 1024 / count )) bytes per candidate"
hyperfine --warmup 2 --runs 10 --export-json "$cache/result.json" \
    -n kestrel "$build/bench/scan_bench $image" \
    -n fls "fls -r -d -o $offset $image"
python3 - "$cache/result.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"ratio kestrel/fls: {r['kestrel'] / r['fls']:.3f} (below 1 means faster than fls)")
PY
