#!/usr/bin/env bash
# Imaging a 1 GiB loop device, described as a USB stick by a fixture sysfs tree, with the
# "image --volume" command body against dd bs=1M of the same device to the same folder, in one
# hyperfine run; then the parts of a run, each left out or measured alone.
# Needs root (losetup). Usage: bench/image_vs_dd.sh [build-dir] [work-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/kestrel-bench.XXXXXX")}
bench=$build/bench/image_bench
[ -x "$bench" ] || { cmake --preset release -S "$here" >/dev/null && cmake --build "$build" --target image_bench; }

src=$work/stick.bin
[ -f "$src" ] || head -c 1073741824 /dev/urandom >"$src"
loop=$(losetup --read-only --find --show "$src")
trap 'losetup -d "$loop"' EXIT
name=${loop#/dev/}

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
disk sdb "$usb/1-1:1.0/host6/target6:0:0/6:0:0:0" 31 "$(cat "/sys/block/$name/dev")"
echo 4C530001230101115391 >"$sys/devices/$usb/serial"
echo SanDisk >"$sys/devices/$usb/1-1:1.0/host6/target6:0:0/6:0:0:0/vendor"
echo "Cruzer Blade" >"$sys/devices/$usb/1-1:1.0/host6/target6:0:0/6:0:0:0/model"
mkdir -p "$dev" && : >"$dev/nvme0n1" && ln -s "$loop" "$dev/sdb"

run() { "$bench" "$sys" "$dev" D "$work/engine.img" "$@"; }
cat "$loop" >/dev/null # every command reads the device from the page cache

hyperfine --warmup 1 --runs "${RUNS:-5}" \
  --prepare "rm -f '$work'/dd.img '$work'/engine.img '$work'/engine.img.partial.json; sync" \
  --export-markdown "$work/result.md" \
  -n 'dd bs=1M' "dd if='$loop' of='$work/dd.img' bs=1M status=none" \
  -n 'image --volume' "$(printf '%q ' "$bench" "$sys" "$dev" D "$work/engine.img")" \
  -n 'no identity query' "$(printf '%q ' "$bench" "$sys" "$dev" D "$work/engine.img" --no-identity-query)" \
  -n 'no checkpoint' "$(printf '%q ' "$bench" "$sys" "$dev" D "$work/engine.img" --no-checkpoint)"

rm -f "$work/engine.img" "$work/engine.img.partial.json"
run
cmp "$src" "$work/engine.img" && echo "engine image is identical to the device"
echo "each part alone:"
run --breakdown
echo "work dir: $work"
