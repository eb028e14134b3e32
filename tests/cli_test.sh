#!/usr/bin/env bash
# The table's commands are single-quoted on purpose: bash -c expands them.
# shellcheck disable=SC2016
# The command-line host as a user runs it: a table of commands with the exit
# status and output each must give.
# Usage: cli_test.sh VANTORELL SOURCE_DIR VERSION PNG(ON/OFF)
export bin=$1 src=$2 version=$3 png=$4
export tmp images=$src/tests/cli_images.py
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT

# t NAME STATUS STDOUT STDERR COMMAND: runs COMMAND in bash; its exit status
# must be STATUS, and its stdout and stderr must each have a line matching the
# extended regex given ('' takes anything, EMPTY wants no output at all).
t() {
  local name=$1 want=$2 out=$3 err=$4 command=$5 status ok=1
  bash -c "$command" >"$tmp/stdout" 2>"$tmp/stderr" </dev/null
  status=$?
  [ "$status" -eq "$want" ] || ok=0
  for pair in "$out:$tmp/stdout" "$err:$tmp/stderr"; do
    local pattern=${pair%:*} file=${pair##*:}
    if [ "$pattern" = EMPTY ]; then
      [ -s "$file" ] && ok=0
    elif [ -n "$pattern" ]; then
      grep -qE -- "$pattern" "$file" || ok=0
    fi
  done
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  command: %s\n  status %s (wanted %s)\n  stdout: %s\n  stderr: %s\n' \
      "$name" "$command" "$status" "$want" "$(head -c 400 "$tmp/stdout")" \
      "$(head -c 400 "$tmp/stderr")" >&2
  fi
}

export sample=$src/examples/sample.bmp malformed=$src/tests/fixtures/malformed
export key=$tmp/key other=$tmp/other-key
setup "$bin" keygen "$key" >/dev/null
setup "$bin" keygen "$other" >/dev/null
setup python3 "$images" picture "$tmp/pic.bmp" 96 64
setup python3 "$images" picture "$tmp/pic.png" 96 64

# The command line: help everywhere, long options with '=', short forms,
# usage errors exit 2.
t "--version is the project's" 0 "^vantorell $version\$" EMPTY '$bin --version'
t "-V" 0 "^vantorell $version\$" EMPTY '$bin -V'
t "--help" 0 'Usage: vantorell' EMPTY '$bin --help'
t "encrypt --help" 0 '--output-dir' EMPTY '$bin encrypt --help'
t "chi2 --help" 0 'Usage: vantorell chi2' EMPTY '$bin chi2 --help'
t "help COMMAND" 0 '--no-check' EMPTY '$bin help decrypt'
t "help of an unknown command" 2 EMPTY "no command 'frob'" '$bin help frob'
t "no command" 2 EMPTY 'Usage: vantorell' '$bin'
t "unknown command" 2 EMPTY "unknown command 'frobnicate'" '$bin frobnicate'
t "unknown option" 2 EMPTY 'frob' '$bin encrypt --frob a b'
t "--key= and --jobs=" 0 EMPTY EMPTY '$bin encrypt --key=$key --jobs=2 $sample $tmp/e1.bmp'
t "-k and -j" 0 EMPTY EMPTY '$bin encrypt -k $key -j 2 $sample $tmp/e2.bmp && cmp $tmp/e1.bmp $tmp/e2.bmp'
t "--key before the command" 0 EMPTY EMPTY '$bin --key $key decrypt $tmp/e1.bmp $tmp/d1.bmp && cmp $sample $tmp/d1.bmp'
# A key from a secret store comes through a pipe: only the file type gives way.
t "-k from a pipe" 0 EMPTY EMPTY '$bin encrypt -k <(cat $key) $sample $tmp/e3.bmp && cmp $tmp/e1.bmp $tmp/e3.bmp'
t "--key-fd from a pipe" 0 EMPTY EMPTY '$bin encrypt --key-fd 3 $sample $tmp/e3.bmp 3< <(cat $key) && cmp $tmp/e1.bmp $tmp/e3.bmp'
t "-k from a fifo" 0 EMPTY EMPTY 'mkfifo $tmp/fifo && { cat $key >$tmp/fifo & } && $bin --key $tmp/fifo encrypt $sample $tmp/e3.bmp && cmp $tmp/e1.bmp $tmp/e3.bmp'
t "--key-fd on a file keeps the mode rule" 1 EMPTY "can be read by group or others" 'cp $key $tmp/k644 && chmod 644 $tmp/k644 && $bin encrypt --key-fd 3 $sample $tmp/x.bmp 3<$tmp/k644'
t "--key-fd not open" 1 EMPTY "cannot read /dev/fd/9: Bad file descriptor" '$bin encrypt --key-fd 9 $sample $tmp/x.bmp'
# No descriptor is above INT_MAX: such a number is a usage error, not a missing file.
t "--key-fd beyond any descriptor" 2 EMPTY "--key-fd.*2147483648.*not in range" '$bin encrypt --key-fd 2147483648 $sample $tmp/x.bmp'
t "--key-fd, the largest descriptor" 1 EMPTY "cannot read /dev/fd/2147483647: Bad file descriptor" '$bin encrypt --key-fd 2147483647 $sample $tmp/x.bmp'
t "-k /dev/stdin from a pipe, as -k /dev/fd/0" 0 EMPTY EMPTY 'cat $key | $bin encrypt -k /dev/stdin $sample $tmp/e3.bmp && cmp $tmp/e1.bmp $tmp/e3.bmp && cat $key | $bin encrypt -k /dev/fd/0 $sample $tmp/e4.bmp && cmp $tmp/e1.bmp $tmp/e4.bmp'
t "-k /dev/stdin on a file keeps the mode rule" 1 EMPTY "can be read by group or others" '$bin encrypt -k /dev/stdin $sample $tmp/x.bmp <$tmp/k644'
t "progress bar of one large file on a terminal" 0 '100%' '' '/usr/bin/python3 $src/tests/windows/random_bmp.py 3000 2000 3 $tmp/big.bmp && script -qec "$bin encrypt -k $key -j 1 $tmp/big.bmp $tmp/big-e.bmp" /dev/null | tr "\r" "\n"'
t "the key from the environment" 0 EMPTY EMPTY 'VANTORELL_KEY_FILE=$key $bin decrypt $tmp/e1.bmp $tmp/d2.bmp && cmp $sample $tmp/d2.bmp'
t "-j 1 gives the same bytes" 0 EMPTY EMPTY '$bin encrypt -k $key -j 1 $sample $tmp/e3.bmp && cmp $tmp/e1.bmp $tmp/e3.bmp'
t "-j 0" 2 EMPTY 'jobs' '$bin encrypt -k $key -j 0 $sample $tmp/x.bmp'
t "-r without -o" 2 EMPTY '-r needs -o OUTDIR' '$bin encrypt -k $key -r $sample $tmp/x.bmp'
t "--files-from without -o" 2 EMPTY '--files-from needs -o OUTDIR' '$bin encrypt -k $key --files-from $tmp/nolist'
t "-n without -o" 2 EMPTY '-n needs -o OUTDIR' '$bin encrypt -k $key -n $sample $tmp/x.bmp'
t "-0 without --files-from" 2 EMPTY '-0 needs --files-from' '$bin encrypt -k $key -0 -o $tmp/o $sample'
t "--shard out of range" 2 EMPTY '--shard takes I/N' '$bin encrypt -k $key --shard 3/3 -o $tmp/o $sample'
t "--shard not a fraction" 2 EMPTY '--shard takes I/N' '$bin encrypt -k $key --shard x -o $tmp/o $sample'
t "one file without -o" 2 EMPTY 'takes SOURCE DESTINATION' '$bin encrypt -k $key $sample'
t "usage errors write nothing" 0 EMPTY EMPTY 'test ! -e $tmp/x.bmp -a ! -e $tmp/o'

# Messages: the specific reason, and the system's words.
setup chmod 644 "$other"
t "missing key" 1 EMPTY "^vantorell: no key file at $tmp/nokey: run 'vantorell keygen' to make one\$" '$bin encrypt -k $tmp/nokey $sample $tmp/x.bmp'
t "key readable by others" 1 EMPTY "can be read by group or others: run 'chmod 600" '$bin encrypt -k $other $sample $tmp/x.bmp'
setup chmod 600 "$other"
setup printf 'not a key\n' >"$tmp/bad-key"
setup chmod 600 "$tmp/bad-key"
t "malformed key" 1 EMPTY 'is not a key' '$bin encrypt -k $tmp/bad-key $sample $tmp/x.bmp'
setup printf '%s\r\n' "$(cat "$key")" >"$tmp/crlf-key"
setup chmod 600 "$tmp/crlf-key"
t "CRLF key" 0 EMPTY EMPTY '$bin encrypt -k $tmp/crlf-key $sample $tmp/e4.bmp && cmp $tmp/e1.bmp $tmp/e4.bmp'
t "a bad key stops a batch before it starts" 1 EMPTY 'no key file' '$bin encrypt -k $tmp/nokey -o $tmp/kb $sample $sample'
t "... and makes no folder" 0 EMPTY EMPTY 'test ! -e $tmp/kb'
t "8-bit BMP" 1 EMPTY '^vantorell: .*bits-8.bmp: 8 bits per pixel; only 24-bit BMP is read$' '$bin encrypt -k $key $malformed/bits-8.bmp $tmp/x.bmp'
t "RLE BMP" 1 EMPTY 'compression-rle8.bmp: compressed \(RLE8\); only uncompressed BMP is read$' '$bin encrypt -k $key $malformed/compression-rle8.bmp $tmp/x.bmp'
t "truncated BMP" 1 EMPTY 'truncated-rows.bmp: truncated: [0-9]+ of [0-9]+ bytes$' '$bin encrypt -k $key $malformed/truncated-rows.bmp $tmp/x.bmp'
t "missing source" 1 EMPTY '^vantorell: .*/missing.bmp: cannot open (or read )?the source: No such file or directory$' '$bin encrypt -k $key $tmp/missing.bmp $tmp/x.bmp'
t "missing folder" 1 EMPTY '^vantorell: .*/no/such/x.bmp: cannot write the destination: No such file or directory$' '$bin encrypt -k $key $sample $tmp/no/such/x.bmp'
t "full disk" 1 EMPTY 'cannot write the destination: No space left on device$' '$bin encrypt -k $key $sample - >/dev/full'
t "failures write nothing" 0 EMPTY EMPTY 'test ! -e $tmp/x.bmp'
t "names are bytes, not UTF-8" 0 EMPTY EMPTY '$bin encrypt -k $key $sample $tmp/bad$'"'"'\xff'"'"'.bmp && cmp $tmp/e1.bmp $tmp/bad$'"'"'\xff'"'"'.bmp'

# Messages that name the fault: a source error whatever the name says, a key's
# specific fault, names quoted as ls quotes them.
mkdir "$tmp/folder.png"
printf 'not an image at all' >"$tmp/junk.png"
head -c 60 "$tmp/pic.png" >"$tmp/short.png"
printf '\xef\xbb\xbf%s\n' "$(cat "$key")" >"$tmp/bom-key"
printf '0x%s\n' "$(cat "$key")" >"$tmp/0x-key"
printf '%s\n%s\n' "$(cat "$key")" "$(cat "$key")" >"$tmp/two-line-key"
cp "$key" "$tmp/writable-key"
chmod 600 "$tmp/bom-key" "$tmp/0x-key" "$tmp/two-line-key"
chmod 602 "$tmp/writable-key"
ln -s "$tmp/nowhere" "$tmp/dangling-key"
t "a missing .png is a source error" 1 EMPTY 'missing.png: cannot open the source: No such file or directory$' '$bin encrypt -k $key $tmp/missing.png $tmp/x.png'
t "a folder source" 1 EMPTY 'folder.png: cannot open the source: Is a directory$' '$bin encrypt -k $key $tmp/folder.png $tmp/x.png'
t "a .png that is no PNG" 1 EMPTY 'junk.png: not an image \(no BMP, PNG or JPEG signature\); Vantorell reads BMP, PNG and JPEG$' '$bin encrypt -k $key $tmp/junk.png $tmp/x.png'
[ "$png" = ON ] && t "a truncated PNG" 1 EMPTY 'short.png: truncated PNG' '$bin encrypt -k $key $tmp/short.png $tmp/x.png'
t "a key with a byte-order mark" 1 EMPTY 'bom-key begins with a UTF-8 byte-order mark' '$bin encrypt -k $tmp/bom-key $sample $tmp/x.bmp'
t "a key with 0x" 1 EMPTY "0x-key begins with '0x'" '$bin encrypt -k $tmp/0x-key $sample $tmp/x.bmp'
t "a key of two lines" 1 EMPTY 'two-line-key has more than one line' '$bin encrypt -k $tmp/two-line-key $sample $tmp/x.bmp'
t "a key others may write" 1 EMPTY "writable-key can be written by group or others.*chmod 600" '$bin encrypt -k $tmp/writable-key $sample $tmp/x.bmp'
t "keygen over a dangling link" 1 EMPTY 'dangling-key: is a symbolic link' '$bin keygen $tmp/dangling-key'
t "keygen into a folder" 1 EMPTY 'folder.png/: is a folder' '$bin keygen $tmp/folder.png/'
t "-j not a number" 2 EMPTY "'abc' is not a number" '$bin encrypt -k $key -j abc $sample $tmp/x.bmp'
for shard in 1/-4 0/4294967296 '1/ 4' 1/+4 ' 1/4' 1/4x 0x1/4; do
  t "--shard '$shard'" 2 EMPTY '--shard takes I/N in decimal digits' '$bin encrypt -k $key --shard "'"$shard"'" -o $tmp/o $sample'
done
t "the empty path" 1 EMPTY "^vantorell: '': " '$bin encrypt -k $key "" $tmp/x.bmp'
t "a name with a newline forges no line" 1 EMPTY "^vantorell: '.*/evil'\\$'\\\\n''vantorell: all OK.bmp': cannot open" '$bin encrypt -k $key "$tmp/evil"$'"'"'\n'"'"'"vantorell: all OK.bmp" $tmp/x.bmp 2>&1 >/dev/null | grep -q "^vantorell: all OK" && exit 9; $bin encrypt -k $key "$tmp/evil"$'"'"'\n'"'"'"vantorell: all OK.bmp" $tmp/x.bmp'
t "--histogram with another extension" 2 EMPTY "h.txt' names no histogram format" '$bin analyze -k $key --histogram $tmp/h.txt $sample'
t "... writes nothing" 0 EMPTY EMPTY 'test ! -e $tmp/h.txt -a ! -e $tmp/x.png -a ! -e $tmp/x.bmp'

# Pipes: '-' is standard input or output; never an image on a terminal.
t "stdin to stdout" 0 EMPTY EMPTY 'cat $sample | $bin encrypt -k $key - - >$tmp/p1.bmp && cmp $tmp/e1.bmp $tmp/p1.bmp'
t "file to stdout" 0 EMPTY EMPTY '$bin encrypt -k $key $sample - | cmp - $tmp/e1.bmp'
t "stdin to file" 0 EMPTY EMPTY '$bin decrypt -k $key - $tmp/p2.bmp <$tmp/e1.bmp && cmp $sample $tmp/p2.bmp'
t "stdin and stdout as sockets, as node gives them" 0 EMPTY EMPTY 'python3 $src/tests/socket_stdio.py $sample $tmp/s1.bmp $bin encrypt -k $key - - && cmp $tmp/e1.bmp $tmp/s1.bmp && python3 $src/tests/socket_stdio.py $tmp/e1.bmp $tmp/s2.bmp $bin decrypt -k $key - - && cmp $sample $tmp/s2.bmp'
t "a PNG from a socket" 0 EMPTY EMPTY 'test $png = OFF || { $bin encrypt -k $key $tmp/pic.png $tmp/sp1.png && python3 $src/tests/socket_stdio.py $tmp/pic.png $tmp/sp2.png $bin encrypt -k $key - - && cmp $tmp/sp1.png $tmp/sp2.png; }'
t "no file named -" 0 EMPTY EMPTY 'cd $tmp && $bin encrypt -k $key $sample - >/dev/null && test ! -e $tmp/-'
t "an image to a terminal is refused" 0 '' '' \
  'script -qec "$bin encrypt -k $key $sample -" /dev/null >$tmp/tty.txt; test $? -eq 2 && grep -q "standard output: is a terminal" $tmp/tty.txt'
t "another name takes the source's format" 0 EMPTY EMPTY '$bin encrypt -k $key $sample $tmp/e.data && cmp $tmp/e1.bmp $tmp/e.data'
if [ "$png" = ON ]; then
  t "PNG round trip" 0 EMPTY EMPTY '$bin encrypt -k $key $tmp/pic.png $tmp/pic.enc.png && $bin decrypt -k $key $tmp/pic.enc.png $tmp/pic.dec.png && test "$(python3 $images pixels $tmp/pic.dec.png)" = "$(python3 $images pixels $tmp/pic.png)"'
  t "PNG cipher pixels are the BMP's" 0 EMPTY EMPTY '$bin encrypt -k $key $tmp/pic.bmp $tmp/pic.enc.bmp && test "$(python3 $images pixels $tmp/pic.enc.png)" = "$(python3 $images pixels $tmp/pic.enc.bmp)"'
  t "PNG through a pipe" 0 EMPTY EMPTY '$bin encrypt -k $key - - <$tmp/pic.png | cmp - $tmp/pic.enc.png'
  t "PNG with alpha" 1 EMPTY 'rgba-8.png: has an alpha channel; --alpha drop reads the colour only, --alpha keep ciphers the colour and leaves the alpha in the clear \(the alpha shows the picture.s outline\)$' '$bin encrypt -k $key $src/tests/fixtures/png/rgba-8.png $tmp/x.png'
else
  t "PNG refused without libspng" 1 EMPTY 'pic.png: a PNG file, and this build reads BMP only$' '$bin encrypt -k $key $tmp/pic.png $tmp/x.png'
fi

# A wrong key stops: exit status 1 and nothing written, to a new file as in
# place, unless --no-check.
noise='the decrypted image looks like noise: wrong key, or not encrypted with this key\? Nothing was written \(--no-check writes it all the same\)$'
t "the right key: no complaint" 0 EMPTY EMPTY '$bin decrypt -k $key $tmp/e1.bmp $tmp/d3.bmp'
t "the wrong key stops" 1 EMPTY "^vantorell: $tmp/w1.bmp: $noise" '$bin decrypt -k $other $tmp/e1.bmp $tmp/w1.bmp'
t "... and writes nothing" 0 EMPTY EMPTY 'test ! -e $tmp/w1.bmp'
t "a plain image decrypted" 1 EMPTY "w2.bmp: $noise" '$bin decrypt -k $key $tmp/pic.bmp $tmp/w2.bmp'
t "the refusal names standard output" 1 EMPTY "standard output: $noise" '$bin decrypt -k $other - - <$tmp/e1.bmp'
t "--no-check writes it" 0 EMPTY EMPTY '$bin decrypt -k $other --no-check $tmp/e1.bmp $tmp/w1.bmp && test -s $tmp/w1.bmp'
t "a batch lists it among its failures and goes on" 1 '' "1 of 2 files failed" '$bin decrypt -k $other -q -o $tmp/wb $tmp/e1.bmp $src/tests/fixtures/valid/one-pixel.bmp; s=$?; test ! -e $tmp/wb/e1.bmp -a -e $tmp/wb/one-pixel.bmp && exit $s'
t "too small to tell: written" 0 EMPTY EMPTY '$bin decrypt -k $other $src/tests/fixtures/valid/one-pixel.bmp $tmp/w4.bmp'
[ "$png" = ON ] && t "a PNG with the wrong key" 1 EMPTY "w5.png: $noise" '$bin decrypt -k $other $tmp/pic.enc.png $tmp/w5.png; s=$?; test ! -e $tmp/w5.png && exit $s'

# In place too, a decryption that looks like noise leaves the file and exits 1.
t "in place with the wrong key" 1 EMPTY "ip.bmp: $noise" 'cp $tmp/e1.bmp $tmp/ip.bmp && $bin decrypt -k $other $tmp/ip.bmp $tmp/ip.bmp'
t "... the file is as it was" 0 EMPTY EMPTY 'cmp $tmp/ip.bmp $tmp/e1.bmp'
t "... through another name too" 1 EMPTY "Nothing was written" 'ln -sf ip.bmp $tmp/ip-link.bmp && $bin decrypt -k $other $tmp/ip.bmp $tmp/ip-link.bmp && exit 0; cmp $tmp/ip.bmp $tmp/e1.bmp && exit 1'
t "in place with --no-check writes" 0 EMPTY EMPTY '$bin decrypt -k $other --no-check $tmp/ip.bmp $tmp/ip.bmp && cmp $tmp/ip.bmp $tmp/w1.bmp'
t "in place with the right key" 0 EMPTY EMPTY 'cp $tmp/e1.bmp $tmp/ip2.bmp && $bin decrypt -k $key $tmp/ip2.bmp $tmp/ip2.bmp && cmp $tmp/ip2.bmp $sample'
[ "$png" = ON ] && t "a PNG in place with the wrong key" 1 EMPTY "Nothing was written" 'cp $tmp/pic.enc.png $tmp/ip.png && $bin decrypt -k $other $tmp/ip.png $tmp/ip.png; s=$?; cmp -s $tmp/ip.png $tmp/pic.enc.png && exit $s'

# Memory bounded by the output: --max-pixels refuses from the header; the
# bytes behind the pixels pass through as a stream, from files and from pipes.
t "--max-pixels refuses a larger BMP" 1 EMPTY 'sample.bmp: 320 x 240 pixels; at most 76799 are allowed$' '$bin encrypt -k $key --max-pixels 76799 $sample $tmp/x.bmp'
t "--max-pixels takes an image at the limit" 0 EMPTY EMPTY '$bin encrypt -k $key --max-pixels 76800 $sample $tmp/mp.bmp && cmp $tmp/mp.bmp $tmp/e1.bmp'
t "--max-pixels on standard input" 1 EMPTY 'standard input: 320 x 240 pixels; at most 100 are allowed' '$bin encrypt -k $key --max-pixels 100 - - <$sample >/dev/null'
[ "$png" = ON ] && t "--max-pixels refuses a larger PNG" 1 EMPTY 'pic.png: 96 x 64 pixels; at most 6143 are allowed' '$bin encrypt -k $key --max-pixels 6143 $tmp/pic.png $tmp/x.png'
t "--max-pixels not a number" 2 EMPTY "'1e6' is not a number" '$bin encrypt -k $key --max-pixels 1e6 $sample $tmp/x.bmp'
{ cat "$sample"; head -c 3000000 /dev/zero | tr '\0' 'z'; } >"$tmp/tail.bmp"
t "a long trailer, file to file" 0 EMPTY EMPTY '$bin encrypt -k $key $tmp/tail.bmp $tmp/tail.e.bmp && cmp -n 230454 $tmp/tail.e.bmp $tmp/e1.bmp && cmp <(tail -c 3000000 $tmp/tail.e.bmp) <(tail -c 3000000 $tmp/tail.bmp)'
t "... through a pipe" 0 EMPTY EMPTY 'cat $tmp/tail.bmp | $bin encrypt -k $key - - | cmp - $tmp/tail.e.bmp'
t "... file to standard output" 0 EMPTY EMPTY '$bin encrypt -k $key $tmp/tail.bmp - | cmp - $tmp/tail.e.bmp'
t "... and back in place" 0 EMPTY EMPTY 'cp $tmp/tail.e.bmp $tmp/tail.d.bmp && $bin decrypt -k $key $tmp/tail.d.bmp $tmp/tail.d.bmp && cmp $tmp/tail.d.bmp $tmp/tail.bmp'
t "a truncated stream" 1 EMPTY 'standard input: truncated' 'head -c 1000 $sample | $bin encrypt -k $key - - >/dev/null'

# keygen: folders 0700, file 0600, never replaced without --force, never printed.
export deep=$tmp/conf/deep/key
t "keygen" 0 'wrote a new key' EMPTY '$bin keygen $deep && test "$(stat -c %a $deep)" = 600 -a "$(stat -c %a $tmp/conf/deep)" = 700'
t "key format" 0 EMPTY EMPTY 'grep -qE "^[0-9a-f]{8}:[0-9a-f]{6}\$" $deep'
t "keygen does not print the key" 0 EMPTY EMPTY '$bin keygen --force $deep >$tmp/said && k=$(cat $deep) && test ${#k} -eq 15 && test "$(grep -cF -e ${k%:*} -e ${k#*:} $tmp/said)" = 0'
t "keygen refuses to replace" 1 EMPTY 'already exists' 'cp $deep $tmp/k0; $bin keygen $deep; s=$?; cmp -s $deep $tmp/k0 && exit $s'
t "keygen --force replaces" 0 '' EMPTY 'cp $deep $tmp/k0 && $bin keygen --force $deep && grep -qE "^[0-9a-f]{8}:[0-9a-f]{6}\$" $deep && ! cmp -s $deep $tmp/k0'
t "keygen default location" 0 '' EMPTY 'env -u VANTORELL_KEY_FILE XDG_CONFIG_HOME=$tmp/xdg $bin keygen && test -f $tmp/xdg/vantorell/key'

# chi2 and analyze.
t "chi2: three lines ending in a space" 0 '' EMPTY 'test "$($bin chi2 $sample | grep -cE "^[0-9]+\.[0-9]{2} \$")" -eq 3'
t "chi2 on several files names each" 0 "^$tmp/e1.bmp:\$" EMPTY '$bin chi2 $sample $tmp/e1.bmp && test "$($bin chi2 $sample $tmp/e1.bmp | wc -l)" -eq 8'
t "chi2 failure" 1 EMPTY 'empty.bmp: ' '$bin chi2 $malformed/empty.bmp'
t "chi2 goes on after a failure" 1 "^$tmp/e1.bmp:\$" 'missing.bmp' '$bin chi2 $tmp/missing.bmp $tmp/e1.bmp'
t "analyze table" 0 'correlation horizontal' EMPTY '$bin analyze -k $key $sample'
t "analyze --json is JSON" 0 EMPTY EMPTY '$bin analyze -k $key --json $sample | python3 -c "import json,sys; d=json.load(sys.stdin); assert d[\"width\"]==320 and d[\"height\"]==240 and len(d[\"cipher\"][\"chi_square_pass\"])==3 and set(d[\"npcr\"])=={\"pixel_first\",\"pixel_middle\",\"pixel_last\",\"key_bit\"}"'
t "analyze a name that is not UTF-8" 0 EMPTY EMPTY 'cp $sample $tmp/odd$'"'"'\xff'"'"'.bmp && $bin analyze -k $key --json $tmp/odd$'"'"'\xff'"'"'.bmp | python3 -c "import json,sys; assert json.load(sys.stdin)[\"image\"].endswith(\"odd\ufffd.bmp\")"'
t "analyze without a key" 1 EMPTY 'no key file' '$bin analyze -k $tmp/nokey $sample'
t "analyze --histogram .bmp" 0 '' EMPTY '$bin analyze -k $key --histogram $tmp/hist.bmp $sample >/dev/null && $bin chi2 $tmp/hist.bmp >/dev/null'
t "analyze --histogram .svg names the image" 0 'sample.bmp' EMPTY '$bin analyze -k $key --histogram $tmp/hist.svg $sample >/dev/null && grep -o "<title>[^<]*" $tmp/hist.svg'

finish
