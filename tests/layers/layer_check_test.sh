#!/usr/bin/env bash
# The layer check on a fixture (see CMakeLists.txt): both folders build as they are; with an
# upward call the build fails and names the call, the calling source and the folder it calls;
# without it the same build tree builds again.
set -euo pipefail
root=${OMBRIX_ROOT:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
configure() { # upward: ON or OFF
  cmake -S "$root/tests/layers/fixture" -B "$work/build" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DOMBRIX_ROOT="$root" \
    -DUPWARD_CALL="$1" >/dev/null
}

configure OFF
cmake --build "$work/build" >"$work/clean.log" 2>&1 || { cat "$work/clean.log"; fail "the fixture without an upward call does not build"; }
[ -f "$work/build/layer_checks/libfixture_lower_layer_check.dll" ] || fail "no layer check was linked for lower/"
echo "ok: both folders build and their layer checks link"

configure ON
if cmake --build "$work/build" >"$work/upward.log" 2>&1; then
  cat "$work/upward.log"; fail "an upward call from lower/ built"
fi
expected="layer check: lower/upward_call.cpp calls upper_answer(), defined in fixture_upper (upper/), which fixture_lower may not use (a call against the layers)"
grep -qxF "$expected" "$work/upward.log" || { cat "$work/upward.log"; fail "the failed build does not say: $expected"; }
echo "ok: an upward call fails the build with: $expected"

configure OFF
cmake --build "$work/build" >"$work/again.log" 2>&1 || { cat "$work/again.log"; fail "the fixture does not build again once the call is gone"; }
echo "ok: without the call the same tree builds again"
