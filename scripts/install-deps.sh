#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the sample job need. Idempotent.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libssl-dev zlib1g-dev libicu-dev libblkid-dev
  clang-14 libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  dosfstools mtools exfatprogs exfat-fuse fuse3 fdisk util-linux
  sleuthkit forensics-samples-vfat forensics-samples-exfat
  hyperfine time xxd python3 kmod strace
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri xvfb xauth x11-utils xdotool
  fonts-nanum fonts-dejavu-core zenity dpkg-dev
  libjpeg62-turbo-dev libspng-dev libgif-dev libtiff-dev libwebp-dev libstb-dev imagemagick
  chromium
)
[ "${1:-}" = "--demo" ] && packages=(cmake ninja-build g++ pkg-config make nlohmann-json3-dev
  libssl-dev zlib1g-dev libicu-dev libblkid-dev libgtest-dev libgmock-dev dosfstools mtools python3)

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
  list=/etc/apt/sources.list.d/kestrel-imgui-src.sources
  if [ ! -f "$list" ]; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
      'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
      $SUDO tee "$list" >/dev/null
  fi
  $SUDO apt-get update -qq
  work=$(mktemp -d)
  chmod 755 "$work" # apt fetches as its own user
  (cd "$work" && apt-get source -qq "imgui=$IMGUI_VERSION" >/dev/null)
  $SUDO rm -rf "$IMGUI_SRC"
  $SUDO mkdir -p "$(dirname "$IMGUI_SRC")"
  $SUDO mv "$work"/imgui-1.86*/ "$IMGUI_SRC"
  rm -rf "$work"
fi
