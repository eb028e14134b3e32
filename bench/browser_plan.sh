#!/usr/bin/env bash
# A canvas frame through a plan, in one run: the native plan on one thread
# (4-byte pixels, top row first, as the page passes them), then createPlan's
# plan.encrypt in headless Chromium, in the one-thread WebAssembly build and
# in the threaded build on THREADS. Medians of REPEATS frames after 5 frames
# of warm-up; the browser's figures include copying the frame into the
# module and back, which is also timed on its own. Runs quiet (whatever else
# the machine runs), then beside 7 busy loops unless LOADED=0.
# Goal: the threaded build at most 1.6x the native one-thread plan.
# Usage: bench/browser_plan.sh   (after cmake --workflow --preset wasm)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
width=${WIDTH:-1280} height=${HEIGHT:-720} threads=${THREADS:-8} repeats=${REPEATS:-101}
. "$here/browser_setup.sh" vantorell-threads.mjs

busy=()
stop_busy() {
  for pid in "${busy[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT

measure() {
  echo "$1:"
  read -r native native_best < <("$frame" "$width" "$height" 1 "$repeats" plan)
  read -r native_all native_all_best < <("$frame" "$width" "$height" "$threads" "$repeats" plan)
  out=$(node "$here/browser.mjs" "$root/build-wasm" "$width" "$height" "$threads" "$repeats" plan)
  read -r _ single single_best < <(grep '^wasm-plan-1-threads' <<<"$out")
  read -r name many many_best < <(grep -v '^wasm-plan-1-threads' <<<"$out" | grep '^wasm-plan-')
  read -r _ copies < <(grep -v '^copies-1-threads' <<<"$out" | grep '^copies-')

  echo "$width x $height RGBX plan, median (fastest) of $repeats frames, ms:"
  printf '  %-36s %7s (%s)\n' "native, 1 thread" "$native" "$native_best" \
    "native, $threads threads" "$native_all" "$native_all_best" \
    "Chromium wasm, one-thread build" "$single" "$single_best" \
    "Chromium wasm threaded, ${name//[!0-9]/} threads" "$many" "$many_best"
  awk -v s="$single" -v n="$native" -v m="$many" 'BEGIN {
    printf "  threaded build / native 1 thread: %.2fx (goal <= 1.6x)\n", m / n
    printf "  one-thread build / native 1 thread: %.2fx\n", s / n
  }'
  echo "  of which the frame's two copies, in and out (median): $copies ms"
}

measure "quiet (load average $(cut -d' ' -f1 /proc/loadavg))"
[ "${LOADED:-1}" = 0 ] && exit 0
for _ in 1 2 3 4 5 6 7; do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
measure "beside 7 busy loops"
