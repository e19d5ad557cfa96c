#!/usr/bin/env bash
# Runs Windows programs of the x86_64 build under Wine's 64-bit loader (this kernel cannot run
# 32-bit programs), each Wine prefix made once and kept:
#   wine.sh prefix PREFIX               makes PREFIX ready (the whole-program tests use it)
#   wine.sh run PREFIX PROGRAM [ARGS]   runs PROGRAM on an Xvfb display of its own
# Exits 77 (skipped) when Wine or Xvfb is missing.
set -euo pipefail

mode=$1 prefix=$2
shift 2
wine=/usr/lib/wine/wine64
for tool in "$wine" Xvfb; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (Debian: wine64, xvfb)" >&2
    exit 77
  fi
done

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# wineboot takes a while: once per prefix, under a lock since tests may start side by side.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if [[ ! -f $WINEPREFIX/.vostrel-ready ]]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1
  # Windows are not handed to a window manager: there is none, and Wine would wait for one
  # each time a window is hidden.
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  touch "$WINEPREFIX/.vostrel-ready"
fi
flock -u 9
[[ $mode == prefix ]] && exit 0
[[ $mode == run ]] || { echo "unknown mode $mode" >&2; exit 2; }

display=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$display" 2>/dev/null &
xvfb=$!
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$display"
}
trap cleanup EXIT
for _ in $(seq 300); do
  [[ -s $display ]] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=:$(head -n1 "$display")

program=$1
shift
cd "$(dirname "$program")"
"$wine" "$program" "$@"
