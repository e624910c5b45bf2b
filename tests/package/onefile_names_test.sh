#!/usr/bin/env bash
# ombrix_add_onefile with names that mean something to CMake, in a project of its own built
# against out/ (the installed package) with the cross tool chain:
#   - a DIRECTORIES folder "assets[1]" (glob characters), given by a path that holds "$<1:x>"
#     (a generator expression's form), holding "a$b {c}.txt" (a dollar and braces)
#     and "c[[]==]d.txt" (the end of a bracket argument): each is staged under its own
#     name and packed; editing a file there repacks the exe, and the staged copy
#     follows; a build with nothing changed packs nothing;
#   - a folder holding a name with ';', an unbalanced ']' ("x]==]y"), "${" or a line feed, which a
#     CMake list or a build file cannot carry: the configure stops with a message naming the
#     folder and the file, and writes no build file.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "onefile_names_test: $*" >&2; exit 1; }
say() { echo "onefile_names_test: $*"; }
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

# A project of one main library and one DIRECTORIES folder.
make_project() { # folder, directory name
  mkdir -p "$1"
  cat > "$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(names LANGUAGES C)
find_package(Ombrix 0.1 REQUIRED)
add_link_options(-static -static-libgcc)
add_library(app_main SHARED main.c)
set_target_properties(app_main PROPERTIES PREFIX "" OUTPUT_NAME app)
target_link_libraries(app_main PRIVATE Ombrix::onefile)
ombrix_add_onefile(app MAIN app_main DIRECTORIES [==[$2]==] CONSOLE LEVEL 1)
CMAKE
  printf '%s\n' '#include <ombrix/onefile.h>' \
    'int run_code(int argc, wchar_t **argv, const wchar_t *library_path) { return 0; }' > "$1/main.c"
}
configure() { # source, build
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$root/out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release
}

# --- Names CMake can carry: staged, packed and repacked on change.
project="$work/carried"
assets="$work/gen\$<1:x>/assets[1]"
make_project "$project" "$assets"
mkdir -p "$assets/sub"
printf 'first\n' > "$assets/a\$b {c}.txt"
printf 'bracket\n' > "$assets/c[[]==]d.txt"
printf 'deep\n' > "$assets/sub/e.txt"
configure "$project" "$work/build" > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build failed"; }
staged="$work/build/app.onefile/app/assets[1]"
exe="$work/build/app.exe"
[ -f "$exe" ] || fail "no app.exe"
for name in 'a$b {c}.txt' 'c[[]==]d.txt' 'sub/e.txt'; do
  cmp "$assets/$name" "$staged/$name" || fail "'$name' is not staged as it is"
done
[ "$(find "$work/build/app.onefile/app" -type f | wc -l)" = 4 ] || fail "the staged folder holds other files"

cmake --build "$work/build" > "$work/again.log" 2>&1
grep -q "Packing app" "$work/again.log" && fail "a build with nothing changed packed again"
before=$(sha256sum < "$exe")
sleep 1
printf 'edited\n' > "$assets/a\$b {c}.txt"
cmake --build "$work/build" > "$work/edit.log" 2>&1 || { cat "$work/edit.log"; fail "build after the edit failed"; }
grep -q "Packing app" "$work/edit.log" || fail "editing a file in assets[1] did not repack"
[ "$(cat "$staged/a\$b {c}.txt")" = edited ] || fail "the staged copy is not the edited file"
[ "$(sha256sum < "$exe")" != "$before" ] || fail "the exe did not change"
say "assets[1]: staged, packed, repacked after an edit"

# --- Names CMake cannot carry: a clear configure error naming the file.
for bad in 'semi;colon.txt' 'x]==]y.txt' 'v${x}.txt' $'line\nfeed.txt'; do
  project="$work/uncarried"
  rm -rf "$project" "$work/bad-build"
  make_project "$project" data
  mkdir -p "$project/data"
  printf 'x\n' > "$project/data/$bad"
  if configure "$project" "$work/bad-build" > "$work/bad.log" 2>&1; then
    fail "configure accepted a folder holding $(printf %q "$bad")"
  fi
  grep -q "DIRECTORIES data holds a name with" "$work/bad.log" ||
    { cat "$work/bad.log"; fail "no clear message for $(printf %q "$bad")"; }
  first_part=${bad%%[;$'\n']*}
  first_part=${first_part%%]*}
  first_part=${first_part%%\$*}
  grep -q "data/$first_part" "$work/bad.log" || { cat "$work/bad.log"; fail "the message does not name the file"; }
  [ ! -f "$work/bad-build/build.ninja" ] || fail "a build file was written"
done
say "names with ';', an unbalanced ']', '\${' or a line feed: refused at configure time, named"
