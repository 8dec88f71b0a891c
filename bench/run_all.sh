#!/usr/bin/env bash
# Every benchmark, each paired against its peer tool in one hyperfine run, and the scan of a table
# that repeats one volume, which has no peer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
"$here/scan_vs_fls.sh" "$build"
"$here/repeated_table.sh" "$build"
"$here/recover_vs_tsk.sh" "$build/apps/recovery-cli/kestrel-recovery-cli"
"$here/image_vs_dd.sh" "$build"
