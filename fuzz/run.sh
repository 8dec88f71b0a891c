#!/bin/sh
# Builds the fuzz targets and runs one for a number of seconds: run.sh <target> <seconds>
# The committed seeds stay untouched; new inputs collect in the build folder. An input that takes
# more than FUZZ_TIMEOUT seconds or FUZZ_RSS_MB of memory is a finding, like a crash.
set -eu
if [ $# -ne 2 ]; then
    echo "usage: $0 <target> <seconds>   (targets: partition, scan)" >&2
    exit 2
fi
name=${1#fuzz-}
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz-$name"
work="$root/build/fuzz/corpus/$name"
mkdir -p "$work"
exec "$root/build/fuzz/fuzz/fuzz-$name" -max_total_time="$seconds" -print_final_stats=1 \
    -timeout="${FUZZ_TIMEOUT:-25}" -rss_limit_mb="${FUZZ_RSS_MB:-1024}" \
    -artifact_prefix="$root/build/fuzz/" "$work" "$root/fuzz/corpus/$name"
