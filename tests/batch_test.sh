#!/usr/bin/env bash
# Batches, the man page and the shell completion, as a user meets them.
# Usage: batch_test.sh VANTORELL SOURCE_DIR MAN_PAGE [JPEG(ON|OFF)]
bin=$1
src=$(cd "$2" && pwd) || exit 1
man_page=$3
jpeg=${4:-OFF}
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# run STATUS PATTERN COMMAND...: the command's exit status, and a line of its
# stdout and stderr that matches the extended regular expression (empty: any).
# Leaves the output in $out.
run() {
  local want=$1 pattern=$2
  shift 2
  out=$("$@" 2>&1)
  local status=$?
  if [ "$status" -ne "$want" ]; then
    echo "exit $status, not $want: $*" >&2
    printf '%s\n' "$out" | head -5 >&2
    return 1
  fi
  if [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; then
    echo "no line matching '$pattern' from: $*" >&2
    printf '%s\n' "$out" | head -5 >&2
    return 1
  fi
}
sample=$src/examples/sample.bmp
key=$tmp/key
setup printf '9e3779b9:0a1b2c\n' >"$key"
setup chmod 600 "$key"
v() { "$bin" "$@"; }

# A PNG beside the BMPs: 4 x 2 pixels, 8-bit RGB, written with zlib.
setup python3 - "$tmp/pic.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + bytes((x * 60 + y * 7) % 256 for x in range(12)) for y in range(2))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 2, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
setup mkdir -p "$tmp/in/a/b"
for i in 1 2 3 4 5 6; do setup cp "$sample" "$tmp/in/f$i.bmp"; done
setup cp "$sample" "$tmp/in/a/b/Deep.BMP"
setup cp "$tmp/pic.png" "$tmp/in/a/Pic.PNG"
setup echo "not an image" >"$tmp/in/a/notes.txt"
inputs=("$tmp"/in/f*.bmp)

# The key is checked once, before any file or folder.
check "missing key: one line, exit 1" run 1 "nokey" v encrypt -k "$tmp/nokey" -o "$tmp/k" "${inputs[@]}"
check "missing key: one line only" test "$(wc -l <<<"$out")" -eq 1
check "missing key: no output tree" test ! -e "$tmp/k"

# Trees: -r takes *.bmp and *.png in any case, keeps the tree, and round-trips.
check "tree" run 0 "" v encrypt -k "$key" -q -r -o "$tmp/tree" "$tmp/in"
check "tree kept" test -f "$tmp/tree/in/a/b/Deep.BMP" -a -f "$tmp/tree/in/a/Pic.PNG" \
  -a -f "$tmp/tree/in/f6.bmp" -a ! -e "$tmp/tree/in/a/notes.txt"
check "tree decrypts" run 0 "" v decrypt -k "$key" -q --no-check -r -o "$tmp/back" "$tmp/tree/in"
check "tree round trip" diff -r -x notes.txt -x Pic.PNG "$tmp/in" "$tmp/back/in"
# A PNG is written anew, so its pixels are compared: encrypting them again gives
# the same cipher file only when they are the original ones.
check "PNG round trip" run 0 "" v encrypt -k "$key" "$tmp/back/in/a/Pic.PNG" "$tmp/again.png"
check "PNG pixels back" cmp -s "$tmp/again.png" "$tmp/tree/in/a/Pic.PNG"
check "folder without -r" run 1 "is a folder \(use -r" v encrypt -k "$key" -o "$tmp/o1" "$tmp/in"

# JPEG inputs: -r takes *.jpg and *.jpeg, and since JPEG is never written, a
# JPEG's output name ends in .png (.bmp with --to bmp), with the bytes that
# the one-file route gives.
jpegs=$src/tests/fixtures/jpeg
setup mkdir -p "$tmp/photos/sub"
setup cp "$jpegs/baseline-444.jpg" "$tmp/photos/Photo.JPG"
setup cp "$jpegs/baseline-420.jpg" "$tmp/photos/sub/b.jpeg"
setup cp "$sample" "$tmp/photos/c.bmp"
if [ "$jpeg" = ON ]; then
  check "JPEG tree" run 0 "" v encrypt -k "$key" -q -r -o "$tmp/jtree" "$tmp/photos"
  check "... JPEGs become .png, the BMP stays" test "$(cd "$tmp/jtree" && find . -type f | sort | tr '\n' ' ')" = "./photos/Photo.png ./photos/c.bmp ./photos/sub/b.png "
  check "... as PNG files" test "$(head -c 8 "$tmp/jtree/photos/sub/b.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
  setup v encrypt -k "$key" -q "$tmp/photos/Photo.JPG" "$tmp/one.png"
  check "... the one-file route's bytes" cmp "$tmp/jtree/photos/Photo.png" "$tmp/one.png"
  check "JPEG file input" run 0 "" v encrypt -k "$key" -q -o "$tmp/jfile" "$tmp/photos/sub/b.jpeg"
  check "... becomes OUTDIR/b.png" cmp "$tmp/jfile/b.png" "$tmp/jtree/photos/sub/b.png"
  check "JPEG with --to bmp" run 0 "" v encrypt -k "$key" -q --to bmp -o "$tmp/jbmp" "$tmp/photos/Photo.JPG"
  check "... becomes OUTDIR/Photo.bmp" test "$(head -c 2 "$tmp/jbmp/Photo.bmp")" = BM
  check "JPEG tree decrypts" run 0 "" v decrypt -k "$key" -q -r -o "$tmp/jback" "$tmp/jtree/photos"
  setup v decrypt -k "$key" -q "$tmp/one.png" "$tmp/one-back.png"
  check "... to the JPEG's pixels" cmp "$tmp/jback/photos/Photo.png" "$tmp/one-back.png"
  setup cp "$tmp/pic.png" "$tmp/photos/Photo.png"
  check "a JPEG and a PNG of one name collide" run 1 "would overwrite .*Photo\.png, already written from" v encrypt -k "$key" -q -o "$tmp/jclash" "$tmp/photos/Photo.png" "$tmp/photos/Photo.JPG"
  check "... the first one written" test -f "$tmp/jclash/Photo.png"
else
  check "JPEG without libjpeg: the build says so" run 1 "this build reads" v encrypt -k "$key" -q -o "$tmp/jfile" "$tmp/photos/Photo.JPG"
  check "... and writes nothing" test ! -e "$tmp/jfile/Photo.png" -a ! -e "$tmp/jfile/Photo.JPG"
fi

# -o . writes into the current folder.
setup mkdir -p "$tmp/here"
check "-o ." run 0 "" bash -c "cd '$tmp/here' && '$bin' encrypt -k '$key' -q -o . '$sample' ../pic.png"
check "-o . outputs" test -f "$tmp/here/sample.bmp" -a -f "$tmp/here/pic.png"

# A batch never eats its inputs: an output that is its own input stops it
# before any work; OUTDIR inside the walked tree is not walked.
mkdir -p "$tmp/own/photos" "$tmp/nest"
cp "$sample" "$tmp/own/photos/a.bmp" && cp "$sample" "$tmp/own/photos/b.bmp"
cp "$sample" "$tmp/nest/n.bmp"
ln "$tmp/own/photos/b.bmp" "$tmp/own/b.bmp" # the output's name is a hard link to the input
for own in "-o $tmp/own/photos $tmp/own/photos/a.bmp $tmp/own/photos/b.bmp" \
  "-o $tmp/own/photos/ $tmp/own/photos/./a.bmp" "-o $tmp/own $tmp/own/photos/b.bmp"; do
  # shellcheck disable=SC2086
  check "own input refused: $own" run 1 "is the file itself, which the batch would replace: give -o a folder outside the inputs" v encrypt -k "$key" -q $own
done
check "-r -o . in the tree" run 1 "photos/a.bmp: its output under \\. is the file itself" bash -c "cd '$tmp/own' && '$bin' encrypt -k '$key' -q -r -o . photos"
check "... and no source was touched" cmp "$tmp/own/photos/a.bmp" "$sample"
check "... nor the hard-linked one" cmp "$tmp/own/photos/b.bmp" "$sample"
for round in 1 2 3; do
  check "a resumed batch into its own tree, round $round" run 0 "" v encrypt -k "$key" -q -r -n -o "$tmp/nest/out" "$tmp/nest"
done
check "... never walks OUTDIR" test "$(find "$tmp/nest" -name '*.bmp' | sort | tr '\n' ' ')" = "$tmp/nest/n.bmp $tmp/nest/out/nest/n.bmp "

# A killed run's temporary (its name says host, boot and process) is removed by
# the next run on the same host and boot; another host's is left alone.
boot=$(tr -d -- '-\n' </proc/sys/kernel/random/boot_id)
gone=$(sh -c 'echo $$')
host=$(hostname | tr -c 'A-Za-z0-9.\n-' _)
mkdir -p "$tmp/stale"
touch "$tmp/stale/.vantorell-$host-$boot-$gone-0123456789abcdef.tmp" \
  "$tmp/stale/.vantorell-elsewhere-$boot-$gone-0123456789abcdef.tmp"
check "stale temporaries removed and counted" run 0 "removed 1 temporary files left by runs that ended" v encrypt -k "$key" -q -o "$tmp/stale" "$sample"
check "... only this host's" test "$(find "$tmp/stale" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')" = ".vantorell-elsewhere-$boot-$gone-0123456789abcdef.tmp sample.bmp "

# Failures as they happen, again in the summary, and exit 1; the others are written.
check "failures" run 1 "^vantorell: $tmp/missing.bmp: " \
  v encrypt -k "$key" -o "$tmp/f" "$tmp/missing.bmp" "$sample" "$tmp/in/a/notes.txt"
check "failure summary" grep -q "^vantorell: 2 of 3 files failed:" <<<"$out"
check "summary lists both" test "$(grep -c -e "^  $tmp/missing.bmp: " -e "^  $tmp/in/a/notes.txt: " <<<"$out")" -eq 2
check "good file written" test -f "$tmp/f/sample.bmp"
check "collision" run 1 "f1.bmp: would overwrite" v encrypt -k "$key" -o "$tmp/c" "$sample" "$tmp/in/f1.bmp" "$tmp/back/in/f1.bmp"

# -n leaves existing outputs alone, counts them, and finishes what is missing.
check "skip: first run" run 0 "" v encrypt -k "$key" -o "$tmp/n" "${inputs[@]}"
setup rm "$tmp/n/f3.bmp"
before=$(stat -c %i "$tmp/n/f1.bmp") || exit 1
check "skip: second run" run 0 "^vantorell: 5 of 6 files skipped" v encrypt -k "$key" -n -o "$tmp/n" "${inputs[@]}"
check "skip: existing output untouched" test "$(stat -c %i "$tmp/n/f1.bmp")" = "$before"
check "skip: missing output written" cmp -s "$tmp/n/f3.bmp" "$tmp/n/f1.bmp"
check "without -n outputs are replaced" run 0 "" v encrypt -k "$key" -o "$tmp/n" "${inputs[@]}"
check "replaced" test "$(stat -c %i "$tmp/n/f1.bmp")" != "$before"

# Lists: one path a line (CRLF too), "-" for standard input, NUL-ended with -0.
# Relative paths keep their folders under OUTDIR.
setup printf '%s\r\n%s\n\n' "$tmp/in/f1.bmp" "$tmp/in/f2.bmp" >"$tmp/list"
check "--files-from" run 0 "" v encrypt -k "$key" -o "$tmp/l1" --files-from "$tmp/list"
check "--files-from outputs" test "$(ls "$tmp/l1")" = "$(printf 'f1.bmp\nf2.bmp')"
check "--files-from -" run 0 "" bash -c "cd '$tmp' && find in -iname '*.bmp' | '$bin' encrypt -k '$key' -o l2 --files-from -"
check "listed tree kept" test -f "$tmp/l2/in/a/b/Deep.BMP" -a -f "$tmp/l2/in/f1.bmp"
setup cp "$sample" "$tmp/in/$(printf 'new\nline.bmp')"
check "-0" run 0 "" bash -c "find '$tmp/in' -name 'new*' -print0 | '$bin' encrypt -k '$key' -0 -o '$tmp/l3' --files-from -"
check "-0 output" test -f "$tmp/l3/$(printf 'new\nline.bmp')"
setup rm "$tmp/in/$(printf 'new\nline.bmp')"
check "unreadable list" run 1 "nolist" v encrypt -k "$key" -o "$tmp/l4" --files-from "$tmp/nolist"

# Shards through GNU parallel: disjoint, complete, and independent of the order.
setup mkdir -p "$tmp/many"
for i in $(seq 1 40); do setup ln -s "$sample" "$tmp/many/p$i.bmp"; done
check "4 shards in parallel" parallel --halt now,fail=1 \
  "'$bin' encrypt -k '$key' -q --shard {}/4 -o '$tmp/s{}' '$tmp'/many/*.bmp" ::: 0 1 2 3
all=$(cd "$tmp" && find s0 s1 s2 s3 -name '*.bmp' -printf '%f\n' 2>/dev/null | sort)
check "union complete" test "$(wc -l <<<"$all")" -eq 40
check "no file written twice" test -z "$(uniq -d <<<"$all")"
check "every shard takes some" test -n "$(ls "$tmp/s0")" -a -n "$(ls "$tmp/s3")"
one=$(find "$tmp/s2" -name '*.bmp' -printf '%f\n' | head -1)
check "shard output decrypts" run 0 "" v decrypt -k "$key" --no-check -o "$tmp/sd" "$tmp/s2/$one"
check "shard round trip" cmp -s "$tmp/sd/$one" "$sample"
find "$tmp/many" -name '*.bmp' | sort -r | tr '\n' '\0' >"$tmp/reversed" || exit 1
check "same split in another order" run 0 "" v encrypt -k "$key" -q -0 --files-from "$tmp/reversed" --shard 2/4 -o "$tmp/s2r"
check "same shard" test "$(ls "$tmp/s2r")" = "$(ls "$tmp/s2")"

# A batch of mixed sizes and formats: every output must be
# the one-file route's, for mixed sizes, shapes of one pixel count (33 x 17
# and 17 x 33), BMP and PNG of one size, bytes after a BMP's rows, and a
# lone size.
setup mkdir "$tmp/mixed"
for i in 1 2 3; do
  setup python3 "$src/tests/cli_images.py" picture "$tmp/mixed/w$i.bmp" 33 17
done
for i in 1 2; do setup python3 "$src/tests/cli_images.py" picture "$tmp/mixed/t$i.bmp" 17 33; done
for i in 1 2; do setup python3 "$src/tests/cli_images.py" picture "$tmp/mixed/p$i.png" 33 17; done
setup python3 "$src/tests/cli_images.py" picture "$tmp/mixed/lone.bmp" 40 40
# Bytes after the rows, which both routes keep.
setup python3 - "$tmp/mixed/w1.bmp" "$tmp/mixed/tail.bmp" <<'PY'
import sys
open(sys.argv[2], "wb").write(open(sys.argv[1], "rb").read() + b"tail")
PY
mixed=("$tmp"/mixed/*)
setup mkdir "$tmp/one" "$tmp/one_back"
for f in "${mixed[@]}"; do
  setup v encrypt -k "$key" -q "$f" "$tmp/one/${f##*/}"
  setup v decrypt -k "$key" -q --no-check "$tmp/one/${f##*/}" "$tmp/one_back/${f##*/}"
done
for jobs in 1 4 all; do
  j=(-j "$jobs")
  [ "$jobs" = all ] && j=()
  check "mixed sizes, -j $jobs" run 0 "" v encrypt -k "$key" -q "${j[@]}" -o "$tmp/mix$jobs" "${mixed[@]}"
  check "mixed sizes, -j $jobs: the one-file route's bytes" diff -r "$tmp/one" "$tmp/mix$jobs"
  check "mixed sizes back, -j $jobs" run 0 "" v decrypt -k "$key" -q --no-check "${j[@]}" \
    -o "$tmp/mixback$jobs" "$tmp/mix$jobs"/*
  check "mixed sizes back, -j $jobs: the one-file route's bytes" \
    diff -r "$tmp/one_back" "$tmp/mixback$jobs"
done
check "mixed sizes: encrypted" bash -c '! cmp -s "$1" "$2"' _ "$tmp/mixed/w2.bmp" "$tmp/one/w2.bmp"

# A batch killed on the way is finished by running it again with -n: every
# output then equals an uninterrupted run's, and nothing else is left behind.
# The kill is sent while an output is open, and the batch must die of it with
# outputs still missing: a batch that had ended first would prove nothing.
setup mkdir "$tmp/slow"
setup python3 "$src/tests/cli_images.py" picture "$tmp/slow.bmp" 640 480
for i in $(seq 1 30); do setup ln -s "$tmp/slow.bmp" "$tmp/slow/q$i.bmp"; done
setup "$bin" encrypt -k "$key" -q -j 1 -o "$tmp/whole" "$tmp"/slow/*.bmp
kill_mid_batch() { # prints the batch's exit status (-9 when killed), or "missed"
  rm -rf "$tmp/killed"
  python3 - "$bin" "$key" "$tmp" <<'PY'
import glob, os, signal, subprocess, sys, time
vantorell, key, tmp = sys.argv[1:]
inputs = sorted(glob.glob(tmp + "/slow/*.bmp"))
run = subprocess.Popen([vantorell, "encrypt", "-k", key, "-q", "-j", "1", "-o", tmp + "/killed"]
                       + inputs)
while run.poll() is None:
    try:
        fds = os.listdir(f"/proc/{run.pid}/fd")
        links = [os.readlink(f"/proc/{run.pid}/fd/{fd}") for fd in fds]
    except OSError:
        links = []
    if any(link.startswith(tmp + "/killed/") for link in links):
        run.send_signal(signal.SIGKILL)
        print(run.wait())
        sys.exit()
    time.sleep(0.001)
print("missed")
PY
}
status=missed
for _ in 1 2 3; do # a batch that outpaced the poll proves nothing: try again
  status=$(kill_mid_batch)
  [ "$status" != missed ] && break
done
check "the kill landed mid-batch" test "$status" = -9
check "... with outputs missing" test "$(find "$tmp/killed" -name 'q*.bmp' | wc -l)" -lt 30
check "resume after a kill" run 0 "" v encrypt -k "$key" -q -n -o "$tmp/killed" "$tmp"/slow/*.bmp
check "resumed outputs are whole" diff -r "$tmp/whole" "$tmp/killed"

# Threads: one at a time, and fewer files than cores (they share the cores).
check "-j 1" run 0 "" v encrypt -k "$key" -j 1 -o "$tmp/j1" "${inputs[@]}"
check "-j 16 on two files" run 0 "" v encrypt -k "$key" -j 16 -o "$tmp/j16" "$tmp/in/f1.bmp" "$tmp/in/f2.bmp"
check "same bytes" cmp -s "$tmp/j1/f1.bmp" "$tmp/j16/f1.bmp"

# The progress bar, under a pseudo-terminal of 50 columns: drawn in its final
# state, within the width; off with -q, and off when stderr is not a terminal.
bar() { script -qc "stty cols 50; $*" /dev/null | tr '\r' '\n' | sed 's/\x1b\[K//g'; }
drawn=$(bar "'$bin' encrypt -k '$key' -o '$tmp/p1' ${inputs[*]}")
check "bar final state" grep -qE '^6/6 files \[#+\]' <<<"$drawn"
check "bar fits the width" test "$(awk '{ if (length > m) m = length } END { print m }' <<<"$drawn")" -lt 50
check "no rate in a short batch" test "$(grep -c 'MB/s' <<<"$drawn")" = 0
drawn=$(bar "'$bin' encrypt -k '$key' -o '$tmp/p2' '$tmp/missing.bmp' '$sample'")
check "failure above the bar" grep -qE '^vantorell: .*missing.bmp: ' <<<"$drawn"
check "bar counts the failed file" grep -qE '^2/2 files' <<<"$drawn"
# A warning about one file clears the bar's line first.
raw=$(script -qc "stty cols 50; '$bin' decrypt -k '$key' -o '$tmp/p6' '$sample'" /dev/null)
check "noise warning above the bar" grep -qP '\r\x1b\[Kvantorell: .*p6/sample.bmp: the decrypted image looks like noise' <<<"$raw"
check "-q: no bar" test -z "$(bar "'$bin' encrypt -k '$key' -q -o '$tmp/p3' '$sample'")"
check "--no-progress: no bar" test -z "$(bar "'$bin' encrypt -k '$key' --no-progress -o '$tmp/p4' '$sample'")"
check "not a terminal: no bar" test -z "$(script -qc "'$bin' encrypt -k '$key' -o '$tmp/p5' '$sample' 2>'$tmp/err'" /dev/null; cat "$tmp/err")"

complete_words() { # complete_words WORD...: what bash completes for the last word
  bash -c "cd '$tmp' && source '$src/tools/completion/vantorell.bash'; COMP_WORDS=(\"\$@\"); COMP_CWORD=\$((\$# - 1)); _vantorell; printf '%s\n' \"\${COMPREPLY[@]}\"" _ "$@"
}

# The man page and the completion know every command and every long option of
# every --help. Each --help must list at least as many options as it does
# today, so that a help gone empty cannot pass as nothing to check.
for entry in :3 encrypt:10 decrypt:11 keygen:2 chi2:1 analyze:4; do
  command=${entry%:*} least=${entry#*:}
  # shellcheck disable=SC2086
  options=$(v $command --help | grep -oE -- '--[a-z][a-z0-9-]+' | sort -u)
  check "${command:-vantorell} --help lists $least options or more" \
    test "$(grep -c . <<<"$options")" -ge "$least"
  for option in $options; do
    check "man page has ${command:-vantorell} $option" grep -qF -- "${option//-/\\-}" "$man_page"
    if [ -n "$command" ]; then
      words=$(bash -c "source '$src/tools/completion/vantorell.bash'; COMP_WORDS=(vantorell $command --); COMP_CWORD=2; _vantorell; printf '%s\n' \"\${COMPREPLY[@]}\"")
      check "completion has $command $option" grep -qxF -- "$option" <<<"$words"
      check "zsh completion has $command $option" grep -qF -- "$option" "$src/tools/completion/_vantorell"
    fi
  done
done
commands=$(complete_words vantorell "")
subcommands=$(v --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
check "--help lists 6 commands or more" test "$(grep -c . <<<"$subcommands")" -ge 6
for command in $subcommands; do
  check "man page describes $command" grep -qE "^\.(B|BI|BR) \"?$command( |\"|$)" "$man_page"
  check "completion offers $command" grep -qxF "$command" <<<"$commands"
done
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "KEY FILE" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES SECURITY "SEE ALSO"; do
  check "man page section $section" grep -qE "^\.SH \"?$section\"?$" "$man_page"
done
check "man page version" grep -q "vantorell $(v --version | awk '{print $2}')" "$man_page"
check "man page renders cleanly" test -z "$(groff -man -Tutf8 -ww -z "$man_page" 2>&1)"
check "complete en" test "$(complete_words vantorell en)" = encrypt
check "complete --sk" test "$(complete_words vantorell encrypt --sk)" = --skip-existing
check "complete after -k" test "$(complete_words vantorell -k key de)" = decrypt
check "complete images" test "$(complete_words vantorell encrypt in/a/)" = "$(printf 'in/a/b\nin/a/Pic.PNG')"
check "zsh completion parses" zsh -n "$src/tools/completion/_vantorell"
check "complete --key=FILE then a command" test "$(complete_words vantorell --key = key en)" = encrypt
check "complete -o folders" test "$(complete_words vantorell encrypt -o in/a/)" = in/a/b

finish
