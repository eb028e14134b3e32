#!/usr/bin/env bash
# Runs every fuzz target side by side for SECONDS (default 60) on a scratch copy
# of its corpus. Usage: fuzz/run.sh [SECONDS] [WORKDIR]
# A crash leaves its input in WORKDIR; copy it to fuzz/regressions/TARGET/.
set -u
seconds=${1:-60}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
bin=${VANTORELL_FUZZ_BIN:-$here/../build-fuzz/bin}
mkdir -p "$work"
pids=()
targets=(bmp_read round_trip utf16)
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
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
