#!/bin/bash
# The all-core default against one thread on a shared machine, in one run:
#   bench/contended.sh [BUILD_DIR] [REPEATS]
# Three loads: quiet (whatever else the machine runs), beside 7 busy loops
# that this script starts and stops, and under `taskset -c 0-3`. Each load
# times the 4K pixel call (a process of 3 calls, its median), the 12 MP file
# (one process a run, with its system time) and a batch of 48 files of
# 1600 x 1200 with the default -j and -j 1. All cores and one thread take
# turns, REPEATS times (the batch 3), and each figure is the median of its
# turns. Steal time and context switches are read from /proc/stat over the
# load. BIG=1 adds the largest image, 23170 x 23170 (536.8 MP, 1.6 GB on
# /dev/shm), one run each. Prints a Markdown table.
set -eu
build=${1:-build}
repeats=${2:-5}
frame=$build/bin/vantorell_cipher_frame
file_op=$build/bin/vantorell_file_op
cli=$build/bin/vantorell
for tool in "$frame" "$file_op" "$cli"; do
  [ -x "$tool" ] || { echo "contended.sh: $tool is missing: build with -DVANTORELL_BENCH=ON" >&2; exit 2; }
done
work=$(mktemp -d /dev/shm/vantorell-contended.XXXXXX)
busy=()
cleanup() {
  for pid in "${busy[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A 24-bit BMP of noise, WIDTH x HEIGHT, at PATH.
make_bmp() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, struct, sys
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
row = (w * 3 + 3) & ~3
with open(path, "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", 54 + row * h, 0, 0, 54))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, row * h, 2835, 2835, 0, 0))
    f.write(os.urandom(row * h))
PY
}
make_bmp 4000 3000 "$work/12mp.bmp"
big_image=${BIG:-0}
[ "$big_image" = 1 ] && make_bmp 23170 23170 "$work/big.bmp"
mkdir -p "$work/batch"
make_bmp 1600 1200 "$work/batch/0.bmp"
for i in $(seq 1 47); do cp "$work/batch/0.bmp" "$work/batch/$i.bmp"; done
echo 0123abcd:ff8000 > "$work/key"
chmod 600 "$work/key"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# "WALL_MS SYS_MS" of one whole-process run of "$@" (sys: all its threads).
run_times() {
  local TIMEFORMAT='%R %S' out
  out=$( { time "$@" > /dev/null; } 2>&1 )
  awk -v t="$out" 'BEGIN { split(t, f, " "); printf "%.0f %.0f\n", f[1] * 1000, f[2] * 1000 }'
}

# All cores and one thread take turns, so that both see the same moments of a
# machine whose speed changes from second to second; each figure is the median.
# Sets the globals A (all cores) and O (one thread), and AS and OS (system ms).
pixels_pair() {
  local all=() one=()
  for _ in $(seq "$repeats"); do
    all+=("$($prefix "$frame" 3840 2160 0 3 rgb | awk '{ print $1 }')")
    one+=("$($prefix "$frame" 3840 2160 1 3 rgb | awk '{ print $1 }')")
  done
  A=$(printf '%s\n' "${all[@]}" | median)
  O=$(printf '%s\n' "${one[@]}" | median)
}
file_pair() { # SOURCE
  local all=() one=() all_sys=() one_sys=() t
  for _ in $(seq "$repeats"); do
    read -r -a t <<< "$(run_times $prefix "$file_op" encrypt 0 "$1" "$work/out.bmp")"
    all+=("${t[0]}"); all_sys+=("${t[1]}")
    read -r -a t <<< "$(run_times $prefix "$file_op" encrypt 1 "$1" "$work/out.bmp")"
    one+=("${t[0]}"); one_sys+=("${t[1]}")
  done
  rm -f "$work/out.bmp"
  A=$(printf '%s\n' "${all[@]}" | median)
  O=$(printf '%s\n' "${one[@]}" | median)
  AS=$(printf '%s\n' "${all_sys[@]}" | median)
  OS=$(printf '%s\n' "${one_sys[@]}" | median)
}
big_pair() {
  read -r A AS <<< "$(run_times $prefix "$file_op" encrypt 0 "$work/big.bmp" "$work/big.out")"
  rm -f "$work/big.out"
  read -r O OS <<< "$(run_times $prefix "$file_op" encrypt 1 "$work/big.bmp" "$work/big.out")"
  rm -f "$work/big.out"
}
batch_pair() {
  local all=() one=() t
  for _ in 1 2 3; do
    rm -rf "$work/out"
    read -r -a t <<< "$(run_times $prefix "$cli" encrypt -q -k "$work/key" -o "$work/out" "$work"/batch/*.bmp)"
    all+=("${t[0]}")
    rm -rf "$work/out"
    read -r -a t <<< "$(run_times $prefix "$cli" encrypt -q -k "$work/key" -j 1 -o "$work/out" "$work"/batch/*.bmp)"
    one+=("${t[0]}")
  done
  rm -rf "$work/out"
  A=$(printf '%s\n' "${all[@]}" | median)
  O=$(printf '%s\n' "${one[@]}" | median)
}
stat_now() { awk '/^cpu / { s = $9; t = 0; for (i = 2; i <= NF; i++) t += $i } /^ctxt/ { c = $2 } END { print s, t, c }' /proc/stat; }

measure() {
  local load=$1 before after t0
  before=$(stat_now)
  t0=$(now_ms)
  local pixels files big=- batch
  pixels_pair
  pixels="$A / $O = **$(ratio "$A" "$O")**"
  file_pair "$work/12mp.bmp"
  files="$A / $O = **$(ratio "$A" "$O")**"
  local system="$AS / $OS = **$(ratio "$AS" "$OS")**"
  if [ "$big_image" = 1 ]; then
    big_pair
    big="$A / $O = **$(ratio "$A" "$O")**"
  fi
  batch_pair
  batch="$O / $A = **$(ratio "$O" "$A")**"
  after=$(stat_now)
  local seconds
  seconds=$(awk -v t="$(($(now_ms) - t0))" 'BEGIN { print t / 1000 }')
  local s0 t0_ c0 s1 t1_ c1
  read -r s0 t0_ c0 <<< "$before"
  read -r s1 t1_ c1 <<< "$after"
  local steal switches
  steal=$(awk -v a="$s0" -v b="$s1" -v x="$t0_" -v y="$t1_" 'BEGIN { printf "%.0f%%", 100 * (b - a) / (y - x) }')
  switches=$(awk -v a="$c0" -v b="$c1" -v s="$seconds" 'BEGIN { printf "%.0f", (b - a) / s }')
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$load" "$pixels" "$files" "$system" "$big" \
    "$batch" "$steal" "$switches"
}

echo "| load | 4K pixel call, ms: all cores / one = ratio | 12 MP file, ms: all / one = ratio | 12 MP file, system ms: all / one | 536.8 MP file, ms: all / one | batch of 48, ms: -j 1 / default = speed-up | steal | context switches/s |"
echo "|---|---|---|---|---|---|---|---|"
prefix=""
measure quiet
for _ in 1 2 3 4 5 6 7; do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
measure "7 busy loops"
for pid in "${busy[@]}"; do kill "$pid"; done
busy=()
prefix="taskset -c 0-3"
measure "taskset -c 0-3"
