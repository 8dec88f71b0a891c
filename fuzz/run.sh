#!/bin/sh
# Builds fuzz targets and runs each for a number of seconds: run.sh <seconds> <target>...
# (targets: partition, scan, preview, session). Each target fuzzes on one core; up to FUZZ_JOBS
# of them (default: one per core) run at once, each writing build/fuzz/<target>.log, shown when
# it ends. The committed seeds stay untouched; new inputs collect in the build folder. An input
# that takes more than FUZZ_TIMEOUT seconds or FUZZ_RSS_MB of memory is a finding, like a crash;
# findings are kept as build/fuzz/<target>-crash-*, -timeout-*, -oom-*.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--one" ]; then
    name=$2
    seconds=$3
    work="$root/build/fuzz/corpus/$name"
    mkdir -p "$work"
    log="$root/build/fuzz/$name.log"
    status=0
    "$root/build/fuzz/fuzz/fuzz-$name" -max_total_time="$seconds" -print_final_stats=1 \
        -timeout="${FUZZ_TIMEOUT:-25}" -rss_limit_mb="${FUZZ_RSS_MB:-1024}" \
        -artifact_prefix="$root/build/fuzz/$name-" "$work" "$root/fuzz/corpus/$name" \
        >"$log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo "== fuzz-$name: $seconds s, no finding"
        grep -E '^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::)' "$log" || true
    else
        echo "== fuzz-$name: FAILED (exit $status); the end of $log:"
        tail -n 60 "$log"
    fi
    exit "$status"
fi

if [ $# -lt 2 ]; then
    echo "usage: $0 <seconds> <target>...   (targets: partition, scan, preview, session)" >&2
    exit 2
fi
seconds=$1
shift
cd "$root"
cmake --preset fuzz >/dev/null
targets=""
for t in "$@"; do
    targets="$targets fuzz-${t#fuzz-}"
done
# shellcheck disable=SC2086 # one word per target
cmake --build --preset fuzz --target $targets
for t in "$@"; do
    echo "${t#fuzz-}"
done | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} "$0" --one {} "$seconds"
