#!/usr/bin/env bash
# The link of one library's layer check (cmake/OmbrixLayers.cmake), run by the build tool as
#   layer-link.sh LIBRARY FOLDER BUILD_DIR NM -- LINK_COMMAND...
# It runs the link; when the link fails on undefined references, it prints one line per call
# from LIBRARY that leaves its layers, naming the calling source, the symbol and the library
# (and folder) that defines it, found among the build's static libraries; it fails as the link
# did.
set -uo pipefail
library=$1 folder=$2 build_dir=$3 nm=$4
shift 5
output=$("$@" 2>&1)
status=$?
if [ "$status" = 0 ]; then
  [ -z "$output" ] || printf '%s\n' "$output"
  exit 0
fi
printf '%s\n' "$output" >&2
references=$(printf '%s\n' "$output" | sed -n "s/^\(.*\): undefined reference to \`\(.*\)'$/\1\t\2/p")
if [ -z "$references" ]; then
  exit "$status"
fi
# symbol -> defining archive, from every static library of the build. Import libraries
# (*.dll.a) are left out: a DLL's, a layer check's own among them, exports everything it links.
definitions=$(find "$build_dir" -name 'lib*.a' -not -name '*.dll.a' -print0 |
  xargs -0 -r "$nm" -C --defined-only --print-file-name 2>/dev/null |
  sed -n 's/^\([^:]*\):[^:]*: *[0-9a-f]* [TDRB] \(.*\)$/\1\t\2/p')
# The library an archive holds, and the folder it was built from (the build's folder of the
# same name): "ombrix_launcher_cache (launcher/cache/)".
describe() {
  local name
  name=$(basename "$1" .a)
  echo "${name#lib} ($(dirname "${1#"$build_dir"/}")/)"
}
# A reference reads ...ARCHIVE(SOURCE.obj):...; a call is named in the check of its own library
# only (the checks above, which link that library too, fail with the linker's words alone).
member='^\([^(]* \)\{0,1\}\([^ (]*\.a\)(\([^)]*\)\.o[bj]*).*'
printf '%s\n' "$references" | sort -u | while IFS=$'\t' read -r where symbol; do
  archive=$(printf '%s' "$where" | sed -n "s|$member|\\2|p")
  source=$(printf '%s' "$where" | sed -n "s|$member|\\3|p")
  [ "$(basename "$archive")" = "lib$library.a" ] || continue
  defined_in=$(printf '%s\n' "$definitions" | awk -F'\t' -v s="$symbol" '$2 == s { print $1; exit }')
  if [ -n "$defined_in" ]; then
    echo "layer check: $folder/$source calls $symbol, defined in $(describe "$defined_in"), which $library may not use (a call against the layers)" >&2
  else
    echo "layer check: $folder/$source calls $symbol, which nothing that $library links defines" >&2
  fi
done
exit "$status"
