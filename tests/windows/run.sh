#!/usr/bin/env bash
# Cross-builds Vantorell.dll with MinGW-w64, checks its PE tables, and runs our
# Windows host under Wine against the Linux build's bytes.
# Usage: run.sh LINUX_VANTORELL PE_CHECK. Exits 77 (skipped) without the tools.
set -u
linux_bin=$1
pe_check=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-win
for tool in x86_64-w64-mingw32-gcc x86_64-w64-mingw32-widl wine; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: the Windows tests need mingw-w64, mingw-w64-tools and wine ($tool is missing)"
    exit 77
  fi
done
set -e
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVANTORELL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 >/dev/null
ls "$build/bin"
"$pe_check" "$build/bin/Vantorell.dll"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/sample.bmp" "$work/plain.bmp"
"$linux_bin" keygen "$work/key" >/dev/null
"$linux_bin" --key "$work/key" encrypt "$work/plain.bmp" "$work/linux-enc.bmp"
windows_path() { echo "Z:${1//\//\\}"; }
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
# C.UTF-8 is the one UTF-8 locale every Debian system has: Wine then stores
# file names in UTF-8 and gives the ANSI code page 1252.
echo "wine $(wine --version 2>/dev/null) with LANG=$LANG"
VANTORELL_TEST_DIR=$(windows_path "$work") VANTORELL_KEY_FILE=$(windows_path "$work/key") \
  wine "$build/bin/vantorell_win_host.exe" </dev/null 2>/dev/null | tr -d '\r'
