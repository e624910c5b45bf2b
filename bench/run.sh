#!/usr/bin/env bash
# The benchmarks in one command (not part of the tests; a full run takes a while):
#
#   bench/run.sh [--sizes 5,55,500] [--dir FOLDER]... [--runs N] [--levels 3,9,19]
#                [--pack-runs N] [--large-pack-runs N] [--seed N] [--out DIR]
#   bench/run.sh --start-vs-baseline [--baseline REV] [--sizes 55] [--runs 5]
#   bench/run.sh --inspect [--sizes 55,500:20000] [--runs 3] [--pack-level 3]
#   bench/run.sh --inspect --deep [--entries 400] [--depth 400] [--runs 3]
#
#   bench/run.sh --help    bench.py's options, without building or starting Wine
#
# Builds the packers, the launcher, the Windows bench programs and test_tool.exe (the launcher's
# own folder names for the stale-folder sweep), starts the Wine server (scripts/wine-env.sh, as
# the tests do), then runs bench/bench.py, which prints the results and writes results.md,
# results.json and plot.png under out/bench/results/<date-time>/. Exit status 1 when a target
# is missed.
set -euo pipefail
# Wine runs as in the tests, without address space randomisation (see wine_without_aslr).
. "$(dirname "$0")/../scripts/wine-env.sh"
wine_without_aslr "$0" "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The plot uses Debian's matplotlib, so the driver runs on Debian's Python (not a python3 that
# may come first in PATH). Installed once; later runs skip this.
python=/usr/bin/python3
if ! "$python" -c 'import matplotlib' >/dev/null 2>&1; then
  echo "bench: installing python3-matplotlib" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q python3-matplotlib >/dev/null 2>&1 || {
    apt-get update -q >/dev/null && apt-get install -y -q python3-matplotlib >/dev/null
  }
fi

if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  exec "$python" "$root/bench/bench.py" --help
fi

# --inspect: ombrix-pack --list and --extract beside zstd alone (bench/inspect_bench.py, no Wine).
if [ "${1:-}" = --inspect ]; then
  shift
  bash scripts/build.sh >/dev/null
  cmake --build out/win --target bench_noop >/dev/null
  exec "$python" "$root/bench/inspect_bench.py" "$@"
fi

if ! bash scripts/build.sh; then
  # A failure elsewhere in the tree (a test, say) need not stop the benchmarks, as long as the
  # packer is there.
  if [ ! -x out/bin/ombrix-pack ]; then
    echo "bench: the build failed and there is no installed packer" >&2
    exit 2
  fi
  echo "bench: warning: scripts/build.sh failed; using the installed packer" >&2
fi
cmake --build out/win --target ombrix_bench ombrix_bench_o3 ombrix_bench_split bench_noop test_tool >/dev/null

# The verified cache holds one handle per file and folder of its entry, and under Wine each is an
# open file of the Wine server started here: the soft limit goes up to the hard one. An entry
# with more than that runs per run, which the cache results say.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# The persistent server started here ends with the run (an exec would skip wine_down and leave
# it running, and the next test or bench run would take it for someone else's).
wine_up
trap wine_down EXIT
status=0
"$python" "$root/bench/bench.py" "$@" || status=$?
exit $status
