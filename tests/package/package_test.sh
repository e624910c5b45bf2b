#!/usr/bin/env bash
# The release archives, unpacked into empty folders and used as an application author uses
# them:
#   - contents: the packer, the header, the CMake package with its tool chain file, the README
#     with its pages (every relative link of which resolves inside the archive), the examples'
#     sources; the same tree gives the same archives; package.sh's build makes no test;
#   - the examples configured against the Linux archive with find_package(Ombrix) and the
#     archive's tool chain file, built (each generator of the table), and run under Wine: hello.exe
#     prints what it should and returns --status; window.exe opens its window (found by its
#     title from another process, on an Xvfb display of this test's own), shows its data file
#     and its plugin's text, and returns --status when told to close; window.exe carries the
#     icon, version and execution level its CMakeLists.txt gives, as Windows reads them;
#   - builds again: nothing repacks without a change; a touched data file repacks its exe only;
#     a changed, added or removed data file reaches the exe's folder;
#   - a project of its own (plugin-app/, in a folder with a space) with a plugin placed in
#     plugins/ by ombrix_onefile_targets: building the exe's target alone on a fresh tree packs
#     the plugin and the library it links, the exe loads it under Wine, an edit to the plugin
#     packs again; VERSION sets both version numbers; a tool chain file that keeps
#     find_package() inside its root finds the package once the prefix joins that root;
#   - ombrix_add_onefile's and ombrix_onefile_targets' refusals; SIGN_COMMAND with quoted
#     paths that hold a space;
#   - the packers alone: the Linux one needs only the C library, the Windows one only system
#     DLLs, each runs with PATH empty (the Windows one under Wine) and both write the same exe
#     from the folder the build staged.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# Wine runs without address space randomisation (see wine_without_aslr).
. "$root/scripts/wine-env.sh"
wine_without_aslr "$0" "$@"
work=$(mktemp -d)
cleanup() {
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package_test: $*" >&2; exit 1; }
say() { echo "package_test: $*"; }

test_tool="$root/out/win/tests/support/test_tool.exe"
[ -f "$test_tool" ] || fail "$test_tool is missing: build the Windows side first (scripts/build.sh)"

# With its build (the set-up and the packers, up to date here: no test is built, see below).
bash "$root/scripts/package.sh" --dist "$work/dist" > "$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; fail "scripts/package.sh failed"; }
version=$("$root/out/bin/ombrix-pack" --version | awk '{print $2}')
linux="ombrix-$version-linux-x86_64"
windows="ombrix-$version-windows-x86_64"
[ -f "$work/dist/$linux.tar.gz" ] || fail "no $linux.tar.gz"
[ -f "$work/dist/$windows.zip" ] || fail "no $windows.zip"

# --- Contents: the prefix layout, README and its pages, the examples as in the tree, nothing else.
expected_files() { # folder, packer file name
  {
    printf '%s\n' "$1/bin/$2" "$1/include/ombrix/onefile.h" "$1/README.md" \
      "$1/lib/cmake/Ombrix/OmbrixConfig.cmake" "$1/lib/cmake/Ombrix/OmbrixConfigVersion.cmake" \
      "$1/lib/cmake/Ombrix/OmbrixOnefile.cmake" "$1/lib/cmake/Ombrix/OmbrixStage.cmake" \
      "$1/lib/cmake/Ombrix/mingw-w64-x86_64.cmake"
    (cd "$root" && find examples docs -type f 2>/dev/null | sed "s|^|$1/|")
  } | LC_ALL=C sort
}
tar -tzf "$work/dist/$linux.tar.gz" | grep -v '/$' | LC_ALL=C sort > "$work/linux.list"
diff <(expected_files "$linux" ombrix-pack) "$work/linux.list" || fail "unexpected files in $linux.tar.gz"
unzip -Z1 "$work/dist/$windows.zip" | grep -v '/$' | LC_ALL=C sort > "$work/windows.list"
diff <(expected_files "$windows" ombrix-pack.exe) "$work/windows.list" || fail "unexpected files in $windows.zip"
for f in examples/CMakeLists.txt examples/hello/data/message.txt examples/window/data/notes.txt; do
  grep -qx "$linux/$f" "$work/linux.list" || fail "$f is not in $linux.tar.gz"
done

bash "$root/scripts/package.sh" --no-build --dist "$work/again" >/dev/null
cmp "$work/dist/$linux.tar.gz" "$work/again/$linux.tar.gz" || fail "the tar.gz differs between two runs"
cmp "$work/dist/$windows.zip" "$work/again/$windows.zip" || fail "the zip differs between two runs"

# --- Unpacked into empty folders.
mkdir "$work/l" "$work/w"
tar -C "$work/l" -xzf "$work/dist/$linux.tar.gz"
(cd "$work/w" && unzip -q "$work/dist/$windows.zip")
L="$work/l/$linux"
W="$work/w/$windows"
# The author's tool chain file is the archive's own.
toolchain="$L/lib/cmake/Ombrix/mingw-w64-x86_64.cmake"

# Every relative link of the archive's pages (README.md, docs/) resolves inside the archive;
# links to files only the source tree holds were made text, and the source tree's own README
# keeps them.
for tree in "$L" "$W"; do
  dead=$(cd "$tree" && find . -name '*.md' -not -path './examples/*' | LC_ALL=C sort | while read -r page; do
    grep -o '\]([^)]*)' "$page" | sed 's/^](//; s/)$//' | while read -r link; do
      case "$link" in *://* | mailto:* | '#'*) continue ;; esac
      [ -e "$(dirname "$page")/${link%%#*}" ] || echo "  $page: $link"
    done
  done)
  [ -z "$dead" ] || fail "links of $(basename "$tree") that lead out of the archive:
$dead"
done
grep -qF '](packer/README.md)' "$root/README.md" && ! grep -qF '](packer/README.md)' "$L/README.md" ||
  fail "the archive's README should name packer/README.md as text, the source tree's link to it"

# package.sh builds the packers alone: what building them would run compiles nothing of the
# tests (nor the examples).
for tree in win host; do
  commands=$(ninja -C "$root/out/$tree" -t commands ombrix-pack) || fail "ninja knows no ombrix-pack in out/$tree"
  ! grep -E '(tests|examples|googletest)/' <<< "$commands" | grep -q . ||
    fail "building ombrix-pack in out/$tree builds tests: $(grep -E '(tests|examples|googletest)/' <<< "$commands" | head -3)"
done

# An X display of this test's own for the window; Wine's processes draw on it.
xvfb_start 1024x768x24 || fail "no X display for the window"
display=$xvfb_display

# The exe's file: inode and modification time to the nanosecond.
stamp() { stat -c '%i %y' "$1"; }

# Builds the examples of the unpacked archive with one generator, into build-<n>.
build_dir() { echo "$work/build-$1"; }
configure_examples() { # n, generator
  local build
  build=$(build_dir "$1")
  cmake -S "$L/examples" -B "$build" -G "$2" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$L" > "$work/configure-$1.log" 2>&1 ||
    { cat "$work/configure-$1.log" >&2; fail "$2: configuring the examples against $linux failed"; }
  # The package found is the archive's, not one of the source tree.
  grep -qx "Ombrix_DIR:PATH=$L/lib/cmake/Ombrix" "$build/CMakeCache.txt" ||
    fail "$2: find_package(Ombrix) did not find $L/lib/cmake/Ombrix: $(grep Ombrix_DIR "$build/CMakeCache.txt")"
}
build_examples() { # n, log name
  cmake --build "$(build_dir "$1")" > "$work/$2.log" 2>&1 ||
    { cat "$work/$2.log" >&2; fail "building the examples failed ($2)"; }
}
packed() { grep -c "Packing $2:" "$work/$1.log" || true; } # log name, example

# Runs hello.exe and checks what it prints and returns.
run_hello() { # exe, expected message
  local status=0
  wine "$1" first "second argument" --status 7 > "$work/hello.out" 2> "$work/hello.err" || status=$?
  [ "$status" = 7 ] || { cat "$work/hello.out" "$work/hello.err" >&2; fail "hello.exe returned $status, not 7"; }
  for line in "Hello from hello.dll" "Greetings from greeting.dll" "Message: $2" "Arguments: 5" \
    "  [2] <second argument>" "Status: 7"; do
    grep -qxF -- "$line" <(tr -d '\r' < "$work/hello.out") ||
      { cat "$work/hello.out" >&2; fail "hello.exe did not print '$line'"; }
  done
}

# Runs window.exe, reads its window from test_tool.exe, closes it and checks its status.
run_window() { # exe
  local status=0 pid
  # Wine draws every window on the display of the process that made the session's desktop,
  # and the run's shared Wine server keeps the desktop an earlier program made without a
  # display (no driver). The window gets a server and a desktop of its own, made on this
  # test's display; afterwards the run's tests get a server again whose desktop has none.
  wine_restart_server "$display"
  DISPLAY="$display" timeout 180 wine "$1" --status 42 > "$work/window.out" 2> "$work/window.err" &
  pid=$!
  if ! DISPLAY="$display" wine "$test_tool" window "Ombrix window example" 60000 close > "$work/seen.out" 2>&1; then
    wait "$pid" || true
    cat "$work/seen.out" "$work/window.err" >&2
    # Wine draws on the display of the process that made the desktop: a desktop left by
    # another program started without one has no driver.
    ! grep -q nodrv_CreateWindow "$work/window.err" ||
      echo "package_test: Wine had no display driver for the window (see above)" >&2
    fail "window.exe's window did not appear"
  fi
  wait "$pid" || status=$?
  wine_restart_server ""
  [ "$status" = 42 ] || { cat "$work/seen.out" "$work/window.err" >&2; fail "window.exe returned $status, not 42, when closed"; }
  tr -d '\r' < "$work/seen.out" > "$work/seen.txt"
  local notes
  notes=$(sed 's/$/\\n/' "$L/examples/window/data/notes.txt" | tr -d '\n')
  for line in "control Edit: $notes" \
    "control Static: Plugin: plugin.dll, loaded at run time from the application folder" "control Button: Close"; do
    grep -qxF -- "$line" "$work/seen.txt" || { cat "$work/seen.txt" >&2; fail "window.exe's window lacks '$line'"; }
  done
}

# --- The examples through the package, one generator after the other. The first also runs
# them under Wine before and after their data change.
generators=("Ninja" "Unix Makefiles")
for n in "${!generators[@]}"; do
  generator=${generators[$n]}
  build=$(build_dir "$n")
  configure_examples "$n" "$generator"
  build_examples "$n" "first-$n"
  hello="$build/hello/hello.exe"
  window="$build/window/window.exe"
  [ -f "$hello" ] && [ -f "$window" ] || fail "$generator: the build made no hello.exe or window.exe"
  if [ "$n" = 0 ]; then
    run_hello "$hello" "This message was read from data\\message.txt beside hello.dll."
    run_window "$window"
    # ICON, VERSION, EXECUTION_LEVEL and PACK_OPTIONS reached the packer, as Windows reads the
    # exe; hello.exe, without them, keeps the defaults.
    wine "$test_tool" identity 32 "$(windows_path "$window")" "$(windows_path "$hello")" 2>/dev/null | tr -d '\r' > "$work/identity.txt" ||
      fail "test_tool identity failed on the examples"
    window_identity=$(sed -n '/^exe=.*window.exe$/,/^exe=/p' "$work/identity.txt")
    hello_identity=$(sed -n '/^exe=.*hello.exe$/,$p' "$work/identity.txt")
    for line in "version.file=1.2.3.4" "version.ProductName=Ombrix window example" \
      "version.FileDescription=The windowed example" "icon.32=32x32 #F4A261" "manifest.run_level=1"; do
      grep -qxF -- "$line" <<< "$window_identity" || { cat "$work/identity.txt" >&2; fail "window.exe lacks '$line'"; }
    done
    for line in "version.file=1.0.0.0" "icon.extracted=0" "manifest.run_level=3"; do
      grep -qxF -- "$line" <<< "$hello_identity" || { cat "$work/identity.txt" >&2; fail "hello.exe lacks '$line'"; }
    done
    # SBOM_OUT wrote the SBOM that window.exe carries beside it.
    [ -f "$build/window/window.cdx.json" ] || fail "SBOM_OUT wrote no $build/window/window.cdx.json"
    "$L/bin/ombrix-pack" --sbom "$window" > "$work/window.sbom" || fail "ombrix-pack --sbom window.exe failed"
    cmp "$work/window.sbom" "$build/window/window.cdx.json" || fail "window.cdx.json is not the SBOM window.exe carries"
    grep -qF '"name": "Ombrix window example"' "$work/window.sbom" || fail "the SBOM does not name the application"
    say "$generator: hello.exe and window.exe from $linux ran under Wine as they should"
  fi

  # Built again without a change: nothing is packed, the exes stay as they are.
  before_hello=$(stamp "$hello") before_window=$(stamp "$window")
  build_examples "$n" "same-$n"
  [ "$(packed "same-$n" hello)$(packed "same-$n" window)" = 00 ] || fail "$generator: a build without a change packed again"
  [ "$(stamp "$hello")" = "$before_hello" ] && [ "$(stamp "$window")" = "$before_window" ] ||
    fail "$generator: a build without a change replaced an exe"

  # A touched data file packs its own exe again, and only that one.
  sleep 1.1
  touch "$L/examples/window/data/notes.txt"
  build_examples "$n" "touched-$n"
  [ "$(packed "touched-$n" window)" = 1 ] && [ "$(packed "touched-$n" hello)" = 0 ] ||
    fail "$generator: touching window's data file did not pack window.exe alone"
  [ "$(stamp "$window")" != "$before_window" ] || fail "$generator: window.exe was not written again"
  [ "$(stamp "$hello")" = "$before_hello" ] || fail "$generator: hello.exe was written again"

  # Data changed, added and removed: the staged folder and the exe follow.
  app="$build/hello/hello.onefile/app"
  cp "$L/examples/hello/data/message.txt" "$work/message.txt"
  echo "A message changed after the first build." > "$L/examples/hello/data/message.txt"
  echo "extra" > "$L/examples/hello/data/extra.txt"
  build_examples "$n" "changed-$n"
  [ "$(packed "changed-$n" hello)" = 1 ] || fail "$generator: a changed data file did not pack hello.exe again"
  [ -f "$app/data/extra.txt" ] || fail "$generator: an added data file is not in $app"
  if [ "$n" = 0 ]; then
    run_hello "$hello" "A message changed after the first build."
  fi
  rm "$L/examples/hello/data/extra.txt"
  cp "$work/message.txt" "$L/examples/hello/data/message.txt"
  build_examples "$n" "removed-$n"
  [ "$(packed "removed-$n" hello)" = 1 ] || fail "$generator: a removed data file did not pack hello.exe again"
  [ ! -e "$app/data/extra.txt" ] || fail "$generator: a removed data file stayed in $app"
  say "$generator: builds again pack only what changed"
done

# --- plugin-app: a project with a plugin, from the archive alone, in a folder with a space. The
# first build asks for the exe's target alone, on a fresh tree: it builds the plugin and the
# library the plugin links first (with Makefiles only the target's dependencies say so) and
# packs them below plugins\; the exe loads the plugin by its path and prints what it says.
run_plugin_app() { # exe, expected words
  local status=0
  wine "$1" > "$work/plugin-app.out" 2> "$work/plugin-app.err" || status=$?
  [ "$status" = 0 ] && grep -qxF -- "Plugin: $2" <(tr -d '\r' < "$work/plugin-app.out") ||
    { cat "$work/plugin-app.out" "$work/plugin-app.err" >&2; fail "app.exe returned $status without 'Plugin: $2'"; }
}
for n in "${!generators[@]}"; do
  generator=${generators[$n]}
  project="$work/plugin app $n"
  cp -r "$root/tests/package/plugin-app" "$project"
  cmake -S "$project" -B "$project/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$L" > "$work/plugin-configure-$n.log" 2>&1 ||
    { cat "$work/plugin-configure-$n.log" >&2; fail "$generator: configuring plugin-app against $linux failed"; }
  exe="$project/build/app.exe"
  cmake --build "$project/build" --target app > "$work/plugin-first-$n.log" 2>&1 ||
    { cat "$work/plugin-first-$n.log" >&2; fail "$generator: building plugin-app's target app failed"; }
  [ "$(packed "plugin-first-$n" app)" = 1 ] || fail "$generator: the first build did not pack app.exe once"
  # The payload as --list shows it, and VERSION in both numbers (the main library's own
  # resource says 1.0.0.0 and 9.8.7.6). Each line a pattern (a backslash doubled).
  "$L/bin/ombrix-pack" --list "$exe" | tr -d '\r' > "$work/plugin-list-$n.txt" || fail "$generator: --list app.exe failed"
  for line in "files: 3, *" "* app.dll" '* plugins\\greet.dll' '* plugins\\words.dll' "file version: 2.3.4.5" \
    "product version: 2.3.4.5" "ProductVersion: 2.3.4.5"; do
    found=0
    while IFS= read -r listed; do
      # shellcheck disable=SC2053 # the expected line is a pattern
      [[ "$listed" != $line ]] || found=1
    done < "$work/plugin-list-$n.txt"
    [ "$found" = 1 ] || { cat "$work/plugin-list-$n.txt" >&2; fail "$generator: app.exe's --list lacks '$line'"; }
  done
  "$L/bin/ombrix-pack" --sbom "$exe" > "$work/plugin-sbom-$n.json" || fail "$generator: --sbom app.exe failed"
  # The application's version in the SBOM is VERSION too (app.dll's own entry keeps its own).
  app_version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["metadata"]["component"]["version"])' \
    "$work/plugin-sbom-$n.json") || fail "$generator: the SBOM names no application version"
  [ "$app_version" = 2.3.4.5 ] || fail "$generator: the SBOM gives the application version $app_version, not 2.3.4.5"
  run_plugin_app "$exe" 'hello from plugins\greet.dll and words.dll'

  # Built again: nothing packs; the plugin's library edited: it builds and the exe packs again.
  before=$(stamp "$exe")
  cmake --build "$project/build" --target app > "$work/plugin-same-$n.log" 2>&1 || fail "$generator: the second build failed"
  [ "$(packed "plugin-same-$n" app)" = 0 ] && [ "$(stamp "$exe")" = "$before" ] ||
    fail "$generator: plugin-app packed again without a change"
  sleep 1.1
  sed -i 's/hello from/an edited hello from/' "$project/plugins/words.c"
  cmake --build "$project/build" --target app > "$work/plugin-edited-$n.log" 2>&1 ||
    { cat "$work/plugin-edited-$n.log" >&2; fail "$generator: the build after the plugin's edit failed"; }
  [ "$(packed "plugin-edited-$n" app)" = 1 ] || fail "$generator: editing the plugin did not pack app.exe again"
  run_plugin_app "$exe" 'an edited hello from plugins\greet.dll and words.dll'
  say "$generator: plugin-app from $linux packs its plugin below plugins\\ and packs again when it changes"
done

# A tool chain file that keeps package search inside its root (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE
# ONLY, as many do) finds no Ombrix through CMAKE_PREFIX_PATH; with the prefix added to
# CMAKE_FIND_ROOT_PATH, or Ombrix_DIR given, as docs/cmake.md says, it does.
restricted="$work/restricted"
mkdir -p "$restricted"
printf '%s\n' "cmake_minimum_required(VERSION 3.21)" "project(restricted LANGUAGES NONE)" \
  "find_package(Ombrix 0.1 REQUIRED)" 'message(STATUS "Ombrix found: ${Ombrix_DIR}")' > "$restricted/CMakeLists.txt"
for variant in only joined named; do
  {
    echo "include(\"$toolchain\")"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"
    [ "$variant" != joined ] || echo "list(APPEND CMAKE_FIND_ROOT_PATH \"$L\")"
  } > "$restricted/$variant.cmake"
  named=()
  [ "$variant" != named ] || named=(-DOmbrix_DIR="$L/lib/cmake/Ombrix")
  status=0
  cmake -S "$restricted" -B "$restricted/build-$variant" -DCMAKE_TOOLCHAIN_FILE="$restricted/$variant.cmake" \
    -DCMAKE_PREFIX_PATH="$L" "${named[@]}" > "$restricted/$variant.log" 2>&1 || status=$?
  if [ "$variant" = only ]; then
    [ "$status" != 0 ] || fail "find_package(Ombrix) found the package under CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY: the note is stale"
  else
    [ "$status" = 0 ] && grep -qF -- "Ombrix found: $L/lib/cmake/Ombrix" "$restricted/$variant.log" ||
      { cat "$restricted/$variant.log" >&2; fail "$variant: the prefix in CMAKE_FIND_ROOT_PATH (or Ombrix_DIR) did not find Ombrix"; }
  fi
done
say "a tool chain file with package search kept in its root finds Ombrix with the prefix in its root"

# --- The header alone, in C and C++: a main library that includes it and defines run_code
# exports run_code by that name, warning-free, with MinGW (a DLL, then packed as the main
# library the packer finds by itself) and in MSVC's dialect (clang-cl: the object asks the
# linker to export run_code, undecorated; no MSVC here to link it).
mkdir "$work/header"
cat > "$work/header/main.c" <<'EOF'
#include <ombrix/onefile.h>
int run_code(int argc, wchar_t **argv, const wchar_t *library_path) {
  const wchar_t *wide = OMBRIX_ONEFILE_DIRECTORY_VARIABLE_W;
  ombrix_run_code_function self = run_code;
  (void)argv;
  (void)library_path;
  (void)self;
  return argc + (wide[0] == L'O') + (OMBRIX_ORIGINAL_ARGV0_VARIABLE[0] == 'O');
}
EOF
cp "$work/header/main.c" "$work/header/main.cpp"
header_checks=(
  "x86_64-w64-mingw32-gcc-posix -std=c99|main.c"
  "x86_64-w64-mingw32-g++-posix -std=c++11|main.cpp"
)
for check in "${header_checks[@]}"; do
  IFS='|' read -r compiler source <<< "$check"
  dll="$work/header/${source%.*}-$(echo "$source" | tr . _).dll"
  $compiler -Wall -Wextra -pedantic -Werror -shared -I"$L/include" -o "$dll" "$work/header/$source" ||
    fail "$compiler does not build a main library with ombrix/onefile.h"
  exports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/Ordinal\/Name Pointer/,/^$/p')
  grep -qE '^\s*\[ *0\] run_code$' <<< "$exports" || fail "$compiler: $source's DLL does not export run_code: $exports"
  rm -rf "$work/header/app" && mkdir "$work/header/app" && cp "$dll" "$work/header/app/"
  "$L/bin/ombrix-pack" --quiet -o "$work/header/app.exe" "$work/header/app" ||
    fail "$compiler: the packer finds no main library in $source's DLL"
done
for source in main.c main.cpp; do
  clang-cl-14 --target=x86_64-pc-windows-msvc /W4 /WX /c /imsvc /usr/x86_64-w64-mingw32/include \
    /I "$L/include" "$work/header/$source" /Fo"$work/header/$source.obj" > "$work/header/clang-cl.log" 2>&1 ||
    { cat "$work/header/clang-cl.log" >&2; fail "clang-cl does not compile $source with ombrix/onefile.h"; }
  directives=$(x86_64-w64-mingw32-objdump -s -j .drectve "$work/header/$source.obj" | cut -c44- | tr -d '\n')
  grep -qF "/EXPORT:run_code" <<< "$directives" || fail "clang-cl: $source's object does not export run_code"
  symbols=$(x86_64-w64-mingw32-nm "$work/header/$source.obj")
  grep -qE ' T run_code$' <<< "$symbols" || fail "clang-cl: $source's run_code is not the undecorated C name"
done
say "ombrix/onefile.h builds main libraries in C and C++ with MinGW and in MSVC's dialect"

# --- ombrix_add_onefile's refusals: each call of the table stops the configure (or, for what
# only the staging sees, the build) with its message. The main library is an imported one, so
# nothing is compiled.
refusals=(
  "configure|MAIN <library target> is required|ombrix_add_onefile(app)"
  "configure|MAIN nosuch is not a target|ombrix_add_onefile(app MAIN nosuch)"
  "configure|MAIN tool is a EXECUTABLE, not a SHARED or MODULE library|ombrix_add_onefile(app MAIN tool)"
  "configure|unknown arguments: BOGUS|ombrix_add_onefile(app MAIN lib BOGUS x)"
  "configure|no value given for LEVEL|ombrix_add_onefile(app MAIN lib LEVEL)"
  "configure|FILES missing.txt: no such target or file|ombrix_add_onefile(app MAIN lib FILES missing.txt)"
  "configure|FILES one is a folder: list it under DIRECTORIES|ombrix_add_onefile(app MAIN lib FILES one)"
  "configure|DIRECTORIES nodir: no such folder|ombrix_add_onefile(app MAIN lib DIRECTORIES nodir)"
  "build|two entries named 'SAME.txt'|ombrix_add_onefile(app MAIN lib FILES one/same.txt two/SAME.txt)"
  "build|two entries named 'one'|ombrix_add_onefile(app MAIN lib FILES two/one DIRECTORIES one)"
  "configure|nosuch is not a target: call ombrix_add_onefile(nosuch ...) first|ombrix_onefile_targets(nosuch DESTINATION x TARGETS plugin)"
  "configure|tool is not a target of ombrix_add_onefile()|ombrix_onefile_targets(tool DESTINATION x TARGETS plugin)"
  "configure|DESTINATION <folder> is required|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app TARGETS plugin)"
  "configure|TARGETS <target>... is required|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION x)"
  "configure|TARGETS nosuch is not a target|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION x TARGETS nosuch)"
  "configure|TARGETS headers is a INTERFACE_LIBRARY, not an executable or a SHARED or MODULE library|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION x TARGETS headers)"
  "configure|DESTINATION '../up' is not a folder below the application folder|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION ../up TARGETS plugin)"
  "configure|DESTINATION '/abs' is not a folder below the application folder|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION /abs TARGETS plugin)"
  "configure|DESTINATION 'a/./b' is not a folder below the application folder|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION a/./b TARGETS plugin)"
  "configure|separate its parts with '/', not '\\'|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION [[a\\\\b]] TARGETS plugin)"
  "build|two entries named 'one/same.txt'|ombrix_add_onefile(app MAIN lib DIRECTORIES one)\nombrix_onefile_targets(app DESTINATION one TARGETS plugin)"
  "build|two entries named 'same.txt'|ombrix_add_onefile(app MAIN lib FILES one/same.txt)\nombrix_onefile_targets(app DESTINATION same.txt TARGETS plugin)"
  "build|two entries named 'x/same.txt'|ombrix_add_onefile(app MAIN lib)\nombrix_onefile_targets(app DESTINATION x TARGETS plugin other)"
)
for i in "${!refusals[@]}"; do
  IFS='|' read -r phase message call <<< "${refusals[$i]}"
  project="$work/refusal-$i"
  mkdir -p "$project/one" "$project/two"
  mkdir -p "$project/two/other"
  touch "$project/lib.dll" "$project/one/same.txt" "$project/two/SAME.txt" "$project/two/one" "$project/two/same.txt" \
    "$project/two/other/same.txt"
  cat > "$project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.21)
project(refusal LANGUAGES NONE)
find_package(Ombrix REQUIRED)
add_library(lib SHARED IMPORTED)
set_target_properties(lib PROPERTIES IMPORTED_LOCATION \${CMAKE_CURRENT_SOURCE_DIR}/lib.dll)
add_executable(tool IMPORTED)
add_library(plugin MODULE IMPORTED)
set_target_properties(plugin PROPERTIES IMPORTED_LOCATION \${CMAKE_CURRENT_SOURCE_DIR}/two/same.txt)
add_library(other MODULE IMPORTED)
set_target_properties(other PROPERTIES IMPORTED_LOCATION \${CMAKE_CURRENT_SOURCE_DIR}/two/other/same.txt)
add_library(headers INTERFACE)
$(printf '%b' "$call")
EOF
  status=0
  cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$L" > "$project/out.log" 2>&1 || status=$?
  if [ "$phase" = build ] && [ "$status" = 0 ]; then
    cmake --build "$project/build" > "$project/out.log" 2>&1 || status=$?
  fi
  [ "$status" != 0 ] || fail "refusal $i was accepted: $call"
  grep -qF -- "$message" <(tr -s ' \n' ' ' < "$project/out.log") ||
    { cat "$project/out.log" >&2; fail "refusal $i ($call) without '$message'"; }
done
say "ombrix_add_onefile and ombrix_onefile_targets refuse the ${#refusals[@]} bad calls of the table"

# --- SIGN_COMMAND and REQUIRE_SIGNED: the main library and the exe signed through the command
# (osslsigncode with a throw-away certificate), and the exe verifies; REQUIRE_SIGNED without a
# command stops the build, naming the unsigned files. The project's folder and the key's hold
# a space: the command quotes its CMake paths, as docs/cmake.md shows.
for variant in signed unsigned; do
  project="$work/sign $variant"
  mkdir -p "$project/keys dir"
  cp "$(build_dir 0)/hello/hello.onefile/app/hello.dll" "$project/lib.dll"
  sign=
  if [ "$variant" = signed ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$project/keys dir/key.pem" -out "$project/keys dir/cert.pem" -days 2 \
      -subj "/CN=Ombrix throw-away signer" -addext extendedKeyUsage=codeSigning 2> "$project/openssl.log" ||
      { cat "$project/openssl.log" >&2; fail "openssl made no certificate"; }
    sign="SIGN_COMMAND \"osslsigncode sign -certs '\${CMAKE_CURRENT_SOURCE_DIR}/keys dir/cert.pem'"
    sign+=" -key '\${CMAKE_CURRENT_SOURCE_DIR}/keys dir/key.pem' -in {in} -out {out}\""
  fi
  cat > "$project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.21)
project(signing LANGUAGES NONE)
find_package(Ombrix REQUIRED)
add_library(lib SHARED IMPORTED)
set_target_properties(lib PROPERTIES IMPORTED_LOCATION \${CMAKE_CURRENT_SOURCE_DIR}/lib.dll)
ombrix_add_onefile(app MAIN lib CONSOLE LEVEL 3 $sign REQUIRE_SIGNED)
EOF
  status=0
  { cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$L" && cmake --build "$project/build"; } \
    > "$project/out.log" 2>&1 || status=$?
  if [ "$variant" = signed ]; then
    [ "$status" = 0 ] || { cat "$project/out.log" >&2; fail "the build with SIGN_COMMAND failed"; }
    osslsigncode verify -CAfile "$project/keys dir/cert.pem" -in "$project/build/app.exe" > "$project/verify.log" 2>&1 ||
      { cat "$project/verify.log" >&2; fail "the exe built with SIGN_COMMAND does not verify"; }
  else
    [ "$status" != 0 ] && [ ! -e "$project/build/app.exe" ] || fail "REQUIRE_SIGNED without SIGN_COMMAND built an exe"
    grep -qF -- "--require-signed: 2 code files carry no Authenticode signature" "$project/out.log" &&
      grep -qxF -- "  lib.dll" "$project/out.log" ||
      { cat "$project/out.log" >&2; fail "REQUIRE_SIGNED's refusal does not name the unsigned files"; }
  fi
done
say "ombrix_add_onefile's SIGN_COMMAND signs the exe and REQUIRE_SIGNED refuses unsigned code"

# --- The packers alone, on the folder the build staged.
app="$(build_dir 0)/hello/hello.onefile/app"
needed=$(objdump -p "$L/bin/ombrix-pack" | awk '/NEEDED/ {print $2}' | sort | tr '\n' ' ')
case "$needed" in
  "ld-linux-x86-64.so.2 libc.so.6 " | "ld-linux-x86-64.so.2 libc.so.6 libm.so.6 " | "libc.so.6 " | "libc.so.6 libm.so.6 ") ;;
  *) fail "the Linux packer needs more than the C library: $needed" ;;
esac
mkdir "$work/l-out" "$work/w-out"
(cd "$L" && env -i PATH= bin/ombrix-pack --quiet --main hello.dll --console -o "$work/l-out/hello.exe" "$app") ||
  fail "the Linux packer from the archive failed"
cmp "$work/l-out/hello.exe" "$(build_dir 0)/hello/hello.exe" ||
  fail "ombrix_add_onefile's exe differs from the packer's own on the same folder and options"

imports=$(x86_64-w64-mingw32-objdump -p "$W/bin/ombrix-pack.exe" | awk '/DLL Name:/ {print $3}')
for dll in $imports; do
  case "$dll" in KERNEL32.dll | msvcrt.dll | ADVAPI32.dll | SHELL32.dll | USER32.dll | bcrypt.dll) ;;
    *) fail "the Windows packer imports $dll" ;;
  esac
done
# Nothing of this shell's environment but the Wine variables (and no Wine messages at all).
wine_only=()
for variable in $OMBRIX_WINE_VARIABLES; do wine_only+=("$variable=${!variable}"); done
(cd "$W" && env -i PATH= HOME="$HOME" "${wine_only[@]}" WINEDEBUG=-all \
  /usr/bin/wine ./bin/ombrix-pack.exe --quiet --main hello.dll --console -o "$(windows_path "$work/w-out/hello.exe")" \
  "$(windows_path "$app")") || fail "the Windows packer from the archive failed"
cmp "$work/l-out/hello.exe" "$work/w-out/hello.exe" || fail "the two archives' packers wrote different exes"
say "both archives' packers pack the example alone, into the same $(stat -c %s "$work/l-out/hello.exe") bytes"
