#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the sample job need. Idempotent.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libssl-dev zlib1g-dev libicu-dev libblkid-dev
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  dosfstools mtools exfatprogs exfat-fuse ntfs-3g fuse3 fdisk util-linux
  sleuthkit forensics-samples-vfat forensics-samples-exfat
  hyperfine time xxd python3 kmod strace
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri xvfb xauth x11-utils xdotool openbox
  fonts-nanum fonts-dejavu-core zenity dpkg-dev
  libjpeg62-turbo-dev libspng-dev libgif-dev libtiff-dev libwebp-dev libstb-dev imagemagick
  chromium
)
# The demo builds the CLI alone, without tests (the `demo` preset), and makes its card with mtools.
[ "${1:-}" = "--demo" ] && packages=(cmake ninja-build g++ pkg-config make nlohmann-json3-dev
  libssl-dev zlib1g-dev libicu-dev libblkid-dev dosfstools mtools python3)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ "${1:-}" = "--demo" ] && exit 0

# Debian ships no MinGW build of Dear ImGui: the Windows build compiles the sources of Debian's own
# package, fetched through a deb-src entry for that one download and kept outside the repository.
IMGUI_VERSION=1.86+ds-1
IMGUI_SRC=/usr/local/src/imgui-1.86
if [ ! -f "$IMGUI_SRC/imgui.cpp" ] || [ ! -f "$IMGUI_SRC/backends/imgui_impl_win32.cpp" ]; then
  # The source entries copy the machine's own binary entries for its release (URIs, components,
  # keys), so whatever mirror it is set up with serves the sources too.
  . /etc/os-release
  suite=${VERSION_CODENAME:?no release codename in /etc/os-release}
  list=/etc/apt/sources.list.d/kestrel-imgui-src
  $SUDO rm -f "$list.sources" "$list.list"
  deb822="" one_line=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    deb822+=$(awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[Nn]o/ && (" " suites " ") ~ (" " suite " "))
          printf "Types: deb-src\nSuites: %s\n%s\n", suite, rest
        types = suites = enabled = rest = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[^ \t]/ { field = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value) }
      field == "types:" { types = value; next }
      field == "suites:" { suites = value; gsub(/[ \t]+/, " ", suites); next }
      field == "enabled:" { enabled = value; next }
      { rest = rest $0 "\n" }
      END { flush() }' "$f")$'\n\n'
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    one_line+=$(awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($2 ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { sub(/^deb/, "deb-src"); print }
      }' "$f")$'\n'
  done
  deb822=$(printf '%s' "$deb822" | cat -s) one_line=$(printf '%s' "$one_line" | grep . || true)
  [ -n "$deb822$one_line" ] || { echo "install-deps: no apt entry for $suite to copy" >&2; exit 1; }
  [ -z "$deb822" ] || printf '%s\n' "$deb822" | $SUDO tee "$list.sources" >/dev/null
  [ -z "$one_line" ] || printf '%s\n' "$one_line" | $SUDO tee "$list.list" >/dev/null
  $SUDO apt-get update -qq
  work=$(mktemp -d)
  chmod 755 "$work" # apt fetches as its own user
  (cd "$work" && apt-get source -qq "imgui=$IMGUI_VERSION" >/dev/null)
  $SUDO rm -rf "$IMGUI_SRC"
  $SUDO mkdir -p "$(dirname "$IMGUI_SRC")"
  $SUDO mv "$work"/imgui-1.86*/ "$IMGUI_SRC"
  rm -rf "$work"
  # The entries served that one download; the machine's apt stays as it was.
  $SUDO rm -f "$list.sources" "$list.list"
fi
