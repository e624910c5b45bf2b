#!/usr/bin/env bash
# The main job: set up (until that has once completed), build (which packs the example
# applications, examples/), pack the console example's folder into one exe with ombrix-pack
# and run it under Wine with a few arguments, showing its output and exit status.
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

app="$root/out/examples/hello/hello.onefile/app"
exe="$root/out/hello.exe"
echo "== packing $app"
"$root/out/bin/ombrix-pack" --console -o "$exe" "$app"
ls -l "$exe"

# The launcher unpacks below the Windows TEMP of the prefix and removes it afterwards.
temp="$WINEPREFIX/drive_c/users/$(id -un)/Temp"
echo "== running: hello.exe \"first argument\" second --status 7"
set +e
wine "$exe" "first argument" second --status 7
status=$?
set -e
echo "== exit status: $status"
echo "== onefile_* directories left in TEMP: $(find "$temp" -mindepth 1 -maxdepth 1 -name 'onefile_*' 2>/dev/null | wc -l)"
