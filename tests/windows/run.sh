#!/usr/bin/env bash
# Cross-builds Vantorell.dll with MinGW-w64 for one architecture, checks its PE
# tables, and runs our Windows host under Wine against the Linux build's bytes.
# Usage: run.sh x86_64|i686 BUILD_DIR LINUX_VANTORELL PE_CHECK VERSION
# Exits 77 (skipped) without the tools; any failing step fails the test.
set -euo pipefail
arch=$1
build=$2
linux_bin=$3
pe_check=$4
version=$5
root=$(cd "$(dirname "$0")/../.." && pwd)
skip() {
  echo "SKIPPED: the $arch Windows tests need $1"
  exit 77
}
for tool in "$arch-w64-mingw32-gcc-posix" "$arch-w64-mingw32-g++-posix" "$arch-w64-mingw32-widl" wine; do
  command -v "$tool" >/dev/null 2>&1 || skip "mingw-w64, mingw-w64-tools and wine ($tool is missing)"
done
case $arch in
x86_64) winearch=win64 ;;
i686)
  winearch=win32
  [ -x /usr/lib/wine/wine ] || skip "32-bit Wine (dpkg --add-architecture i386; apt-get install wine32:i386)"
  ;;
*) echo "unknown architecture $arch" >&2; exit 2 ;;
esac

mkdir -p "$build"
log=$build/build.log
if ! { cmake --fresh -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release && cmake --build "$build" -j 6; } >"$log" 2>&1; then
  cat "$log"
  echo "FAILED: the $arch cross build"
  exit 1
fi
ls "$build/bin"
"$pe_check" "$build/bin/Vantorell.dll" "$arch" "$version"

# The Wine prefix (over 1 GB) lives with the images in a temporary folder,
# made afresh each run and removed with it once its wineserver has ended.
work=$(mktemp -d)
trap 'WINEPREFIX=$work/wineprefix wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
# The sample, the valid fixtures (several sizes, paddings and headers) and a
# larger image of an odd size.
images=(sample.bmp random.bmp)
cp "$root/examples/sample.bmp" "$work/"
python3 "$root/tests/windows/random_bmp.py" 1531 1023 9 "$work/random.bmp"
for fixture in "$root"/tests/fixtures/valid/*.bmp; do
  cp "$fixture" "$work/"
  images+=("$(basename "$fixture")")
done
"$linux_bin" keygen "$work/key" >/dev/null
for image in "${images[@]}"; do
  "$linux_bin" --key "$work/key" encrypt "$work/$image" "$work/$image.linux-enc"
  # Random test pictures are noise by nature: the key check would refuse them.
  "$linux_bin" --key "$work/key" decrypt --no-check "$work/$image.linux-enc" "$work/$image.linux-dec"
done
windows_path() { echo "Z:${1//\//\\}"; }
export WINEPREFIX=$work/wineprefix WINEARCH=$winearch WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
# C.UTF-8 is the one UTF-8 locale every Debian system has: Wine then stores
# file names in UTF-8 and gives the ANSI code page 1252.
echo "wine $(wine --version 2>/dev/null) ($winearch) with LANG=$LANG"
# pipefail: the host's exit status is the pipeline's.
VANTORELL_TEST_DIR=$(windows_path "$work") VANTORELL_KEY_FILE=$(windows_path "$work/key") \
  wine "$build/bin/vantorell_win_host.exe" "${images[@]}" </dev/null 2>/dev/null | tr -d '\r'
VANTORELL_TEST_DIR=$(windows_path "$work") VANTORELL_KEY_FILE=$(windows_path "$work/key") \
  wine "$build/bin/vantorell_win_api_host.exe" "${images[@]}" </dev/null 2>/dev/null | tr -d '\r'
