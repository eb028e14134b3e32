#!/usr/bin/env bash
# The destinations test from a clone and a build inside a folder of mode 0700,
# as `mktemp -d` makes one: its cases that run as another user must not need
# to enter the clone's folders. Only the files that test reads are copied.
# Exits 77 (skipped) unless root, which those cases need.
# Usage: private_clone_test.sh VANTORELL SOURCE_DIR
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "SKIPPED: the cases as another user need root and setpriv"
  exit 77
fi
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
clone=$private/clone
mkdir -p "$clone/tests" "$clone/examples" "$clone/build/bin"
cp "$2/tests/check.sh" "$2/tests/destination_test.sh" "$clone/tests/"
cp "$2/examples/sample.bmp" "$clone/examples/"
cp "$1" "$clone/build/bin/"
# The cases as another user run, rather than skip, and pass.
out=$(bash "$clone/tests/destination_test.sh" "$clone/build/bin/$(basename "$1")" "$clone" 2>&1) || {
  echo "$out"
  echo "FAILED: the destinations test from a clone in a private folder"
  exit 1
}
echo "$out"
if grep -q SKIPPED <<<"$out"; then
  echo "FAILED: the cases as another user were skipped"
  exit 1
fi
