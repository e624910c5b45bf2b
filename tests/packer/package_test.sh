#!/usr/bin/env bash
# The release archives stand alone: each is unpacked into an empty folder and packs its
# example application with PATH empty (the Windows one under Wine); both give the same exe.
# The Linux packer needs only the C library, the Windows one only system DLLs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

bash "$root/scripts/package.sh" --no-build --dist "$work/dist" >/dev/null
version=$("$root/out/bin/ombrix-pack" --version | awk '{print $2}')
linux="ombrix-$version-linux-x86_64"
windows="ombrix-$version-windows-x86_64"
[ -f "$work/dist/$linux.tar.gz" ] || fail "no $linux.tar.gz"
[ -f "$work/dist/$windows.zip" ] || fail "no $windows.zip"

# Contents: the packer, the README and the example folder, nothing else.
expected_files() { printf '%s\n' "$1/$2" "$1/README.md" "$1/example/hello/data/message.txt" \
  "$1/example/hello/greeting.dll" "$1/example/hello/hello.dll" | sort; }
tar -tzf "$work/dist/$linux.tar.gz" | grep -v '/$' | sort > "$work/linux.list"
diff <(expected_files "$linux" ombrix-pack) "$work/linux.list" || fail "unexpected files in $linux.tar.gz"
unzip -Z1 "$work/dist/$windows.zip" | grep -v '/$' | sort > "$work/windows.list"
diff <(expected_files "$windows" ombrix-pack.exe) "$work/windows.list" || fail "unexpected files in $windows.zip"

# The same tree gives the same archives.
bash "$root/scripts/package.sh" --no-build --dist "$work/again" >/dev/null
cmp "$work/dist/$linux.tar.gz" "$work/again/$linux.tar.gz" || fail "the tar.gz differs between two runs"
cmp "$work/dist/$windows.zip" "$work/again/$windows.zip" || fail "the zip differs between two runs"

# Linux: unpacked into an empty folder, run with an empty environment.
mkdir "$work/l" "$work/l-out"
tar -C "$work/l" -xzf "$work/dist/$linux.tar.gz"
needed=$(objdump -p "$work/l/$linux/ombrix-pack" | awk '/NEEDED/ {print $2}' | sort | tr '\n' ' ')
case "$needed" in
  "ld-linux-x86-64.so.2 libc.so.6 " | "ld-linux-x86-64.so.2 libc.so.6 libm.so.6 " | "libc.so.6 " | "libc.so.6 libm.so.6 ") ;;
  *) fail "the Linux packer needs more than the C library: $needed" ;;
esac
(cd "$work/l/$linux" && env -i PATH= ./ombrix-pack --quiet -o "$work/l-out/hello.exe" example/hello) ||
  fail "the Linux packer from the archive failed"

# Windows: unpacked into an empty folder, run under Wine with the Unix PATH empty.
mkdir "$work/w" "$work/w-out"
(cd "$work/w" && unzip -q "$work/dist/$windows.zip")
imports=$(x86_64-w64-mingw32-objdump -p "$work/w/$windows/ombrix-pack.exe" | awk '/DLL Name:/ {print $3}')
for dll in $imports; do
  case "$dll" in KERNEL32.dll | msvcrt.dll | ADVAPI32.dll | SHELL32.dll | USER32.dll | bcrypt.dll) ;;
    *) fail "the Windows packer imports $dll" ;;
  esac
done
. "$root/scripts/wine-env.sh"
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
(cd "$work/w/$windows" && env -i PATH= HOME="$HOME" WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all WINEARCH=win64 \
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES" DISPLAY= LC_ALL=C.UTF-8 \
  /usr/bin/wine ./ombrix-pack.exe --quiet -o "$(winpath "$work/w-out/hello.exe")" 'example\hello') ||
  fail "the Windows packer from the archive failed"

cmp "$work/l-out/hello.exe" "$work/w-out/hello.exe" || fail "the two archives' packers wrote different exes"
echo "package_test: both archives pack the example alone, into the same $(stat -c %s "$work/l-out/hello.exe") bytes"
