#!/usr/bin/env bash
# The set-up: the machine's packages and apt sources (setup-system.sh), then zstd for the
# Windows target (setup-zstd.sh). Both are idempotent; a complete run leaves out/.setup-done.
#   setup.sh              check everything (a few seconds when all is done)
#   setup.sh --if-needed  return at once while out/.setup-done is newer than the set-up scripts
#                         and the zstd build is in place (what test.sh and demo.sh use); run
#                         setup.sh alone after changing the machine's packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stamp="$root/out/.setup-done"
if [ "${1:-}" = --if-needed ] && [ -f "$stamp" ] && [ -f "$root/out/deps/zstd-win64/VERSION" ] &&
   [ -f "$root/out/deps/zstd-host/VERSION" ]; then
  fresh=1
  for script in "$root"/scripts/setup*.sh; do
    [ "$script" -ot "$stamp" ] || fresh=0
  done
  [ "$fresh" = 0 ] || exit 0
fi
rm -f "$stamp"
"$root/scripts/setup-system.sh"
"$root/scripts/setup-zstd.sh"
mkdir -p "$root/out"
touch "$stamp"
