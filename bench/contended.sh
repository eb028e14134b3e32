#!/bin/bash
# The all-core default against one thread on a shared machine, in one run:
#   bench/contended.sh [BUILD_DIR] [REPEATS]
# Three loads: quiet (whatever else the machine runs), beside 7 busy loops
# that this script starts and stops, and under `taskset -c 0-3`. Each load
# times the 4K pixel call (median of REPEATS calls in one process), the 12 MP
# file (one process a run, median) and a batch of 48 files of 1600 x 1200
# with the default -j and -j 1, and reads steal time and context switches
# from /proc/stat over the load. BIG=1 adds the largest image, 23170 x 23170
# (536.8 MP, 1.6 GB on /dev/shm), one run each. Prints a Markdown table.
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
big=${BIG:-0}
[ "$big" = 1 ] && make_bmp 23170 23170 "$work/big.bmp"
mkdir -p "$work/batch"
make_bmp 1600 1200 "$work/batch/0.bmp"
for i in $(seq 1 47); do cp "$work/batch/0.bmp" "$work/batch/$i.bmp"; done
echo 0123abcd:ff8000 > "$work/key"
chmod 600 "$work/key"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Milliseconds of one whole-process run of "$@".
run_ms() { local t0; t0=$(now_ms); "$@" > /dev/null; echo $(( $(now_ms) - t0 )); }

pixels_ms() { $prefix "$frame" 3840 2160 "$1" "$repeats" rgb | awk '{ print $1 }'; }
file_ms() {
  for _ in $(seq "$repeats"); do run_ms $prefix "$file_op" encrypt "$1" "$work/12mp.bmp" "$work/12mp.out"; done | median
}
big_ms() { run_ms $prefix "$file_op" encrypt "$1" "$work/big.bmp" "$work/big.out"; rm -f "$work/big.out"; }
batch_ms() {
  local jobs=()
  [ "$1" = 0 ] || jobs=(-j "$1") # 0: the default, every CPU the process may use
  for _ in 1 2; do
    rm -rf "$work/out"
    run_ms $prefix "$cli" encrypt -q -k "$work/key" "${jobs[@]}" -o "$work/out" "$work"/batch/*.bmp
  done | median
}
stat_now() { awk '/^cpu / { s = $9; t = 0; for (i = 2; i <= NF; i++) t += $i } /^ctxt/ { c = $2 } END { print s, t, c }' /proc/stat; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
measure() {
  local load=$1 before after
  before=$(stat_now)
  local t0; t0=$(now_ms)
  local p0 p1 f0 f1 b0 b1
  p0=$(pixels_ms 0); p1=$(pixels_ms 1)
  f0=$(file_ms 0); f1=$(file_ms 1)
  b0=$(batch_ms 0); b1=$(batch_ms 1)
  local g0=- g1=- gr=-
  if [ "$big" = 1 ]; then g0=$(big_ms 0); g1=$(big_ms 1); gr=$(ratio "$g0" "$g1"); fi
  after=$(stat_now)
  local seconds; seconds=$(awk -v t="$(( $(now_ms) - t0 ))" 'BEGIN { print t / 1000 }')
  read -r s0 t0_ c0 <<< "$before"
  read -r s1 t1_ c1 <<< "$after"
  local steal switches
  steal=$(awk -v a="$s0" -v b="$s1" -v x="$t0_" -v y="$t1_" 'BEGIN { printf "%.0f%%", 100 * (b - a) / (y - x) }')
  switches=$(awk -v a="$c0" -v b="$c1" -v s="$seconds" 'BEGIN { printf "%.0f", (b - a) / s }')
  printf '| %s | %s / %s = **%s** | %s / %s = **%s** | %s / %s = **%s** | %s / %s = **%s** | %s | %s |\n' "$load" \
    "$p0" "$p1" "$(ratio "$p0" "$p1")" "$f0" "$f1" "$(ratio "$f0" "$f1")" "$g0" "$g1" "$gr" \
    "$b1" "$b0" "$(ratio "$b1" "$b0")" "$steal" "$switches"
}

echo "| load | 4K pixel call, ms: all cores / one = ratio | 12 MP file, ms: all / one = ratio | 536.8 MP file, ms: all / one | batch of 48, ms: -j 1 / default = speed-up | steal | context switches/s |"
echo "|---|---|---|---|---|---|---|"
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
