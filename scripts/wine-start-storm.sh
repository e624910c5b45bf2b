#!/usr/bin/env bash
# Reproducer for process starts that Wine fails before the new process runs any of its code,
# the failures the end-to-end harness tries again: not a test, it asserts nothing.
#   1. start_storm.exe (GUI subsystem, as the launcher) starts itself STARTS times, AT_ONCE at
#      a time, through CreateProcessW, and counts the starts that fail (ERROR_INTERNAL_ERROR,
#      1359, is Wine's answer when the new process ends before it has finished starting).
#   2. The same number of `wine exit_probe.exe --out FILE start_storm.exe child` from Linux,
#      AT_ONCE at a time, counting those after which FILE is missing: Wine never ran exit_probe.
# Wine's error lines (err) are shown. Needs scripts/build.sh first. The cause found: with address
# space randomisation, the preloader's heap now and then covers the shared user data page at
# 0x7ffe0000 ("failed to map the shared user data: c0000018"); run it under `setarch -R` (as
# test.sh runs the tests) and that failure cannot happen.
#   scripts/wine-start-storm.sh [STARTS [AT_ONCE]]      (defaults 300 and 4)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
starts=${1:-300}
at_once=${2:-4}
. "$root/scripts/wine-env.sh"
wine_up
trap wine_down EXIT
support="$root/out/win/tests/support"
storm_exe=$(windows_path "$support/start_storm.exe")

echo "== $starts starts of a GUI exe from a Windows process, $at_once at a time"
wine "$support/start_storm.exe" "$starts" "$at_once" || true

echo "== $starts starts of exit_probe from Linux, $at_once at a time"
work=$(mktemp -d)
export work storm_exe support
one() {
  local report="$work/report-$1.txt"
  wine "$support/exit_probe.exe" --out "$(windows_path "$report")" "$storm_exe" child \
    >"$work/out-$1.txt" 2>"$work/err-$1.txt"
  local status=$?
  if [ ! -f "$report" ]; then
    echo "start $1: exit_probe did not run, wine status $status: $(head -c 400 "$work/err-$1.txt")"
  elif [ "$(cat "$report")" != "exit=0x00000007" ]; then
    echo "start $1: $(cat "$report")"
  fi
}
export -f one windows_path
seq "$starts" | xargs -P "$at_once" -I{} bash -c 'one {}' | tee "$work/failures.txt"
echo "starts=$starts failed=$(wc -l < "$work/failures.txt")"
rm -rf "$work"
