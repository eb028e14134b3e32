#!/usr/bin/env bash
# The command-line host as a user runs it. Usage: cli_test.sh VANTORELL SOURCE_DIR
set -u
bin=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
check() { # check NAME COMMAND...: the command must succeed
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}
sample=$src/examples/sample.bmp

check "version" test "$("$bin" --version)" = "vantorell 1.0.0.1"
check "help" bash -c "'$bin' --help | grep -q 'keygen \[--force\]'"
check "no command is a usage error" bash -c "'$bin' 2>/dev/null; test \$? -eq 2"
check "unknown command" bash -c "'$bin' frobnicate 2>/dev/null; test \$? -eq 2"

# keygen: folders made 0700, file 0600, never replaced without --force, key never printed.
key=$tmp/conf/deep/key
out=$("$bin" keygen "$key" 2>&1)
check "keygen writes" test -f "$key"
check "keygen mode" test "$(stat -c %a "$key")" = 600
check "keygen folder mode" test "$(stat -c %a "$tmp/conf/deep")" = 700
check "key format" grep -qE '^[0-9a-f]{8}:[0-9a-f]{6}$' "$key"
check "keygen does not print the key" bash -c "! grep -qF '$(head -c 15 "$key")' <<<'$out'"
first=$(cat "$key")
check "keygen refuses to replace" bash -c "! '$bin' keygen '$key' 2>/dev/null"
check "key unchanged" test "$(cat "$key")" = "$first"
check "keygen --force replaces" "$bin" keygen --force "$key"
check "key changed" test "$(cat "$key")" != "$first"
check "keygen default location" env -u VANTORELL_KEY_FILE XDG_CONFIG_HOME="$tmp/xdg" "$bin" keygen
check "default location used" test -f "$tmp/xdg/vantorell/key"

# encrypt and decrypt through the library.
check "encrypt" "$bin" encrypt --key "$key" "$sample" "$tmp/enc.bmp"
check "cipher differs" bash -c "! cmp -s '$sample' '$tmp/enc.bmp'"
check "decrypt" "$bin" --key "$key" decrypt "$tmp/enc.bmp" "$tmp/dec.bmp"
check "round trip exact" cmp -s "$sample" "$tmp/dec.bmp"
check "key via environment" env VANTORELL_KEY_FILE="$key" "$bin" decrypt "$tmp/enc.bmp" "$tmp/dec2.bmp"
check "same bytes" cmp -s "$sample" "$tmp/dec2.bmp"

# Failures: one line on stderr naming the file, non-zero exit, no key in it.
err=$("$bin" encrypt --key "$key" "$tmp/missing.bmp" "$tmp/x.bmp" 2>&1 >/dev/null)
status=$?
check "missing source fails" test $status -eq 1
check "message names the file" grep -q "missing.bmp: cannot open or read the source" <<<"$err"
check "one line" test "$(wc -l <<<"$err")" -eq 1
check "nothing written" test ! -e "$tmp/x.bmp"
err=$("$bin" encrypt --key "$tmp/nokey" "$sample" "$tmp/x.bmp" 2>&1)
check "missing key names the key file" grep -q "key file $tmp/nokey: no usable key" <<<"$err"
err=$("$bin" encrypt --key "$key" "$src/tests/fixtures/malformed/bits-8.bmp" "$tmp/x.bmp" 2>&1)
check "format error" grep -q "bits-8.bmp: not a supported 24-bit uncompressed BMP" <<<"$err"
err=$("$bin" encrypt --key "$key" "$sample" "$(printf '%s/bad\xff.bmp' "$tmp")" 2>&1)
check "invalid UTF-8 refused" grep -q "path is not valid UTF-8" <<<"$err"

# chi2: three lines ending in a space; nothing on stdout for a bad file.
check "chi2 three lines" test "$("$bin" chi2 "$sample" | grep -c ' $')" -eq 3
check "chi2 failure prints nothing" test -z "$("$bin" chi2 "$src/tests/fixtures/malformed/empty.bmp" 2>/dev/null)"
check "chi2 failure exits non-zero" bash -c "! '$bin' chi2 '$tmp/missing.bmp' 2>/dev/null"

# analyze: JSON with every field, table, histogram picture.
json=$("$bin" analyze --key "$key" --json "$sample")
for field in '"image": ' '"width": 320' '"height": 240' '"chi_square_pass": [' '"entropy": ' \
  '"horizontal": ' '"vertical": ' '"diagonal": ' '"pixel_first": ' '"pixel_middle": ' \
  '"pixel_last": ' '"key_bit": '; do
  check "analyze json $field" grep -qF "$field" <<<"$json"
done
check "analyze table" bash -c "'$bin' analyze --key '$key' '$sample' | grep -q 'correlation horizontal'"
check "histogram" "$bin" analyze --key "$key" --histogram "$tmp/hist.bmp" "$sample"
check "histogram is a BMP" bash -c "'$bin' chi2 '$tmp/hist.bmp' >/dev/null"

# Batches: names, folders with -r, collisions, failures summarised.
mkdir -p "$tmp/in/a/b" "$tmp/in2"
cp "$sample" "$tmp/in/one.bmp"
cp "$sample" "$tmp/in/a/b/Two.BMP"
cp "$sample" "$tmp/in/a/skip.txt"
cp "$sample" "$tmp/in2/one.bmp"
check "batch encrypt" "$bin" encrypt --key "$key" --jobs 3 -o "$tmp/out" "$tmp/in/one.bmp" "$tmp/enc.bmp"
check "batch names" cmp -s "$tmp/out/one.bmp" "$tmp/enc.bmp"
check "batch second file" test -f "$tmp/out/enc.bmp"
check "batch -r" "$bin" encrypt --key "$key" -r -o "$tmp/tree" "$tmp/in"
check "tree kept" test -f "$tmp/tree/in/a/b/Two.BMP" -a -f "$tmp/tree/in/one.bmp" -a ! -e "$tmp/tree/in/a/skip.txt"
check "tree decrypts" "$bin" decrypt --key "$key" -o "$tmp/back" "$tmp/tree/in/a/b/Two.BMP"
check "tree round trip" cmp -s "$tmp/back/Two.BMP" "$sample"
err=$("$bin" encrypt --key "$key" -o "$tmp/coll" "$tmp/in/one.bmp" "$tmp/in2/one.bmp" "$tmp/missing.bmp" 2>&1)
status=$?
check "batch failure exits non-zero" test $status -eq 1
check "collision reported" grep -q "in2/one.bmp: would overwrite" <<<"$err"
check "missing reported" grep -q "missing.bmp: cannot open or read the source" <<<"$err"
check "summary" grep -q "2 of 3 files failed" <<<"$err"
check "first of a collision written" cmp -s "$tmp/coll/one.bmp" "$tmp/out/one.bmp"
check "no partial outputs" test "$(ls -A "$tmp/coll")" = "one.bmp"
check "folder without -r" bash -c "! '$bin' encrypt --key '$key' -o '$tmp/o3' '$tmp/in' 2>/dev/null"

echo "$passed passed, $failed failed"
test "$failed" -eq 0
