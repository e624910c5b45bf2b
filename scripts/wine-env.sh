# The shell's one Wine and X helper, sourced by the scripts and the shell tests: a Wine prefix
# private to the build, one persistent wineserver per run, of Wine's own messages only its
# errors (err), so a failure of Wine explains itself in the test log without the noise of the
# other classes; Xvfb displays of a script's own; Unix paths in Windows form.
#
# The C++ harness (tests/support/wine.cpp) and the benchmark driver (bench/bench.py) take the
# Wine variables from the environment this file sets: OMBRIX_WINE_VARIABLES names them, and
# wine_up exports OMBRIX_WINE_TEMP, the Unix path of the prefix's Windows TEMP.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX="$root/out/wineprefix"
export WINEDEBUG=-all,err+all
export WINEARCH=win64
# No Mono or Gecko prompts: the launcher needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
# Non-ASCII arguments, variables and file names reach Windows processes intact only in a UTF-8 locale.
export LC_ALL=C.UTF-8
# The variables above: what every Wine run of the scripts, the tests and the benchmarks gets.
export OMBRIX_WINE_VARIABLES="WINEPREFIX WINEDEBUG WINEARCH WINEDLLOVERRIDES DISPLAY LC_ALL"

# Runs the calling script again, Wine and all, without address space randomisation, unless that
# is done already. Wine's 64-bit processes keep the shared user data page at the fixed address
# 0x7ffe0000. With randomisation, the kernel now and then places the heap of Wine's preloader
# over that address (its [heap] lands anywhere from about 0x7d000000 to 0xc0000000), and the new
# process dies in its start: "failed to map the shared user data: c0000018", a CreateProcessW
# that fails with 1359, a program that never runs. setarch -R is inherited by every process the
# script starts. Called first thing, with the script's own command line:
#   . "$(dirname "$0")/../scripts/wine-env.sh"; wine_without_aslr "$0" "$@"
wine_without_aslr() {
  if [ "${OMBRIX_NO_ASLR:-}" != 1 ]; then
    export OMBRIX_NO_ASLR=1
    exec setarch "$(uname -m)" -R bash "$@"
  fi
}

# Creates the prefix once, with crash dialogs (winedbg) switched off.
wine_prefix_ready() {
  if [ ! -f "$WINEPREFIX/.ombrix-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d '0' /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.ombrix-ready"
  fi
}

# The Unix path of the prefix's Windows TEMP (Wine takes TEMP from its registry, not from the
# Unix TEMP); fails when the prefix has none yet.
wine_temp_dir() {
  local users="$WINEPREFIX/drive_c/users/$(id -un)" candidate
  for candidate in "$users/Temp" "$users/AppData/Local/Temp"; do
    if [ -d "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  echo "wine-env: no TEMP folder below $users" >&2
  return 1
}

# Starts the persistent wineserver of this run and exports OMBRIX_WINE_TEMP; wine_down stops
# the server only if wine_up started it (a server that was already running belongs to someone
# else's run).
wine_started_here=0
wine_up() {
  wine_prefix_ready
  if wineserver -p 2>/dev/null; then
    wine_started_here=1
  fi
  wine cmd /c exit 0 >/dev/null 2>&1 || true
  OMBRIX_WINE_TEMP=$(wine_temp_dir) || return 1
  export OMBRIX_WINE_TEMP
}
wine_down() {
  if [ "$wine_started_here" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    wine_started_here=0
  fi
}

# Restarts the run's shared Wine server, so that the next Wine process makes the session's
# desktop on display $1 (none for ""): Wine fixes a desktop's display driver when it makes it.
# Every Wine process still running ends.
wine_restart_server() { # display
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  DISPLAY="$1" wineserver -p 2>/dev/null || true
}

# "/a/b c" -> "Z:\a\b c"; a relative path is taken from the current directory.
windows_path() { # unix path
  local path=$1
  case "$path" in
    /*) ;;
    *) path="$PWD/$path" ;;
  esac
  echo "Z:${path//\//\\}"
}

# Starts Xvfb on a display number it picks itself (-displayfd), one screen of $1 (default
# 1024x768x24), no TCP, and no reset when its last client goes (Wine's processes come and go).
# Sets xvfb_display (":N") and xvfb_pid; on failure says why and returns 1. xvfb_stop ends it.
xvfb_pid=
xvfb_display=
xvfb_start() { # [screen]
  local screen=${1:-1024x768x24} number
  number=$(mktemp)
  Xvfb -displayfd 1 -screen 0 "$screen" -nolisten tcp -noreset > "$number" 2> "$number.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$number" ] && break
    sleep 0.1
  done
  if [ ! -s "$number" ]; then
    echo "wine-env: Xvfb did not start: $(cat "$number.log")" >&2
    rm -f "$number" "$number.log"
    xvfb_stop
    return 1
  fi
  xvfb_display=":$(head -n1 "$number")"
  rm -f "$number" "$number.log"
}
xvfb_stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
    xvfb_display=
  fi
}
