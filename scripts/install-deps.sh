#!/usr/bin/env bash
# Installs everything the project needs from Debian's packages. Idempotent:
# packages that are already present are left alone, so a second run is quick.
# fonts-nanum draws the Korean labels and tool tips of the windows; the
# windows' tests check with fontconfig (libfontconfig-dev) that every text
# they show has glyphs.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libwxgtk3.2-dev libcurl4-openssl-dev libssl-dev libcrypto++-dev
  nlohmann-json3-dev libbz2-dev bzip2 libzip-dev zlib1g-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates curl zip unzip xvfb xauth
  libdivsufsort-dev libx11-dev libpci-dev zenity xdotool x11-utils xdg-utils libglib2.0-bin
  fonts-nanum libfontconfig-dev
  clang libclang-rt-14-dev bsdiff
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
