#!/usr/bin/env bash
# The demo works in a temporary folder of its own under TMPDIR, and leaves
# nothing behind, the key least of all: TMPDIR is an empty folder, and after
# the demo, passed or failed, it must be empty again.
# Usage: demo_test.sh VANTORELL SOURCE_DIR
bin=$1
src=$2
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
empty() { test -z "$(ls -A "$1")"; }

# demo CASE SAMPLE: runs the demo with TMPDIR=$tmp/CASE; prints its status.
demo() {
  setup mkdir "$tmp/$1"
  TMPDIR=$tmp/$1 bash "$src/tools/demo.sh" "$bin" "$2" >"$tmp/$1.out" 2>&1
  echo $?
}
check "the demo passes" test "$(demo passed "$src/examples/sample.bmp")" -eq 0
check "... in a folder under TMPDIR" grep -q "in $tmp/passed/vantorell-demo\." "$tmp/passed.out"
check "... and leaves TMPDIR empty" empty "$tmp/passed"
# The key exists before encrypt fails on the missing sample.
check "a failing demo fails" test "$(demo failed "$tmp/no-such.bmp")" -ne 0
check "... and leaves TMPDIR empty too" empty "$tmp/failed"
finish
