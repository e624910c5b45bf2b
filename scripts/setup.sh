#!/usr/bin/env bash
# Installs what the build needs and builds zstd (static, multi-threaded) for the Windows
# target and for the host packer.
# Idempotent: every step checks first, so a second run takes a second or two.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/out"
mkdir -p "$out"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  cmake make g++ clang libclang-rt-14-dev ninja-build
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64
  libzstd-dev zstd
  googletest
  dpkg-dev xz-utils
  osslsigncode openssl zip unzip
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

# The posix-threads variant of the cross compilers is the one the project builds with.
for tool in x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++; do
  if [ "$(readlink -f "/usr/bin/$tool")" != "$(readlink -f "/usr/bin/$tool-posix")" ]; then
    as_root update-alternatives --set "$tool" "/usr/bin/$tool-posix" >/dev/null
  fi
done

# zstd for the target: Debian's own source package at the host library's version.
zstd_dir="$out/deps/zstd-win64"
host_version=$(dpkg-query -W -f='${Version}' libzstd-dev)
host_zstd_dir="$out/deps/zstd-host"
if [ ! -f "$zstd_dir/lib/libzstd.a" ] || [ "$(cat "$zstd_dir/VERSION" 2>/dev/null)" != "$host_version" ] ||
   [ "$(cat "$host_zstd_dir/VERSION" 2>/dev/null)" != "$host_version" ]; then
  # apt needs a source entry; derive one from the binary entries the machine already has.
  if ! apt-cache showsrc libzstd >/dev/null 2>&1 || [ -z "$(apt-cache showsrc libzstd 2>/dev/null)" ]; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] || continue
      case "$f" in *ombrix-src*) continue ;; esac
      sed -n 's/^Types:.*\bdeb\b.*$/Types: deb-src/;p' "$f"
      echo
    done | as_root tee /etc/apt/sources.list.d/ombrix-src.sources >/dev/null
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | as_root tee /etc/apt/sources.list.d/ombrix-src.list >/dev/null
    fi
    as_root apt-get update -qq
  fi
  work="$out/deps/zstd-src"
  rm -rf "$work" && mkdir -p "$work"
  # The exact version first; a security update whose source is not published on the mirror
  # falls back to the newest source of the same upstream release.
  upstream=${host_version%%-*}
  (cd "$work" && { apt-get source -qq --download-only "libzstd=$host_version" >/dev/null 2>&1 || {
      rm -f ./*
      fallback=$(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | grep -F "$upstream-" | sort -V | while read -r v; do
        (apt-get source -qq --download-only "libzstd=$v" >/dev/null 2>&1 && echo "$v") && break; rm -f ./*; done)
      [ -n "$fallback" ] || { echo "setup: no source of libzstd $upstream is available" >&2; exit 1; }
      echo "setup: source of libzstd $host_version is not on the mirror; using $fallback (same upstream release)"
    }; })
  (cd "$work" && dpkg-source -x ./*.dsc zstd >/dev/null 2>&1)
  # Multi-threaded (libzstd.a-mt): the packer compresses with two workers, and the Linux
  # and Windows packers must write the same frames. The host gets a static copy too, so
  # that the Linux packer carries zstd inside itself.
  rm -rf "$host_zstd_dir" && mkdir -p "$host_zstd_dir/lib" "$host_zstd_dir/include"
  cp -a "$work/zstd" "$work/zstd-host"
  make -s -C "$work/zstd-host/lib" -j"$(nproc)" libzstd.a-mt \
    ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LIB_DICTBUILDER=0 >/dev/null
  cp "$work/zstd-host/lib/libzstd.a" "$host_zstd_dir/lib/"
  cp "$work/zstd-host/lib/zstd.h" "$work/zstd-host/lib/zstd_errors.h" "$host_zstd_dir/include/"
  echo "$host_version" > "$host_zstd_dir/VERSION"
  make -s -C "$work/zstd/lib" -j"$(nproc)" libzstd.a-mt \
    CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar \
    ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LIB_DICTBUILDER=0 >/dev/null
  rm -rf "$zstd_dir" && mkdir -p "$zstd_dir/lib" "$zstd_dir/include" "$zstd_dir/samples"
  cp "$work/zstd/lib/libzstd.a" "$zstd_dir/lib/"
  cp "$work/zstd/lib/zstd.h" "$work/zstd/lib/zstd_errors.h" "$work/zstd/lib/zdict.h" "$zstd_dir/include/"
  # zstd's own sample frames seed the fuzzers.
  find "$work/zstd/tests" -name '*.zst' -exec cp {} "$zstd_dir/samples/" \; 2>/dev/null || true
  echo "$host_version" > "$zstd_dir/VERSION"
  rm -rf "$work"
  echo "setup: built zstd $host_version for the target"
fi
