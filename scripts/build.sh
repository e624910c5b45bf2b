#!/usr/bin/env bash
# Builds both sides under out/: first the Windows side in out/win (launcher library, the two
# launcher images, ombrix-pack.exe, Windows tests), then the host side in out/host
# (ombrix-pack, which embeds the launcher images, and the host tests); installs both packers
# into out/bin, with the CMake package and the authors' header (out/lib/cmake/Ombrix,
# out/include); then builds the examples in out/examples against that package, as an author
# would (out/examples/hello/hello.exe, out/examples/window/window.exe).
# Idempotent: a second run only asks the build tool what is out of date; a run after a failed
# configure configures again from scratch.
#   scripts/build.sh [--packers]   --packers: the two packers (and the launcher images they
#                                  carry) and the install only; no tests, no examples
set -euo pipefail
packers_only=0
case "${1:-}" in
  "") ;;
  --packers) packers_only=1 ;;
  *) echo "usage: scripts/build.sh [--packers]" >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/out"
jobs=$(nproc)
generator=(-G "Unix Makefiles")
build_file=Makefile
if command -v ninja >/dev/null; then
  generator=(-G Ninja)
  build_file=build.ninja
fi

configure() { # build-dir, source-dir, extra cmake arguments...
  local dir=$1 source=$2; shift 2
  # CMake writes the build file only after a configure that succeeded, and then keeps it up to
  # date by itself. Without it, the cache is what a failed (or interrupted) configure left, or
  # belongs to another generator: neither is worth keeping.
  if [ -f "$dir/CMakeCache.txt" ] && [ -f "$dir/$build_file" ]; then
    return
  fi
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  echo "build: configuring ${dir#"$root"/}"
  cmake -S "$source" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

configure "$out/host" "$root"
configure "$out/win" "$root" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
if [ "$packers_only" = 1 ]; then
  cmake --build "$out/win" -j "$jobs" --target ombrix-pack
  cmake --build "$out/host" -j "$jobs" --target ombrix-pack
else
  cmake --build "$out/win" -j "$jobs"
  cmake --build "$out/host" -j "$jobs"
fi
cmake --install "$out/win" --prefix "$out" >/dev/null
cmake --install "$out/host" --prefix "$out" >/dev/null
[ "$packers_only" = 0 ] || exit 0
configure "$out/examples" "$root/examples" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$out"
cmake --build "$out/examples" -j "$jobs"
