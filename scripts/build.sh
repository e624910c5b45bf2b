#!/usr/bin/env bash
# Builds both sides under out/: first the Windows side in out/win (launcher library, the two
# launcher images, ombrix-pack.exe, example, Windows tests), then the host side in out/host
# (ombrix-pack, which embeds the launcher images, and the host tests); installs both packers
# into out/bin.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/out"
jobs=$(nproc)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

configure() { # build-dir, extra cmake arguments...
  local dir=$1; shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  fi
}

configure "$out/host"
configure "$out/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
cmake --build "$out/win" -j "$jobs"
cmake --build "$out/host" -j "$jobs"
cmake --install "$out/win" --prefix "$out" >/dev/null
cmake --install "$out/host" --prefix "$out" >/dev/null
