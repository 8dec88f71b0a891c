#!/usr/bin/env bash
# Start-up of the real desktop program on an X server of its own: the time from exec to the first
# frame on the screen and the peak resident memory a few seconds later, over several runs.
# usage: bench/startup.sh [PROGRAM] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../build/release/apps/recovery-app/kestrel_recovery}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/probe.so" "$here/first_frame_probe.c" -ldl
exec python3 - "$program" "$runs" "$work" <<'PY'
import os, statistics, subprocess, sys, time

program, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
read_end, write_end = os.pipe()
# -noreset: the server stays as it is between the runs instead of resetting after each one.
server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                           "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.close(write_end)
with os.fdopen(read_end) as reader:
    display = ":" + reader.readline().strip()
firsts, peaks = [], []
try:
    for run in range(runs):
        stamp = os.path.join(work, f"first-{run}")
        env = dict(os.environ, DISPLAY=display, LD_PRELOAD=os.path.join(work, "probe.so"),
                   KESTREL_FIRST_FRAME_FILE=stamp)
        started = time.monotonic()
        child = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = started + 60
        while not os.path.exists(stamp) or os.path.getsize(stamp) == 0:
            if time.monotonic() > deadline or child.poll() is not None:
                sys.exit("no first frame")
            time.sleep(0.005)
        first = float(open(stamp).read()) - started
        time.sleep(3)  # the first device refresh and whatever follows the first frames
        status = open(f"/proc/{child.pid}/status").read()
        peak = int(status.split("VmHWM:")[1].split()[0]) / 1024
        child.terminate()
        child.wait()
        firsts.append(first)
        peaks.append(peak)
        print(f"run {run + 1}: first frame {first * 1000:.0f} ms, peak resident {peak:.0f} MB")
finally:
    server.terminate()
    server.wait()
print(f"median: first frame {statistics.median(firsts) * 1000:.0f} ms, "
      f"peak resident {statistics.median(peaks):.0f} MB")
PY
