#!/usr/bin/env bash
# Cross-builds the Windows adapter with mingw-w64 and, for x86_64, runs its tests under Wine's
# 64-bit loader on an Xvfb display of its own (this kernel cannot run 32-bit programs).
#   run-under-wine.sh build-i686  SOURCE_DIR WORK_DIR   the product's 32-bit build, warnings fatal
#   run-under-wine.sh test-x86_64 SOURCE_DIR WORK_DIR [gtest arguments...]
# Exits 77 (skipped) when the cross compiler or Wine is missing.
set -euo pipefail

mode=$1 src=$2 work=$3
shift 3
case $mode in
  build-i686) arch=i686 tests=OFF ;;
  test-x86_64) arch=x86_64 tests=ON ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

wine=/usr/lib/wine/wine64
need=(cmake ninja "$arch-w64-mingw32-g++-posix")
[[ $mode == test-* ]] && need+=(Xvfb "$wine")
for tool in "${need[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (Debian: g++-mingw-w64-$arch-posix, wine64, xvfb)" >&2
    exit 77
  fi
done

build=$work/$arch
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$src/cmake/windows" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-$arch.cmake" -DVOSTREL_TESTS=$tests >/dev/null
fi
cmake --build "$build" -- -j2
[[ $mode == build-i686 ]] && exit 0

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# wineboot takes a while: once per build directory.
if [[ ! -f $WINEPREFIX/.vostrel-ready ]]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1
  # Windows are not handed to a window manager: there is none, and Wine would wait for one
  # each time a window is hidden.
  "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
  touch "$WINEPREFIX/.vostrel-ready"
fi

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

cd "$build"
"$wine" ./platform_windows_test.exe "$@"
