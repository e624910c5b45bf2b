#!/usr/bin/env bash
# The machine's part of the set-up (as root, through sudo when needed): the Debian packages the
# build and the tests use, the posix-threads variant of the cross compilers, and source entries
# for apt so that Debian's zstd source can be fetched.
# Idempotent: every step checks first and changes nothing that is already right.
set -euo pipefail

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  cmake make g++ clang libclang-rt-14-dev ninja-build
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64
  libzstd-dev zstd
  zlib1g-dev libz-mingw-w64-dev
  googletest
  dpkg-dev xz-utils
  osslsigncode openssl zip unzip
  xvfb x11-apps imagemagick icoutils tmux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node and npm for the SBOM validator of the inspection tests (tests/e2e/validate_sbom.js). A
# Node that brings its own npm (as NodeSource's does) is kept; Debian's comes with its npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: installing nodejs npm"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# The posix-threads variant of the cross compilers is the one the project builds with.
for tool in x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++; do
  if [ "$(readlink -f "/usr/bin/$tool")" != "$(readlink -f "/usr/bin/$tool-posix")" ]; then
    as_root update-alternatives --set "$tool" "/usr/bin/$tool-posix" >/dev/null
  fi
done

# Source entries, derived from the binary entries the machine already has; only when apt knows
# no source of libzstd yet.
if [ ! -e /etc/apt/sources.list.d/ombrix-src.sources ] && [ ! -e /etc/apt/sources.list.d/ombrix-src.list ] &&
   [ -z "$(apt-cache showsrc libzstd 2>/dev/null)" ]; then
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    case "$f" in *ombrix-src*) continue ;; esac
    sed -n 's/^Types:.*\bdeb\b.*$/Types: deb-src/;p' "$f"
    echo
  done | as_root tee /etc/apt/sources.list.d/ombrix-src.sources >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/ombrix-src.list >/dev/null
  fi
  echo "setup: added source entries for apt"
  as_root apt-get update -qq
fi
