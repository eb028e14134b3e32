#!/usr/bin/env bash
# The browser build's speed and size, in one run: the pixel API's one call on
# a 4000 x 3000 canvas frame (4-byte pixels) natively on one thread, then the
# same call compiled to WebAssembly in headless Chromium on one thread and on
# 8; then the gzip -9 size of what the page loads without isolation.
# Goals: one thread at most 1.6x native, 8 threads at most 0.5x one thread,
# under 100 KB gzipped.
# Usage: bench/browser.sh   (after cmake --workflow --preset wasm)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
width=${WIDTH:-4000} height=${HEIGHT:-3000} repeats=${REPEATS:-7}
. "$here/browser_setup.sh" vantorell.mjs

read -r native native_best < <("$frame" "$width" "$height" 1 "$repeats")
read -r native_rgb native_rgb_best < <("$frame" "$width" "$height" 1 "$repeats" rgb)
out=$(node "$here/browser.mjs" "$root/build-wasm" "$width" "$height" 8 "$repeats")
read -r _ single single_best < <(grep '^wasm-1-thread' <<<"$out")
read -r name many many_best < <(grep '^wasm-.*-threads' <<<"$out")

echo "$width x $height, median (fastest) of $repeats, ms:"
printf '  %-34s %7s (%s)\n' "native, 1 thread, RGBX" "$native" "$native_best" \
  "native, 1 thread, RGB (3 bytes)" "$native_rgb" "$native_rgb_best" \
  "Chromium wasm, 1 thread, RGBX" "$single" "$single_best" \
  "Chromium wasm, ${name#wasm-}, RGBX" "$many" "$many_best"
awk -v s="$single" -v n="$native" -v m="$many" 'BEGIN {
  printf "  1 thread / native: %.2fx (goal <= 1.6x)\n", s / n
  printf "  8 threads / 1 thread: %.2fx (goal <= 0.5x)\n", m / s
}'
grep '^gzip ' <<<"$out" | sed 's/^gzip /  gzip -9 /'
total=$(grep '^gzip-total' <<<"$out" | cut -d' ' -f2)
echo "  gzip -9 total without isolation: $total bytes (goal < 102400)"
