#!/usr/bin/env bash
# Puts stand-ins for the Windows fonts the desktop program loads into a wine prefix, which has
# none of them (every Hangul glyph would be "?"): NanumGothic for Malgun Gothic, DejaVu for Segoe
# UI Symbol and Consolas. Creates the prefix first when it does not exist yet.
# usage: scripts/wine-fonts.sh PREFIX
set -euo pipefail
prefix=$1
if [ ! -d "$prefix/drive_c/windows" ]; then
  WINEPREFIX="$prefix" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
fonts="$prefix/drive_c/windows/Fonts"
mkdir -p "$fonts"
while read -r source target; do
  if [ -f "$source" ] && [ ! -f "$fonts/$target" ]; then
    cp "$source" "$fonts/$target"
  fi
done <<'LIST'
/usr/share/fonts/truetype/nanum/NanumGothic.ttf malgun.ttf
/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf malgunbd.ttf
/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf seguisym.ttf
/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf consola.ttf
LIST
