#!/usr/bin/env bash
# The video pipeline at 1920x1080, whole processes: rawvideo (rgb24) from
# tmpfs through `vantorell encrypt --frames` pipe to pipe, against `cat` in
# its place on the same frames. Two pipelines: bare pipes (cat at both ends),
# and ffmpeg at both ends (the rawvideo demuxer in, the null muxer out). Runs
# of the two steps alternate, so both see the same load; prints the best and
# the median of ROUNDS, their ratios, the frames a second and vantorell's peak
# memory. Then the same beside 7 busy loops (LOADED=0 leaves that out).
# Usage: bench/video_pipe.sh [BUILD_DIR]   (FRAMES=240 ROUNDS=7; JOBS=N for -j N)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bin=$build/bin/vantorell
[ -x "$bin" ] || { echo "build first: cmake --build build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (Debian: apt-get install time)" >&2; exit 1; }
frames=${FRAMES:-240}
rounds=${ROUNDS:-7}
jobs=()
[ -z "${JOBS:-}" ] || jobs=(-j "$JOBS")
size=1920x1080
frame_bytes=$((1920 * 1080 * 3))

shm=$(mktemp -d /dev/shm/vantorell-video.XXXXXX)
busy=()
cleanup() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$shm"
}
trap cleanup EXIT
printf '1f2e3d4c:a05b17\n' >"$shm/key"
chmod 600 "$shm/key"
# The cipher's cost does not depend on the picture: random frames will do.
head -c $((frame_bytes * frames)) /dev/urandom >"$shm/source.raw"

step_cat() { cat; }
step_vantorell() { "$bin" -k "$shm/key" encrypt --frames "$size" "${jobs[@]}" - -; }
ends_bare() { # ends_bare STEP
  cat "$shm/source.raw" | "$1" | cat >/dev/null
}
ends_ffmpeg() {
  local raw=(-f rawvideo -pix_fmt rgb24 -video_size "$size" -framerate 30)
  ffmpeg -hide_banner -loglevel error -nostdin "${raw[@]}" -i "$shm/source.raw" -f rawvideo - |
    "$1" | ffmpeg -hide_banner -loglevel error -nostdin "${raw[@]}" -i - -f null -
}
# Prints the seconds one pipeline took.
timed() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}
stats() { # stats FILE: best and median
  sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'
}

compare() { # compare ENDS LABEL
  local ends=$1 label=$2
  : >"$shm/cat.txt"
  : >"$shm/vantorell.txt"
  for _ in $(seq "$rounds"); do
    timed "$ends" step_cat >>"$shm/cat.txt"
    timed "$ends" step_vantorell >>"$shm/vantorell.txt"
  done
  read -r cat_best cat_median < <(stats "$shm/cat.txt")
  read -r v_best v_median < <(stats "$shm/vantorell.txt")
  awk -v l="$label" -v cb="$cat_best" -v cm="$cat_median" -v vb="$v_best" -v vm="$v_median" \
    -v n="$frames" 'BEGIN {
      printf "  %-26s cat %6.3f s (median %6.3f, %5.1f fps)   vantorell %6.3f s (median %6.3f, %5.1f fps)   ratio %.2f (medians %.2f)\n",
        l, cb, cm, n / cb, vb, vm, n / vb, vb / cb, vm / cm }'
}

run_all() {
  compare ends_bare "bare pipes:"
  if command -v ffmpeg >/dev/null 2>&1; then
    compare ends_ffmpeg "ffmpeg at both ends:"
  else
    echo "  ffmpeg at both ends:       skipped, no ffmpeg (Debian: apt-get install ffmpeg)"
  fi
}

echo "$frames frames of $size rgb24 ($((frame_bytes * frames / 1000000)) MB), best of $rounds," \
  "$(nproc) cores, -j ${JOBS:-all}; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Quiet (as quiet as the machine is):"
run_all
peak=$( { /usr/bin/time -f %M "$bin" -k "$shm/key" encrypt --frames "$size" "${jobs[@]}" - - \
  <"$shm/source.raw" >/dev/null; } 2>&1 | tail -1)
echo "  vantorell's peak memory: $((peak / 1024)) MiB ($((frame_bytes / 1048576)) MiB a frame)"
if [ "${LOADED:-1}" != 0 ]; then
  for _ in $(seq 7); do
    sh -c 'while :; do :; done' &
    busy+=($!)
  done
  echo "Beside 7 busy loops:"
  run_all
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
