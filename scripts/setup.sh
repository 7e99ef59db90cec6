#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Тилара.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libssl-dev openssl nlohmann-json3-dev
  libsodium-dev libgtest-dev libgmock-dev qt6-base-dev curl libqrencode-dev node-qrcode-generator)
if [ "${TILARA_SETUP_TEST:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev xvfb xauth chromium firefox-esr fonts-dejavu-core iproute2
    util-linux strace zbar-tools imagemagick dpkg-dev fakeroot systemd)
fi
# The Windows programs: the cross compiler, what builds OpenSSL and libsodium from their Debian
# sources (scripts/windows-deps.sh), GoogleTest's sources, wine and a virtual X server for the
# tests (with xwininfo and import for the window's screenshot), and nsis for the installer.
if [ "${TILARA_SETUP_WINDOWS:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64 mingw-w64-tools
    googletest dpkg-dev perl make autoconf automake libtool wine wine64 xvfb xauth nsis
    x11-utils imagemagick)
fi
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
