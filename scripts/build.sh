#!/usr/bin/env bash
# Builds both sides under out/: the host side (packer, host tests) in out/host and the Windows
# side (launcher kit, example, Windows tests) in out/win, then installs out/bin/ombrix-pack and
# the kit it links with (out/lib/ombrix).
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
