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
  hyperfine time xxd python3 kmod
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
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
