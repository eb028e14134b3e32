#!/usr/bin/env bash
# Whole-process comparison on one machine, in one run: vantorell against
# ImageMagick -encipher/-decipher, openssl aes-128-ctr and cp on the same
# 4000 x 3000 image, then a batch of 48 images of 1600 x 1200 on tmpfs with one
# job and with all cores. Prints medians, ratios and peak memory. Then one
# file on 1, 2, 4, 8 and 16 threads, at 4000 x 3000 and at the largest image
# allowed, 23170 x 23170 (1.6 GB; made on /dev/shm and removed; SKIP_BIG=1
# leaves it out), encrypt and decrypt, input and output on tmpfs.
# Last, a camera application's frame of 4000 x 3000 in memory: today's file
# route (key file, plaintext BMP, BMPEncrypt, read back, unlink) against
# vantorell_encrypt_pixels, on tmpfs and on /var/tmp's disk, and the peak
# memory the pixel call adds at 1 and at every thread (CAMERA_ONLY=1 runs
# only this part; it needs the bench preset's vantorell_camera_bench).
# Then the Python route against the C API on the same frame, and four Python
# threads against the GIL (bench/python_route.py; PYTHON_ONLY=1 runs only this).
# Usage: bench/compare.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bin=$build/bin/vantorell
[ -x "$bin" ] || { echo "build first: cmake --workflow --preset test" >&2; exit 1; }

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
[ -x /usr/bin/time ] || missing+=(time)
command -v python3 >/dev/null || missing+=(python3)
command -v openssl >/dev/null || missing+=(openssl)
# Debian's ImageMagick provides convert-im6.q16; a bare "convert" may be something else.
command -v convert-im6.q16 >/dev/null || missing+=(imagemagick)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
convert=$(command -v convert-im6.q16)

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/vantorell-bench.XXXXXX")
shm=$(mktemp -d /dev/shm/vantorell-bench.XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT

le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
make_bmp() { # make_bmp W H FILE: random pixels behind a classic 54-byte header
  local w=$1 h=$2 stride=$(($1 * 3 + ($1 & 3)))
  local size=$((stride * h))
  {
    printf 'BM'; le32 $((54 + size)); le32 0; le32 54; le32 40; le32 "$w"; le32 "$h"
    printf '\x01\x00\x18\x00'; le32 0; le32 "$size"; le32 2835; le32 2835; le32 0; le32 0
    head -c "$size" /dev/urandom
  } >"$3"
}

camera() {
  local camera=${CAMERA:-$build/../build-bench/bin/vantorell_camera_bench}
  [ -x "$camera" ] || { echo "build it: cmake --preset bench && cmake --build --preset bench" >&2; return 1; }
  echo
  echo "A 4000 x 3000 frame in memory, $(nproc) cores, median of ${CAMERA_RUNS:-15} runs in one process:"
  for dir in "$shm" "$work"; do
    echo "- in $(df --output=fstype "$dir" | tail -1) ($dir):"
    "$camera" time "$dir" 4000 3000 "${CAMERA_RUNS:-15}" | sed 's/^/    /'
  done
  for threads in 1 0; do "$camera" memory 4000 3000 "$threads" | sed 's/^/- /'; done
}
if [ "${CAMERA_ONLY:-0}" = 1 ]; then
  camera
  exit
fi
# With the package where the README's test command installs it.
python_route() {
  if [ -d "$build/tests/python/target/vantorell" ] && [ -e "$build/lib/libvantorell-api.so" ]; then
    echo
    /usr/bin/python3 "$here/python_route.py" "$build"
  else
    echo "the Python route: run the README's test command first (it installs the package)" >&2
    return 1
  fi
}
if [ "${PYTHON_ONLY:-0}" = 1 ]; then
  python_route
  exit
fi

make_bmp 4000 3000 "$work/photo.bmp"
"$bin" keygen "$work/key" >/dev/null
"$bin" --key "$work/key" encrypt "$work/photo.bmp" "$work/photo.enc.bmp"
echo "vantorell-benchmark-passphrase" >"$work/pass"
"$convert" "$work/photo.bmp" -encipher "$work/pass" "$work/photo.im.bmp"
K=000102030405060708090a0b0c0d0e0f
IV=0f0e0d0c0b0a09080706050403020100

echo "== $(date -u +%F) on $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
hyperfine -N -w 2 -r "${RUNS:-15}" --export-json "$work/single.json" \
  -n "vantorell encrypt" "$bin --key $work/key encrypt $work/photo.bmp $work/out1.bmp" \
  -n "vantorell decrypt" "$bin --key $work/key decrypt $work/photo.enc.bmp $work/out2.bmp" \
  -n "convert -encipher" "$convert $work/photo.bmp -encipher $work/pass $work/out3.bmp" \
  -n "convert -decipher" "$convert $work/photo.im.bmp -decipher $work/pass $work/out4.bmp" \
  -n "openssl aes-128-ctr" "openssl enc -aes-128-ctr -K $K -iv $IV -in $work/photo.bmp -out $work/out5.bin" \
  -n "cp" "cp $work/photo.bmp $work/out6.bmp" >/dev/null

peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
declare -A rss
rss["vantorell encrypt"]=$(peak "$bin" --key "$work/key" encrypt "$work/photo.bmp" "$work/out1.bmp")
rss["vantorell decrypt"]=$(peak "$bin" --key "$work/key" decrypt "$work/photo.enc.bmp" "$work/out2.bmp")
rss["convert -encipher"]=$(peak "$convert" "$work/photo.bmp" -encipher "$work/pass" "$work/out3.bmp")
rss["convert -decipher"]=$(peak "$convert" "$work/photo.im.bmp" -decipher "$work/pass" "$work/out4.bmp")
rss["openssl aes-128-ctr"]=$(peak openssl enc -aes-128-ctr -K $K -iv $IV -in "$work/photo.bmp" -out "$work/out5.bin")
rss["cp"]=$(peak cp "$work/photo.bmp" "$work/out6.bmp")
for name in "${!rss[@]}"; do echo "$name=${rss[$name]}"; done >"$work/rss.txt"

# Batch: 48 images of 1600 x 1200 on tmpfs, one job against all cores.
mkdir -p "$shm/in"
make_bmp 1600 1200 "$shm/in/0.bmp"
for i in $(seq 1 47); do cp "$shm/in/0.bmp" "$shm/in/$i.bmp"; done
hyperfine -N -w 1 -r "${BATCH_RUNS:-5}" --export-json "$work/batch.json" \
  -n "batch --jobs 1" "$bin --key $work/key encrypt --jobs 1 -o $shm/out1 $(echo "$shm"/in/*.bmp)" \
  -n "batch --jobs $(nproc)" "$bin --key $work/key encrypt --jobs $(nproc) -o $shm/outN $(echo "$shm"/in/*.bmp)" >/dev/null

# One file by thread count: the host's -j N where it has it, else the
# file-operation driver of the benchmark build (same library call).
if "$bin" encrypt --help 2>&1 | grep -q -- '-j,--jobs'; then
  one() { echo "$bin --key $work/key $1 -j $2 $3 $4"; } # one OP THREADS SOURCE DESTINATION
  via="vantorell OP -j N"
else
  driver=${DRIVER:-$build/../build-bench/bin/vantorell_file_op}
  [ -x "$driver" ] || { echo "build the driver: cmake --preset bench && cmake --build --preset bench" >&2; exit 1; }
  one() { echo "$driver $1 $2 $3 $4"; }
  via="vantorell_file_op OP N (the file operation with FileOptions::threads)"
fi
thread_counts=(1 2 4 8 16)
scaling() { # scaling NAME W H RUNS
  local name=$1 src=$shm/$1.bmp enc=$shm/$1.enc.bmp
  make_bmp "$2" "$3" "$src"
  $(one encrypt 16 "$src" "$enc")
  local args=()
  for op in encrypt decrypt; do
    local in=$src
    [ $op = decrypt ] && in=$enc
    for t in "${thread_counts[@]}"; do
      args+=(-n "$name $op $t" "$(one $op "$t" "$in" "$shm/$name.out.bmp")")
      echo "$name $op $t=$(peak $(one $op "$t" "$in" "$shm/$name.out.bmp"))" >>"$work/threads-rss.txt"
    done
  done
  hyperfine -N -w 1 -r "$4" --export-json "$work/threads-$name.json" "${args[@]}" >/dev/null
  rm -f "$src" "$enc" "$shm/$name.out.bmp"
}
: >"$work/threads-rss.txt"
scaling 12MP 4000 3000 "${THREAD_RUNS:-7}"
[ "${SKIP_BIG:-0}" = 1 ] || scaling 536MP 23170 23170 "${BIG_RUNS:-3}"

python3 - "$work" "$(nproc)" "$via" <<'PY'
import json, sys
work, cores = sys.argv[1], int(sys.argv[2])
single = {r["command"]: r["median"] for r in json.load(open(f"{work}/single.json"))["results"]}
batch = {r["command"]: r["median"] for r in json.load(open(f"{work}/batch.json"))["results"]}
rss = dict(line.strip().split("=", 1) for line in open(f"{work}/rss.txt"))
print("| command (4000 x 3000, 36 MB) | median | peak RSS |")
print("|---|---|---|")
for name, t in single.items():
    print(f"| {name} | {t * 1000:.0f} ms | {int(rss[name]) / 1024:.1f} MiB |")
enc, dec = single["vantorell encrypt"], single["vantorell decrypt"]
ssl = single["openssl aes-128-ctr"]
print()
print(f"- encrypt is {single['convert -encipher'] / enc:.2f}x faster than convert -encipher (goal >= 2.4)")
print(f"- decrypt is {single['convert -decipher'] / dec:.2f}x faster than convert -decipher (goal >= 2.4)")
print(f"- encrypt takes {enc / ssl:.2f}x and decrypt {dec / ssl:.2f}x the time of openssl (goal <= 3.3)")
limit = (3 * 12_000_000 + 8 * 2**20) / 2**20
one_thread = dict(line.strip().rsplit("=", 1) for line in open(f"{work}/threads-rss.txt"))
print(f"- peak RSS on one thread {int(one_thread['12MP encrypt 1']) / 1024:.1f} / "
      f"{int(one_thread['12MP decrypt 1']) / 1024:.1f} MiB (goal <= 3N + 8 MiB = {limit:.1f} MiB)")
one, many = batch["batch --jobs 1"], batch[f"batch --jobs {cores}"]
print(f"- batch of 48 x 1600 x 1200 on tmpfs: {one * 1000:.0f} ms with 1 job, {many * 1000:.0f} ms with "
      f"{cores}: {one / many:.2f}x (goal >= {min(cores / 2, 8):g})")

import os
rss = one_thread
counts = [1, 2, 4, 8, 16]
print()
print(f"One file by thread count, median of whole processes ({sys.argv[3]}), tmpfs:")
print()
print("| image | operation | " + " | ".join(f"{t} thr" for t in counts) + " | 16 / 1 | goal | peak RSS 1 / 16 thr |")
print("|---|---|" + "---|" * len(counts) + "---|---|---|")
for name, pixels, goal in (("12MP", 12_000_000, 0.45), ("536MP", 23170 * 23170, 0.15)):
    path = f"{work}/threads-{name}.json"
    if not os.path.exists(path):
        continue
    med = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
    for op in ("encrypt", "decrypt"):
        t = [med[f"{name} {op} {c}"] for c in counts]
        cells = " | ".join(f"{x:.3f} s" for x in t)
        limit = (3 * pixels + 8 * 2**20) / 2**20
        r1, r16 = int(rss[f"{name} {op} 1"]) / 1024, int(rss[f"{name} {op} 16"]) / 1024
        print(f"| {name} | {op} | {cells} | {t[-1] / t[0]:.2f}x | <= {goal} | "
              f"{r1:.0f} / {r16:.0f} MiB (3N + 8 MiB = {limit:.0f}) |")
PY
camera
python_route
