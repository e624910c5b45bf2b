#!/usr/bin/env bash
# The long fuzz run, outside CI: every target for SECONDS (default 600), the three at once,
# figures appended to <out>/long-runs.txt (<out> as in run.sh).   tests/fuzz/run-long.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OMBRIX_FUZZ_OUT:-$root/out/fuzz}
seconds=${1:-600}
"$root/tests/fuzz/run.sh" --prepare
echo "== long fuzz run, $(date -u +%Y-%m-%dT%H:%M:%SZ), $seconds s per target" | tee -a "$out/long-runs.txt"
pids=()
for target in payload_walk command_line name_check; do
  "$root/tests/fuzz/run.sh" "$seconds" "$target" >"$out/long-$target.txt" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
cat "$out"/long-{payload_walk,command_line,name_check}.txt | tee -a "$out/long-runs.txt"
exit $status
