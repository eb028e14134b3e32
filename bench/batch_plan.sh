#!/bin/bash
# A batch of 48 files of one size (which share one plan) against 48 files
# whose sizes all differ (each shuffled on its own), in one run:
#   bench/batch_plan.sh [BUILD_DIR] [REPEATS]
# The distinct sizes are 1600 x 1176 .. 1600 x 1223: on average the same
# pixels as 1600 x 1200, within 0.05%. Each case is timed with -j 1 and the
# default -j, whole-process, interleaved; prints the medians and the ratio.
set -eu
build=${1:-build}
repeats=${2:-5}
cli=$build/bin/vantorell
[ -x "$cli" ] || { echo "batch_plan.sh: $cli is missing" >&2; exit 2; }
work=$(mktemp -d /dev/shm/vantorell-batchplan.XXXXXX)
trap 'rm -rf "$work"' EXIT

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
mkdir -p "$work/same" "$work/distinct"
make_bmp 1600 1200 "$work/same/0.bmp"
for i in $(seq 1 47); do cp "$work/same/0.bmp" "$work/same/$i.bmp"; done
for i in $(seq 0 47); do make_bmp 1600 $((1176 + i)) "$work/distinct/$i.bmp"; done
echo 0123abcd:ff8000 > "$work/key"
chmod 600 "$work/key"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
batch_ms() { # batch_ms same|distinct JOBS (0: the default)
  local jobs=() t0
  [ "$2" != 0 ] && jobs=(-j "$2")
  rm -rf "$work/out"
  t0=$(now_ms)
  "$cli" encrypt -k "$work/key" -q "${jobs[@]}" -o "$work/out" "$work/$1"/*.bmp
  echo $(( $(now_ms) - t0 ))
}

echo "| batch of 48 | -j | one size, shared plan (ms) | 48 sizes, no plan (ms) | ratio |"
echo "|---|---|---|---|---|"
for jobs in 1 0; do
  : > "$work/t_same"; : > "$work/t_distinct"
  for _ in $(seq "$repeats"); do
    batch_ms same "$jobs" >> "$work/t_same"
    batch_ms distinct "$jobs" >> "$work/t_distinct"
  done
  same=$(median < "$work/t_same")
  distinct=$(median < "$work/t_distinct")
  label=$jobs; [ "$jobs" = 0 ] && label=default
  echo "| 1600 x 1200 | $label | $same | $distinct | $(awk -v a="$same" -v b="$distinct" 'BEGIN { printf "%.2f", a / b }') |"
done
