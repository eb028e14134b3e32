# shellcheck shell=bash disable=SC2154 # bin and src come from the test that sources this
# Shared by the cluster tests: `source` it after setting bin and src. They run
# the recipes of docs/batches.md as written there, with /shared moved into a
# temporary folder, and check what a cluster operator relies on.

# skip REASON: says why the test does not run; CTest counts it as skipped.
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# recipe LANGUAGE PATTERN: prints the first fenced LANGUAGE block of
# docs/batches.md with a line that matches PATTERN.
recipe() {
  awk -v lang="$1" -v pattern="$2" '
    !inside && $0 == "```" lang { inside = 1; block = ""; found = 0; next }
    inside && $0 == "```" { if (found) { printf "%s", block; exit } inside = 0; next }
    inside { block = block $0 "\n"; if ($0 ~ pattern) found = 1 }
  ' "$src/docs/batches.md"
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# make_photos DIR: a tree of small images of many sizes, in two folders.
make_photos() {
  mkdir -p "$1/a" "$1/b/c"
  local i
  for i in $(seq 1 40); do
    local sub=a
    [ $((i % 3)) -eq 0 ] && sub=b/c
    /usr/bin/python3 "$src/tests/windows/random_bmp.py" $((7 + i * 5)) $((3 + i * 2)) "$i" \
      "$1/$sub/p$i.bmp"
  done
  cp "$src/examples/sample.bmp" "$1/sample.bmp"
}

# outputs_decrypt PHOTOS OUT: OUT holds PHOTOS' tree (`-r -o OUT PHOTOS`),
# one output for each source and nothing else, and each decrypts to its
# source.
outputs_decrypt() {
  local photos=$1 out=$2 bad=0
  local base
  base=$(basename "$photos")
  local plain
  plain=$(mktemp -d)
  if ! "$bin" decrypt -q --no-check -r -o "$plain" "$out/$base"; then
    echo "decrypting $out failed" >&2
    bad=1
  fi
  if ! diff -r "$photos" "$plain/$base" >&2; then
    echo "the decrypted tree differs from the sources" >&2
    bad=1
  fi
  rm -rf "$plain"
  return "$bad"
}

# snapshot DIR: each file's inode, change time and name, so that a file
# rewritten in place or replaced shows.
snapshot() {
  (cd "$1" && find . -type f -printf '%i %C@ %p\n' | sort)
}
