#!/usr/bin/env bash
# Frames the real desktop program draws per second while it images a fast drive, on an X server of
# its own (Xvfb, where a buffer swap never waits for the screen). The drive is a loop device over a
# file in the page cache, shown to the program as a USB stick by a sysfs tree of the bench's own
# mounted over /sys in a mount namespace of the program's own; the save dialog is a stand-in
# zenity that names the image. Frames are counted from outside: frame_log_probe.c, preloaded,
# notes every buffer swap. Each program given is measured RUNS times (default 3).
# Needs root (losetup, unshare, mount), Xvfb and xdotool; the work folder must lie on the file
# system of "/", the disk the bench shows as the system disk.
# usage: bench/progress_frames.sh [PROGRAM...]   (default: build/release's kestrel_recovery)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/../build/release/apps/recovery-app/kestrel_recovery"
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d "${WORK_PARENT:-$here/..}/kestrel-frames.XXXXXX")
loop=
cleanup() {
  if [ -n "$loop" ]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ "$(stat -c %d "$work")" != "$(stat -c %d /)" ]; then
  echo "the work folder $work is not on the file system of /" >&2
  exit 1
fi
cc -O2 -shared -fPIC -o "$work/probe.so" "$here/frame_log_probe.c" -ldl

head -c $((size_mib * 1048576)) /dev/urandom >"$work/stick.bin"
loop=$(losetup --read-only --find --show "$work/stick.bin")
cat "$loop" >/dev/null
name=${loop#/dev/}

# The disks under their kernel names, so that the program opens them in /dev as they are.
sys=$work/sys
disk() { # name, device folder
  local d=$sys/devices/$2/block/$1
  mkdir -p "$d/queue" "$d/slaves" "$sys/block"
  cp "/sys/class/block/$1/dev" "/sys/class/block/$1/diskseq" "$d/"
  echo 1 >"$d/removable"
  echo 512 >"$d/queue/logical_block_size"
  echo 512 >"$d/queue/physical_block_size"
  ln -s "../devices/$2/block/$1" "$sys/block/$1"
  ln -s ../.. "$d/device"
}
root_dev=$(findmnt -n -o MAJ:MIN --target / | head -1 | tr -d ' ')
root_name=$(basename "$(readlink -f "/sys/dev/block/$root_dev")")
disk "$root_name" pci0000:00/0000:00:1d.0/nvme/nvme0
usb=pci0000:00/0000:00:14.0/usb1/1-1
scsi=$usb/1-1:1.0/host6/target6:0:0/6:0:0:0
disk "$name" "$scsi"
mkdir -p "$sys/devices/$scsi/block/$name/loop"
echo "$work/stick.bin" >"$sys/devices/$scsi/block/$name/loop/backing_file"
echo 4C530001230101115391 >"$sys/devices/$usb/serial"
echo SanDisk >"$sys/devices/$scsi/vendor"
echo "Cruzer Blade" >"$sys/devices/$scsi/model"

# The save dialog: the image's name, at once.
mkdir -p "$work/bin" "$work/out"
printf '#!/bin/sh\necho %q\n' "$work/out/stick.img" >"$work/bin/zenity"
chmod +x "$work/bin/zenity"

python3 - "$work" "$sys" "$runs" "$@" <<'PY'
import os, re, statistics, subprocess, sys, time

work, sysfs, runs, programs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
image = os.path.join(work, "out", "stick.img")
# Where the program lays them out in its 1280x720 window, from the window's top left.
CHECKLIST_BOX = (359, 494)  # step 1: "지원 범위와 원본 보호 원칙을 확인했습니다."
FIRST_DRIVE = (150, 262)  # the left panel's first drive: "D: · Cruzer Blade ..."
MAKE_IMAGE = (420, 445)  # step 3, central panel: "읽기 전용 이미지 만들기"


def tool(*arguments):
    return subprocess.run(arguments, capture_output=True, text=True, timeout=120).stdout


read_end, write_end = os.pipe()
server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                           "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(write_end)
with os.fdopen(read_end) as reader:
    os.environ["DISPLAY"] = ":" + reader.readline().strip()


def frames_while_imaging(program, log):
    for stale in (image, image + ".partial.json", image + ".manifest.json"):
        if os.path.exists(stale):
            os.remove(stale)
    env = dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"],
               LD_PRELOAD=os.path.join(work, "probe.so"), KESTREL_FRAME_LOG=log)
    child = subprocess.Popen(["unshare", "--mount", "sh", "-c",
                              'mount --bind "$1" /sys && shift && exec "$@"', "_", sysfs, program],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        window = tool("xdotool", "search", "--sync", "--onlyvisible", "--name",
                      "^Recovery Zerith$").split()[0]
        info = tool("xwininfo", "-id", window)
        left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))

        def click(at):
            tool("xdotool", "mousemove", "--sync", str(left + at[0]), str(top + at[1]), "click", "1")
            time.sleep(0.5)

        time.sleep(2)  # the first device refresh
        click(CHECKLIST_BOX)
        click(FIRST_DRIVE)
        click(MAKE_IMAGE)
        tool("xdotool", "mousemove", "0", "0")  # off the window: no hover to redraw
        deadline = time.monotonic() + 300
        while not os.path.exists(image):
            if time.monotonic() > deadline or child.poll() is not None:
                sys.exit("imaging did not start")
            time.sleep(0.002)
        started = time.monotonic()
        while not os.path.exists(image + ".manifest.json"):
            if time.monotonic() > deadline or child.poll() is not None:
                sys.exit("imaging did not finish")
            time.sleep(0.002)
        ended = time.monotonic()
    finally:
        child.terminate()
        child.wait()
    swaps = [float(line) for line in open(log)]
    drawn = sum(1 for at in swaps if started <= at <= ended)
    return drawn / (ended - started), ended - started


try:
    for number, program in enumerate(programs):
        rates = []
        for run in range(runs):
            rate, seconds = frames_while_imaging(program, os.path.join(work, f"frames-{number}-{run}"))
            rates.append(rate)
            print(f"{program}: run {run + 1}: {rate:.0f} frames/s over {seconds:.2f} s of imaging")
        print(f"{program}: median {statistics.median(rates):.0f} frames/s")
finally:
    server.terminate()
    server.wait()
PY
