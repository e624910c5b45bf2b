#!/usr/bin/env bash
# The main job: set up (until that has once completed), build (which packs the example
# applications, examples/), pack the console example's folder into one exe with ombrix-pack
# and run it under Wine with a few arguments, showing its output and exit status.
set -euo pipefail
# Wine runs without address space randomisation (see wine_without_aslr).
. "$(dirname "$0")/wine-env.sh"
wine_without_aslr "$0" "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --if-needed
"$root/scripts/build.sh"
wine_up
trap wine_down EXIT

app="$root/out/examples/hello/hello.onefile/app"
exe="$root/out/hello.exe"
echo "== packing $app"
"$root/out/bin/ombrix-pack" --console -o "$exe" "$app"
ls -l "$exe"

# The launcher unpacks below the Windows TEMP of the prefix (OMBRIX_WINE_TEMP, from wine_up) and
# removes it afterwards.
temp=$OMBRIX_WINE_TEMP
echo "== running: hello.exe \"first argument\" second --status 7"
set +e
wine "$exe" "first argument" second --status 7
status=$?
set -e
echo "== exit status: $status"
echo "== onefile_* directories left in TEMP: $(find "$temp" -mindepth 1 -maxdepth 1 -name 'onefile_*' 2>/dev/null | wc -l)"
