# Sourced by the scripts: a Wine prefix private to the build, one persistent wineserver per run,
# and of Wine's own messages only its errors (err), so a failure of Wine explains itself in the
# test log without the noise of the other classes.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX="$root/out/wineprefix"
export WINEDEBUG=-all,err+all
export WINEARCH=win64
# No Mono or Gecko prompts: the launcher needs neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
# Non-ASCII arguments, variables and file names reach Windows processes intact only in a UTF-8 locale.
export LC_ALL=C.UTF-8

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

# Starts the persistent wineserver of this run; wine_down stops it only if wine_up started it
# (a server that was already running belongs to someone else's run).
wine_started_here=0
wine_up() {
  wine_prefix_ready
  if wineserver -p 2>/dev/null; then
    wine_started_here=1
  fi
  wine cmd /c exit 0 >/dev/null 2>&1 || true
}
wine_down() {
  if [ "$wine_started_here" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    wine_started_here=0
  fi
}
