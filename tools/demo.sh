#!/usr/bin/env bash
# The quick start: makes a key in a new temporary folder, encrypts the sample
# image, decrypts it, and shows that the round trip is exact. The summary
# comes last. The folder, and the key in it, are removed however the demo ends.
set -euo pipefail
bin=$1
sample=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/vantorell-demo.XXXXXX")
trap 'rm -rf "$dir"' EXIT
echo "Vantorell demo, in $dir (removed at the end)"
echo "- keygen:  $("$bin" keygen "$dir/key")"
"$bin" encrypt --key "$dir/key" "$sample" "$dir/encrypted.bmp"
echo "- encrypt: $sample -> $dir/encrypted.bmp"
"$bin" decrypt --key "$dir/key" "$dir/encrypted.bmp" "$dir/decrypted.bmp"
echo "- decrypt: $dir/encrypted.bmp -> $dir/decrypted.bmp"
if cmp -s "$sample" "$dir/decrypted.bmp"; then verdict="exact: decrypted.bmp equals the sample byte for byte"; else verdict="NOT exact"; fi
triple() { "$bin" chi2 "$1" | tr -s ' \n' ' ' | sed 's/ $//'; }
# The 5% cut-off as analyze reports it ("below N (5%)"), so it is written once.
cutoff=$("$bin" analyze --key "$dir/key" "$sample" | sed -n 's/^ *below \([0-9.]*\) (5%).*/\1/p')
cat <<MSG

Summary
  key         $dir/key (mode $(stat -c %a "$dir/key"); never printed)
  round trip  $verdict
  chi-square (red, green, blue), how far each channel's histogram is from flat:
    sample     $(triple "$sample")
    encrypted  $(triple "$dir/encrypted.bmp")
  A flat histogram, as a good cipher gives, scores about 255 (its degrees of
  freedom); under ${cutoff:-the cut-off analyze prints} it passes at the 5%
  level. A picture scores far more.
  The pixel shuffle alone keeps the histogram; the chained XOR flattens it.
MSG
[ "$verdict" != "NOT exact" ]
