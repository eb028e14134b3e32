#!/usr/bin/env bash
# Peak memory of one run on two small hostile files, at -j 1:
#   sparse.bmp  a 1 x 1 BMP followed by a sparse 4 GiB tail (4 KB on disk)
#   bomb.png    a 1-bit grey PNG of 23000 x 23000 whose IDAT is compressed zeros
# Each line gives the command's exit status, its peak RSS and its time, from
# GNU time. Usage: bench/hostile_memory.sh VANTORELL [EXTRA OPTIONS...]
set -u
bin=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '00c0ffee:123456\n' >"$tmp/key" && chmod 600 "$tmp/key"
/usr/bin/python3 - "$tmp" <<'PY'
import os, struct, sys, zlib
tmp = sys.argv[1]
# 1 x 1, 24 bits: 54-byte header, one 4-byte row, then 4 GiB of holes.
header = (b"BM" + struct.pack("<IHHI", 58, 0, 0, 54)
          + struct.pack("<IiiHHIIiiII", 40, 1, 1, 1, 24, 0, 4, 2835, 2835, 0, 0))
with open(os.path.join(tmp, "sparse.bmp"), "wb") as f:
    f.write(header + b"\x10\x20\x30\x00")
    f.truncate(58 + (4 << 30))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
side = 23000
row = b"\0" * (1 + (side + 7) // 8)
z = zlib.compressobj(9)
idat = b"".join(z.compress(row) for _ in range(side)) + z.flush()
with open(os.path.join(tmp, "bomb.png"), "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0))
            + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
PY
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%x %M %e" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err"
  read -r status kb seconds < <(tail -n 1 "$tmp/time")
  printf '%-28s exit %s  peak %7.1f MiB  %6.2f s  %s\n' "$name" "$status" "$((kb))e-3" \
    "$seconds" "$(head -c 120 "$tmp/err" | tr '\n' ' ')"
  rm -f "$tmp/out"*
}
printf 'sizes on disk: sparse.bmp %s KB, bomb.png %s KB\n' \
  "$(du -k "$tmp/sparse.bmp" | cut -f1)" "$(du -k "$tmp/bomb.png" | cut -f1)"
measure "sparse.bmp file to file" "$bin" encrypt -k "$tmp/key" -j 1 "$@" "$tmp/sparse.bmp" "$tmp/out.bmp"
# shellcheck disable=SC2016 # the inner shell expands them
measure "sparse.bmp on stdin" sh -c '"$0" encrypt -k "$1" -j 1 - - <"$2" >/dev/null' \
  "$bin" "$tmp/key" "$tmp/sparse.bmp"
measure "bomb.png file to file" "$bin" encrypt -k "$tmp/key" -j 1 "$@" "$tmp/bomb.png" "$tmp/out.png"
