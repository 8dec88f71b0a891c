#!/usr/bin/env bash
# Cross-builds for Windows and runs the tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$PWD/build/wineprefix"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
# A first wine start creates the prefix; with its streams open it would keep ctest waiting.
# wineserver will not start in a prefix folder that is not there yet.
mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
./scripts/wine-fonts.sh "$WINEPREFIX" # Korean text instead of "?" in the .exe's own windows
status=0
# Now and then wine fails to start a test process at all (no output, exit at once); a test that
# fails twice in a row is a failure.
ctest --preset mingw -j "$(nproc)" --timeout 600 --repeat until-pass:2 || status=$?
wineserver -k || true
exit $status
