#!/usr/bin/env bash
# Builds zstd, static and multi-threaded, for the Windows target (out/deps/zstd-win64) and for
# the host packer (out/deps/zstd-host) from Debian's own source package at the version of the
# host's libzstd-dev (needs what setup-system.sh installs).
# Idempotent: nothing happens while both folders hold a build of that version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/out"
zstd_dir="$out/deps/zstd-win64"
host_zstd_dir="$out/deps/zstd-host"
host_version=$(dpkg-query -W -f='${Version}' libzstd-dev)
if [ -f "$zstd_dir/lib/libzstd.a" ] && [ "$(cat "$zstd_dir/VERSION" 2>/dev/null)" = "$host_version" ] &&
   [ -f "$host_zstd_dir/lib/libzstd.a" ] && [ "$(cat "$host_zstd_dir/VERSION" 2>/dev/null)" = "$host_version" ]; then
  exit 0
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
# Multi-threaded (libzstd.a-mt): the packer compresses with two workers, and the Linux and
# Windows packers must write the same frames. The host gets a static copy too, so that the
# Linux packer carries zstd inside itself.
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
# Into place only when complete: VERSION is written last, so a run cut short builds again.
rm -rf "$zstd_dir" && mkdir -p "$zstd_dir/lib" "$zstd_dir/include" "$zstd_dir/samples"
cp "$work/zstd/lib/libzstd.a" "$zstd_dir/lib/"
cp "$work/zstd/lib/zstd.h" "$work/zstd/lib/zstd_errors.h" "$work/zstd/lib/zdict.h" "$zstd_dir/include/"
# zstd's own sample frames seed the fuzzers.
find "$work/zstd/tests" -name '*.zst' -exec cp {} "$zstd_dir/samples/" \; 2>/dev/null || true
echo "$host_version" > "$zstd_dir/VERSION"
rm -rf "$work"
echo "setup: built zstd $host_version for the target and the host"
