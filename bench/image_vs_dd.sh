#!/usr/bin/env bash
# Imaging a 1 GiB source with the imaging engine against dd bs=1M, in one hyperfine run.
# The source is a plain file (no device layer: no identity query per read); both write to the
# same folder. Usage: bench/image_vs_dd.sh [build-dir] [work-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bench.XXXXXX")}
bench=$build/bench/image_bench
[ -x "$bench" ] || { cmake --preset release -S "$here" >/dev/null && cmake --build "$build" --target image_bench; }

src=$work/source.bin
[ -f "$src" ] || head -c 1073741824 /dev/urandom >"$src"
cat "$src" >/dev/null # both commands read from the page cache

hyperfine --warmup 1 --runs "${RUNS:-5}" \
  --prepare "rm -f '$work'/dd.img '$work'/engine.img '$work'/engine.img.partial.json; sync" \
  --export-markdown "$work/result.md" \
  -n 'dd bs=1M' "dd if='$src' of='$work/dd.img' bs=1M status=none" \
  -n 'engine, checkpoint per chunk' "'$bench' '$src' '$work/engine.img'" \
  -n 'engine, no checkpoint' "'$bench' '$src' '$work/engine.img' --no-checkpoint"

echo "breakdown of one engine run:"
rm -f "$work/engine.img" "$work/engine.img.partial.json"
"$bench" "$src" "$work/engine.img" --breakdown
cmp "$src" "$work/engine.img" && echo "engine image is identical to the source"
echo "work dir: $work"
