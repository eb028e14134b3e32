#!/usr/bin/env bash
# The cluster recipes' cost against one batch: 48 images of 1600 x 1200 on
# tmpfs, encrypted by one `vantorell encrypt -r` (median of 5 runs), by the
# Slurm recipe on a one-node Slurm (16 tasks and the sweep), and by the GNU
# parallel recipe over ssh to four local aliases. The last two are the
# cluster tests' first runs, with these images. Needs root, slurm-wlm, munge
# and openssh-server.
# Usage: bench/cluster.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
bin=$build/bin/vantorell
[ -x "$bin" ] || { echo "build first: cmake --workflow --preset test" >&2; exit 1; }
shm=$(mktemp -d /dev/shm/vantorell-cluster.XXXXXX)
trap 'rm -rf "$shm"' EXIT
# munged wants every folder above its socket open to all.
chmod 711 "$shm"
mkdir "$shm/photos"
for i in $(seq 1 48); do
  /usr/bin/python3 "$src/tests/windows/random_bmp.py" 1600 1200 "$i" "$shm/photos/p$i.bmp"
done
"$bin" keygen "$shm/key" >/dev/null
times=()
for _ in 1 2 3 4 5; do
  rm -rf "$shm/out"
  start=$(date +%s.%N)
  "$bin" -k "$shm/key" encrypt -q -r -o "$shm/out" "$shm/photos"
  times+=("$(awk "BEGIN {print $(date +%s.%N) - $start}")")
done
echo "one batch: $(printf '%s\n' "${times[@]}" | sort -g | sed -n 3p) s (median of 5: ${times[*]})"
rm -rf "$shm/out"
export TMPDIR=$shm
bash "$src/tests/cluster_slurm_test.sh" "$bin" "$src" "$shm/photos" 2>&1 | grep -E "^(slurm|FAILED)" || echo "the Slurm run failed"
bash "$src/tests/cluster_parallel_test.sh" "$bin" "$src" "$shm/photos" 2>&1 | grep -E "^(parallel|FAILED)" || echo "the parallel run failed"
