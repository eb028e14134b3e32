#!/usr/bin/env bash
# The quick start: makes a key in a new temporary folder, encrypts the sample
# image, decrypts it, and shows that the round trip is exact.
set -eu
bin=$1
sample=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-demo.XXXXXX")
"$bin" keygen "$dir/key" >/dev/null
"$bin" encrypt --key "$dir/key" "$sample" "$dir/encrypted.bmp"
"$bin" decrypt --key "$dir/key" "$dir/encrypted.bmp" "$dir/decrypted.bmp"
if cmp -s "$sample" "$dir/decrypted.bmp"; then verdict="exact: decrypted.bmp equals the sample byte for byte"; else verdict="NOT exact"; fi
cat <<MSG
Vantorell demo
  sample     $sample
  key        $dir/key (mode $(stat -c %a "$dir/key"); never printed)
  encrypted  $dir/encrypted.bmp
  decrypted  $dir/decrypted.bmp
  round trip $verdict
  chi-square of the encrypted image (red, green, blue):
$("$bin" chi2 "$dir/encrypted.bmp" | sed 's/^/    /')
MSG
[ "$verdict" != "NOT exact" ]
