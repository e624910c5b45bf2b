#!/usr/bin/env bash
# The test command: set-up (until it has once completed), build, then every test of both
# sides, Windows ones under Wine.
# Extra arguments go to ctest (for example -R payload).
set -euo pipefail
# Wine's 64-bit processes keep the shared user data page at the fixed address 0x7ffe0000. With
# address space randomisation, the kernel now and then places the heap of Wine's preloader over
# that address (its [heap] lands anywhere from about 0x7d000000 to 0xc0000000), and the new
# process dies in its start: "failed to map the shared user data: c0000018", a CreateProcessW
# that fails with 1359, a program that never runs. So the run goes, Wine and all, without
# randomisation (setarch -R, inherited by every process it starts).
if [ "${OMBRIX_NO_ASLR:-}" != 1 ]; then
  export OMBRIX_NO_ASLR=1
  exec setarch "$(uname -m)" -R bash "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --if-needed
"$root/scripts/build.sh"
. "$root/scripts/wine-env.sh"
wine_up
trap wine_down EXIT
status=0
ctest --test-dir "$root/out/win" --output-on-failure -j 2 "$@" || status=1
ctest --test-dir "$root/out/host" --output-on-failure "$@" || status=1
exit $status
