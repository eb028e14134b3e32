#!/usr/bin/env bash
# Video through ffmpeg: 120 frames of testsrc2 at 1280x720 go to rawvideo,
# through encrypt --frames, into FFV1 in Matroska; decoded and decrypted, every
# frame's MD5 must be the source's, and no cipher frame may be its source.
# Usage: video_test.sh VANTORELL
set -euo pipefail
vantorell=$1
for tool in ffmpeg ffprobe; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: no $tool (Debian: apt-get install ffmpeg)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '1f2e3d4c:a05b17\n' >key
chmod 600 key

ff() { ffmpeg -hide_banner -loglevel error -nostdin "$@"; }
source=(-f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 120)
raw=(-f rawvideo -pix_fmt rgb24)
incoming=(-f rawvideo -pix_fmt rgb24 -video_size 1280x720 -framerate 30 -i -)
# The MD5 of each frame, one a line, without framemd5's timestamps.
hashes() { grep -v '^#' "$1" | awk -F', *' '{print $NF}'; }

ff "${source[@]}" "${raw[@]}" -f framemd5 source.md5
ff "${source[@]}" "${raw[@]}" - |
  "$vantorell" -k key encrypt --frames 1280x720 - - |
  ff "${incoming[@]}" -c:v ffv1 cipher.mkv
codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 cipher.mkv)
[ "$codec" = ffv1 ] || { echo "FAILED: cipher.mkv holds $codec, not ffv1"; exit 1; }
ff -i cipher.mkv "${raw[@]}" -f framemd5 cipher.md5
ff -i cipher.mkv "${raw[@]}" - |
  "$vantorell" -k key decrypt --frames 1280x720 - - |
  ff "${incoming[@]}" "${raw[@]}" -f framemd5 decrypted.md5

hashes source.md5 >source.txt
hashes cipher.md5 >cipher.txt
hashes decrypted.md5 >decrypted.txt
frames=$(wc -l <source.txt)
[ "$frames" -eq 120 ] || { echo "FAILED: the source has $frames frames, not 120"; exit 1; }
if ! cmp -s source.txt decrypted.txt; then
  echo "FAILED: the decrypted frames are not the source's"
  diff source.txt decrypted.txt | head
  exit 1
fi
same=$(paste -d' ' source.txt cipher.txt | awk '$1 == $2' | wc -l)
[ "$(wc -l <cipher.txt)" -eq 120 ] || { echo "FAILED: cipher.mkv has $(wc -l <cipher.txt) frames"; exit 1; }
[ "$same" -eq 0 ] || { echo "FAILED: $same cipher frames are their source frames"; exit 1; }
echo "PASSED: 120 frames through FFV1 and back"
