#!/usr/bin/env bash
# The plan on a 3840 x 2160 frame on one thread and on every core, quiet and
# then beside LOOPS busy loops (7 unless given), each figure the median of 5
# runs, with the steal time that vmstat saw meanwhile.
# Usage: bench/contended_plan.sh [BUILD_DIR] [LOOPS]   (default: build-bench, 7)
set -euo pipefail
build=${1:-build-bench}
loops=${2:-7}
bench=$build/bin/vantorell_plan_bench
all=$(nproc)
[ -x "$bench" ] || { echo "no $bench: cmake --workflow --preset bench first" >&2; exit 2; }

# Prints "one-thread all-core ratio" in milliseconds.
measure() {
  "$bench" --benchmark_filter="BM_Plan<true>/(1|$all)/257/" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]
        if b.get("aggregate_name") == "median"}
one = next(v for k, v in runs.items() if "/1/" in k)
many = next(v for k, v in runs.items() if "/1/" not in k)
print(f"{one:.2f} {many:.2f} {many / one:.3f}")'
}

steal() { vmstat 1 6 | awk 'NR > 3 { s += $17; n++ } END { printf "%.0f", s / n }'; }

report() {
  local label=$1 st
  st=$(steal) # a sample just before, as the runs themselves take the cores
  read -r one many ratio < <(measure)
  echo "$label: one thread $one ms, $all threads $many ms, ratio $ratio (steal ~$st%)"
}

report "quiet"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
for ((i = 0; i < loops; ++i)); do
  bash -c 'while :; do :; done' &
  pids+=($!)
done
report "beside $loops busy loops"
