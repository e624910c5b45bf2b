#!/usr/bin/env bash
# Makes the release archives:
#   dist/ombrix-<version>-linux-x86_64.tar.gz   bin/ombrix-pack (needs only the C library)
#   dist/ombrix-<version>-windows-x86_64.zip    bin/ombrix-pack.exe (static; system DLLs only)
# each an install prefix for find_package(Ombrix): the packer, the authors' header
# (include/ombrix/onefile.h), the CMake package (lib/cmake/Ombrix, with the mingw-w64 tool
# chain file), README.md with the pages it links (docs/) and the example applications' sources
# (examples/). A link of those pages to a file of the source tree the archive does not hold
# (a folder's README, the bench's results) becomes its text. The archives hold one folder,
# ombrix-<version>-<platform>, and the same tree gives the same bytes (names sorted, owners and
# times fixed).
#
#   scripts/package.sh [--no-build] [--dist DIR]
# Without --no-build it runs the set-up (until that has once completed) and builds the packers
# alone (scripts/build.sh --packers): no tests, no examples.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist="$root/dist"
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --dist) dist=$2; shift ;;
    *) echo "usage: scripts/package.sh [--no-build] [--dist DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$build" = 1 ]; then
  bash "$root/scripts/setup.sh" --if-needed
  bash "$root/scripts/build.sh" --packers
fi

packer="$root/out/bin/ombrix-pack"
for f in "$packer" "$packer.exe" "$root/out/include/ombrix/onefile.h" "$root/out/lib/cmake/Ombrix/OmbrixConfig.cmake" \
  "$root/out/lib/cmake/Ombrix/OmbrixConfigVersion.cmake"; do
  [ -e "$f" ] || { echo "package: $f is missing: run scripts/build.sh" >&2; exit 1; }
done
version=$("$packer" --version | awk '{print $2}')
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# In the staged pages, a relative link to a file of the source tree that the archive does not
# hold becomes the link's text; a link that resolves in neither stays, for the package test's
# link check to find.
unlink_repository_files() { # staged folder
  local page
  while IFS= read -r page; do
    ROOT="$root" DIR="$1" PAGE="$page" perl -i -pe '
      BEGIN { ($src, $dst) = ("$ENV{ROOT}/$ENV{PAGE}", "$ENV{DIR}/$ENV{PAGE}"); s{[^/]*$}{} for $src, $dst; }
      s{(?<!!)\[([^\]]*)\]\(([^)#\s]+)(#[^)\s]*)?\)}{
        my ($text, $target) = ($1, $2);
        ($target =~ m{^[a-z]+:}i || -e "$dst$target" || !-e "$src$target") ? $& : $text;
      }ge' "$1/$page"
  done < <(cd "$1" && find . -name '*.md' -not -path './examples/*' | sed 's|^\./||' | LC_ALL=C sort)
}

stage_tree() { # platform, packer file
  local dir="$stage/ombrix-$version-$1"
  mkdir -p "$dir/bin" "$dir/include" "$dir/lib/cmake"
  cp "$2" "$dir/bin/"
  cp -r "$root/out/include/ombrix" "$dir/include/"
  cp -r "$root/out/lib/cmake/Ombrix" "$dir/lib/cmake/"
  cp "$root/README.md" "$dir/"
  [ ! -d "$root/docs" ] || cp -r "$root/docs" "$dir/"
  cp -r "$root/examples" "$dir/"
  unlink_repository_files "$dir"
  chmod -R u=rwX,go=rX "$dir"
  find "$dir" -exec touch -h -d '2000-01-01 00:00:00 UTC' {} +
  echo "ombrix-$version-$1"
}

linux=$(stage_tree linux-x86_64 "$packer")
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime='2000-01-01 00:00:00 UTC' -cf - "$linux" |
  gzip -n -9 > "$dist/$linux.tar.gz"

windows=$(stage_tree windows-x86_64 "$packer.exe")
rm -f "$dist/$windows.zip"
(cd "$stage" && find "$windows" -print | LC_ALL=C sort | TZ=UTC zip -q -X -9 "$dist/$windows.zip" -@)

echo "$dist/$linux.tar.gz"
echo "$dist/$windows.zip"
