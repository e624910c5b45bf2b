#!/usr/bin/env bash
# Builds the libFuzzer targets and the seed writer with clang into out/fuzz/bin (the host build
# itself uses g++, which has no libFuzzer). Rebuilds a program only when one of the files it
# was compiled from changed. Usage: tests/fuzz/build.sh [OUT_DIR]   (default: out/fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/out/fuzz}
bin=$out/bin
mkdir -p "$bin"
cxx=${OMBRIX_FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null || { echo "fuzz build: $cxx not found" >&2; exit 1; }
# Debian ships clang's sanitizer and libFuzzer run-time libraries in libclang-rt-<version>-dev,
# which clang only recommends.
if [ ! -f "$("$cxx" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  echo "fuzz build: clang's libFuzzer run-time is missing (Debian: libclang-rt-14-dev)" >&2
  exit 1
fi

common=(-std=c++17 -g -O1 -I"$root" -Wall -Wextra)
# Coverage feedback comes from the code under test only; the harness (its per-byte checks
# above all) gets the sanitizers without coverage, or it would drown the signal and the speed.
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
under_test=("${sanitize[@]}" -fsanitize=fuzzer-no-link)
link=(-fsanitize=fuzzer,address,undefined)
zstd_flags=$(pkg-config --cflags --libs libzstd)

# A program is stale when it is missing or older than one of its sources or any header of the
# folders it draws on (headers are few; listing them all is simpler than tracking them).
headers=("$root"/launcher/*.h "$root"/payload/*.h "$root"/paths/*.h "$root"/packer/*.h "$root"/tests/fuzz/*.h)
stale() { # program, then compiler arguments
  local program=$1 word; shift
  [ -x "$program" ] || return 0
  for word in "$@" "${headers[@]}" "$0"; do
    case "$word" in *.cpp|*.h|*.sh) [ "$word" -nt "$program" ] && return 0 ;; esac
  done
  return 1
}

# build program [harness sources] -- [sources under test] -- [link arguments]
build() {
  local program=$bin/$1 objects=$out/obj/$1; shift
  local harness=() tested=() rest=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do harness+=("$1"); shift; done; shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do tested+=("$1"); shift; done; shift
  rest=("$@")
  stale "$program" "${harness[@]}" "${tested[@]}" || return 0
  echo "fuzz build: $(basename "$program")"
  mkdir -p "$objects"
  local source linked=()
  for source in "${harness[@]}"; do
    "$cxx" "${common[@]}" "${sanitize[@]}" -c "$source" -o "$objects/$(basename "$source").o"
    linked+=("$objects/$(basename "$source").o")
  done
  for source in "${tested[@]}"; do
    "$cxx" "${common[@]}" "${under_test[@]}" -c "$source" -o "$objects/$(basename "$source").o"
    linked+=("$objects/$(basename "$source").o")
  done
  "$cxx" "${link[@]}" -o "$program" "${linked[@]}" "${rest[@]}"
}

status=0
t=$root/tests/fuzz
jobs_started=()
build payload_walk_fuzzer \
  "$t/payload_walk_fuzzer.cpp" "$t/payload_walk.cpp" "$t/fuzz_trap.cpp" "$root/tests/payload/payload_builder.cpp" -- \
  "$root/payload/payload_reader.cpp" "$root/launcher/entry_stream.cpp" -- \
  -Wl,--wrap=abort -Wl,--wrap=_Z12read_payloadPvm $zstd_flags &
jobs_started+=($!)
build command_line_fuzzer \
  "$t/command_line_fuzzer.cpp" "$t/argv_split.cpp" "$t/fuzz_trap.cpp" -- \
  "$root/launcher/command_line.cpp" "$root/paths/wide_buffer.cpp" -- \
  -Wl,--wrap=abort &
jobs_started+=($!)
for job in "${jobs_started[@]}"; do wait "$job" || status=1; done
jobs_started=()
build name_check_fuzzer "$t/name_check_fuzzer.cpp" -- "$root/packer/names.cpp" -- &
jobs_started+=($!)
# The seed writer is an ordinary program; the packer's payload writer makes its packed seeds.
seeds=$bin/make_seeds
if stale "$seeds" "$t/make_seeds.cpp" "$root/tests/payload/payload_builder.cpp" "$root/packer/payload_writer.cpp" "$root/packer/file_io.cpp"; then
  echo "fuzz build: make_seeds"
  if ! "$cxx" "${common[@]}" -o "$seeds" "$t/make_seeds.cpp" "$root/tests/payload/payload_builder.cpp" \
         "$root/packer/payload_writer.cpp" "$root/packer/file_io.cpp" $zstd_flags 2>"$out/make_seeds.log"; then
    cat "$out/make_seeds.log" >&2
    echo "fuzz build: make_seeds without the packer's payload writer" >&2
    "$cxx" "${common[@]}" -DOMBRIX_SEEDS_WITHOUT_PACKER -o "$seeds" "$t/make_seeds.cpp" \
      "$root/tests/payload/payload_builder.cpp" $zstd_flags || status=1
  fi
fi
for job in "${jobs_started[@]}"; do wait "$job" || status=1; done
exit $status
