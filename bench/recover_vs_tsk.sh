#!/usr/bin/env bash
# recover-all of a FAT32 image with 100,000 deleted files against Sleuth Kit's `tsk_recover -e`
# of the same image, and against a floor that only writes the same files, in one hyperfine run; then the system calls per recovered file (strace) and the
# peak memory of `scan` on it.
#   bench/recover_vs_tsk.sh [cli] [cache folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$root/build/release/apps/recovery-cli/kestrel-recovery-cli}
cache=${2:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrel-bench}
for tool in mkfs.fat mcopy mdel tsk_recover hyperfine python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 77; }
done
[[ -x "$cli" ]] || { echo "build the CLI first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
export MTOOLS_SKIP_CHECK=1
mkdir -p "$cache"
image="$cache/deleted-100k.img"

# 100 folders of 1,000 small files each, every file then deleted; the folders stay.
if [[ ! -f "$image" ]]; then
    tree="$cache/tree"
    rm -rf "$tree" && mkdir -p "$tree"
    python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, "D%03d" % d)
    os.mkdir(folder)
    for f in range(1000):
        n = d * 1000 + f
        with open(os.path.join(folder, "F%05d.TXT" % n), "wb") as out:
            out.write((b"file %06d " % n) * (20 + n % 60))
PY
    rm -f "$image.tmp"
    mkfs.fat -C -F 32 -s 2 -S 512 -n BENCH --invariant "$image.tmp" 262144 >/dev/null
    mcopy -s -i "$image.tmp" "$tree"/D* ::
    for d in "$tree"/D*; do mdel -i "$image.tmp" "::$(basename "$d")/*"; done
    mv "$image.tmp" "$image"
    rm -rf "$tree"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The floor: only the writing of the same 100,000 files, unnamed until complete and by name.
cc -O2 -o "$work/recover_floor" "$root/bench/recover_floor.c"
hyperfine --warmup 1 --runs 5 --export-json "$work/runs.json" \
    --prepare "rm -rf '$work/kestrel' '$work/tsk' '$work/floor'" \
    -n kestrel "'$cli' recover-all --image '$image' --output-directory '$work/kestrel' >/dev/null" \
    -n tsk_recover "tsk_recover -e '$image' '$work/tsk' >/dev/null" \
    -n 'floor (unnamed until complete)' "'$work/recover_floor' '$work/floor'" \
    -n 'floor (by name)' "'$work/recover_floor' '$work/floor' --named"
python3 - "$work/runs.json" <<'PY'
import json, statistics, sys
med = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
for name, m in med.items():
    print(f"  {name:32s} median {m:6.3f} s  {m / med['tsk_recover']:5.2f}x tsk_recover")
PY

# hyperfine's preparations removed both outputs: one more run of each to count them.
"$cli" recover-all --image "$image" --output-directory "$work/kestrel" >/dev/null
tsk_recover -e "$image" "$work/tsk" >/dev/null
echo "recovered: kestrel $(find "$work/kestrel" -type f | wc -l) files, tsk_recover $(find "$work/tsk" -type f | wc -l) files"
if command -v strace >/dev/null; then
    # The scan's own calls are counted too; they are few beside 100,000 files.
    rm -rf "$work/kestrel"
    strace -f -c -o "$work/strace.txt" "$cli" recover-all --image "$image" \
        --output-directory "$work/kestrel" >/dev/null
    echo "system calls per recovered file (kestrel):"
    awk '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
        printf "  %-12s %6.2f\n", $NF, $4 / 100000 }' "$work/strace.txt" | sort -k2 -nr | head -12
fi
/usr/bin/time -v "$cli" scan --image "$image" 2>"$work/time.txt" >/dev/null
grep -E "Maximum resident set size|Elapsed" "$work/time.txt"
