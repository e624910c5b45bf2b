#!/usr/bin/env bash
# The test command: set-up (until it has once completed), build, then every test of both
# sides, Windows ones under Wine.
# Extra arguments go to ctest (for example -R payload).
set -euo pipefail
# Wine runs without address space randomisation (see wine_without_aslr).
. "$(dirname "$0")/wine-env.sh"
wine_without_aslr "$0" "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --if-needed
"$root/scripts/build.sh"
wine_up
trap wine_down EXIT
status=0
ctest --test-dir "$root/out/win" --output-on-failure -j 2 "$@" || status=1
ctest --test-dir "$root/out/host" --output-on-failure "$@" || status=1
exit $status
