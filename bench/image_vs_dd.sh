#!/usr/bin/env bash
# Imaging a 256 MiB loop device, described as a USB stick by a fixture sysfs tree, with the
# "image --volume" command body against dd bs=1M of the same device to the same folder, paired in
# one hyperfine run per case: warm page cache, and cold behind a read throttle of 400 MB/s and of
# 100 MB/s (the cgroup io controller on the loop device). Then the parts of a run, each alone.
# Needs root (losetup, cgroups). Usage: bench/image_vs_dd.sh [build-dir] [work-dir]
# BEFORE=<another image_bench> adds that build to every pairing; RUNS=<n> (default 7). Each case
# also runs imaging_floor.c: the bare read, hash, write and flushes per chunk that any resumable,
# checked copy does, so what the engine adds is the gap between it and the floor.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bench.XXXXXX")}
bench=$build/bench/image_bench
runs=${RUNS:-7}
[ -x "$bench" ] || { cmake --preset release -S "$here" >/dev/null && cmake --build "$build" --target image_bench; }
floor=$build/bench/imaging_floor
cc -O2 -o "$floor" "$here/bench/imaging_floor.c" -lcrypto

src=$work/stick.bin
[ -f "$src" ] || head -c 268435456 /dev/urandom >"$src"
loop=$(losetup --read-only --find --show "$src")
cgroup=
cleanup() {
  [ -n "$cgroup" ] && rmdir "$cgroup" 2>/dev/null || true
  losetup -d "$loop"
}
trap cleanup EXIT
name=${loop#/dev/}
majmin=$(cat "/sys/block/$name/dev")

# The linux layer needs the disk that holds "/" (the Windows disk) and the stick.
sys=$work/sys dev=$work/dev
rm -rf "$sys" "$dev"
disk() { # name, device folder, diskseq, major:minor
  local d=$sys/devices/$2/block/$1
  mkdir -p "$d/queue" "$d/slaves" "$sys/block"
  echo "$3" >"$d/diskseq"; echo "$4" >"$d/dev"; echo 1 >"$d/removable"
  echo 512 >"$d/queue/logical_block_size"; echo 512 >"$d/queue/physical_block_size"
  ln -s "../devices/$2/block/$1" "$sys/block/$1"
  ln -s ../.. "$d/device"
}
root_dev=$(findmnt -n -o MAJ:MIN --target / | head -1 | tr -d ' ')
disk nvme0n1 pci0000:00/0000:00:1d.0/nvme/nvme0 5 "$root_dev"
usb=pci0000:00/0000:00:14.0/usb1/1-1
disk sdb "$usb/1-1:1.0/host6/target6:0:0/6:0:0:0" 31 "$majmin"
echo 4C530001230101115391 >"$sys/devices/$usb/serial"
echo SanDisk >"$sys/devices/$usb/1-1:1.0/host6/target6:0:0/6:0:0:0/vendor"
echo "Cruzer Blade" >"$sys/devices/$usb/1-1:1.0/host6/target6:0:0/6:0:0:0/model"
mkdir -p "$dev" && : >"$dev/nvme0n1" && ln -s "$loop" "$dev/sdb"

# A cgroup whose reads of the loop device are throttled: v2 io.max, else v1 blkio.
throttle_file=
for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
  if grep -qw io "$root/cgroup.controllers" 2>/dev/null; then
    echo +io >"$root/cgroup.subtree_control" 2>/dev/null || true
    if mkdir "$root/kestrel-bench.$$" 2>/dev/null; then
      cgroup=$root/kestrel-bench.$$
      if [ -w "$cgroup/io.max" ]; then throttle_file=io.max; break; fi
      rmdir "$cgroup"; cgroup=
    fi
  fi
done
if [ -z "$throttle_file" ] && [ -w /sys/fs/cgroup/blkio/blkio.throttle.read_bps_device ] &&
  mkdir "/sys/fs/cgroup/blkio/kestrel-bench.$$" 2>/dev/null; then
  cgroup=/sys/fs/cgroup/blkio/kestrel-bench.$$ throttle_file=blkio.throttle.read_bps_device
fi
set_throttle() { # bytes per second
  if [ "$throttle_file" = io.max ]; then
    echo "$majmin rbps=$1" >"$cgroup/io.max"
  else
    echo "$majmin $1" >"$cgroup/$throttle_file"
  fi
}

quoted() { printf '%q ' "$@"; }
in_cgroup() { # the command, started inside the throttled cgroup
  printf 'bash -c %q _ %s' 'echo $$ >"$1" && shift && exec "$@"' "$(quoted "$cgroup/cgroup.procs" "$@")"
}

# One pairing: dd, this build and, with BEFORE, the other build; medians and ratios printed.
pairing() { # case name, prepare command, wrapper (plain or in_cgroup)
  local label=$1 prepare=$2 wrap=$3
  local clean="rm -f '$work'/dd.img '$work'/engine.img* '$work'/before.img* '$work'/floor.img*"
  local cmds=(-n 'dd bs=1M' "$($wrap dd "if=$loop" "of=$work/dd.img" bs=1M status=none)"
    -n 'floor' "$($wrap "$floor" "$loop" "$work/floor.img")"
    -n 'floor, image not flushed' "$($wrap "$floor" "$loop" "$work/floor.img" --no-image-flush)"
    -n 'image --volume' "$($wrap "$bench" "$sys" "$dev" D "$work/engine.img")")
  if [ -n "${BEFORE:-}" ]; then
    cmds+=(-n 'image --volume (before)' "$($wrap "$BEFORE" "$sys" "$dev" D "$work/before.img")")
  fi
  echo "== $label (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  hyperfine --style basic --warmup 1 --runs "$runs" --prepare "$clean; $prepare" \
    --export-json "$work/$label.json" "${cmds[@]}" >/dev/null
  python3 - "$work/$label.json" "$label" <<'EOF'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: statistics.median(r["times"]) for r in results}
dd = med["dd bs=1M"]
for name, m in med.items():
    print(f"  {name:26s} median {m:7.3f} s  {m / dd:5.2f}x dd  {m / med['floor']:5.2f}x floor")
EOF
}

cat "$loop" >/dev/null
pairing warm "cat '$loop' >/dev/null" quoted
if [ -n "$throttle_file" ]; then
  for rate in 400 100; do
    set_throttle $((rate * 1000 * 1000))
    pairing "cold-${rate}MBps" "blockdev --flushbufs '$loop'" in_cgroup
  done
else
  echo "== cold cases skipped: no cgroup io controller (v2 io.max or v1 blkio throttle) here"
fi

rm -f "$work"/*.img "$work"/*.img.partial.json
"$bench" "$sys" "$dev" D "$work/engine.img"
cmp "$src" "$work/engine.img" && echo "engine image is identical to the device"
rm -f "$work/engine.img"
echo "each part alone:"
"$bench" "$sys" "$dev" D "$work/engine.img" --breakdown
gbench=$build/bench/identity_query_gbench
if [ -x "$gbench" ]; then
  echo "the identity re-check per chunk over the loop device:"
  KESTREL_BENCH_DEVICE=$loop "$gbench" --benchmark_filter=Identity --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>&1 | grep median
fi
rm -f "$work"/*.img "$work"/*.img.partial.json
echo "work dir: $work"
