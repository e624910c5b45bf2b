#!/usr/bin/env bash
# Runs fuzz targets for SECONDS each, one after the other, on their seeds and on the corpus
# kept from earlier runs (<out>/corpus/<target>, which grows). Builds first if needed.
#   tests/fuzz/run.sh SECONDS [TARGET...]   targets: payload_walk command_line name_check
#   tests/fuzz/run.sh --prepare             only build and write the seeds
# <out> is out/fuzz, or $OMBRIX_FUZZ_OUT. A target fails on a crash, a leak, a sanitizer
# report, a broken check or a hang (30 s for one input); the input is saved under
# <out>/artifacts/<target>/ and replays with <out>/bin/<target>_fuzzer <file>. Prints one line
# of figures per target.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OMBRIX_FUZZ_OUT:-$root/out/fuzz}
seconds=${1:?usage: run.sh SECONDS [TARGET...] | run.sh --prepare}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(payload_walk command_line name_check)

# The host build configures and builds the targets (tests/fuzz/targets) into out/fuzz; a run
# by hand, or into another <out>, brings them up to date here (a no-op when they are).
if [ ! -f "$out/build/CMakeCache.txt" ]; then
  cmake -S "$root/tests/fuzz/targets" -B "$out/build" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_ROOT="$root" -DOMBRIX_FUZZ_BIN="$out/bin" >/dev/null
fi
cmake --build "$out/build" >/dev/null
if [ ! -d "$out/seeds" ] || [ "$out/bin/make_seeds" -nt "$out/seeds" ]; then
  rm -rf "$out/seeds"
  OMBRIX_ZSTD_SAMPLES=$root/out/deps/zstd-win64/samples "$out/bin/make_seeds" "$out/seeds"
fi
[ "$seconds" != --prepare ] || exit 0

max_len() {
  case $1 in
    payload_walk) echo 16384 ;;  # the largest seeds are entry streams of about 12 KiB
    command_line) echo 2048 ;;
    name_check) echo 1100 ;;     # past the 255-unit component limit
  esac
}

status=0
for target in "${targets[@]}"; do
  corpus=$out/corpus/$target
  artifacts=$out/artifacts/$target
  log=$out/logs/$target-$(date +%Y%m%d-%H%M%S).log
  mkdir -p "$corpus" "$artifacts" "$out/logs"
  started=$(date +%s)
  rc=0
  "$out/bin/${target}_fuzzer" "$corpus" "$out/seeds/$target" \
    -max_total_time="$seconds" -timeout=30 -max_len="$(max_len "$target")" \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || rc=$?
  elapsed=$(( $(date +%s) - started ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null || true)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" 2>/dev/null || true)
  files=$(find "$corpus" -type f 2>/dev/null | wc -l)
  bytes=$(du -sb "$corpus" 2>/dev/null | cut -f1 || true)
  crashes=$(find "$artifacts" -type f 2>/dev/null | wc -l)
  echo "fuzz $target: ${runs:-?} executions in ${elapsed} s, corpus $files files / ${bytes:-?} bytes," \
       "peak RSS ${rss:-?} MB, exit $rc, artifacts $crashes (log: $log)"
  if [ $rc -ne 0 ]; then
    status=1
    grep -E -m5 'ERROR|payload walk:|command line:|name checks:|SUMMARY|Test unit written' "$log" 2>/dev/null ||
      tail -20 "$log" 2>/dev/null || echo "fuzz $target: the log is gone"
  fi
done
exit $status
