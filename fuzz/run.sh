#!/usr/bin/env bash
# Runs every fuzz target side by side for SECONDS (default 60) on a scratch copy
# of its corpus. Usage: fuzz/run.sh [SECONDS] [WORKDIR]
# A crash leaves its input in WORKDIR; copy it to fuzz/regressions/TARGET/.
set -uo pipefail
seconds=${1:-60}
work=${2:-$(mktemp -d)} || exit 1
here=$(cd "$(dirname "$0")" && pwd) || exit 1
bin=${VANTORELL_FUZZ_BIN:-$here/../build-fuzz/bin}
pids=()
targets=(bmp_read png_decode jpeg_decode round_trip utf16)
for t in "${targets[@]}"; do
  if [ ! -x "$bin/fuzz_$t" ] || ! mkdir -p "$work/$t"; then
    echo "fuzz $t: no fuzzer at $bin/fuzz_$t, or no folder at $work/$t" >&2
    exit 1
  fi
  "$bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/crash-$t-" "$work/$t" "$here/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
passed=0
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    echo "fuzz $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') executions, no finding"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FINDING" >&2
    tail -n 40 "$work/$t.log" >&2
    ls "$work"/crash-"$t"-* >&2 2>/dev/null
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
