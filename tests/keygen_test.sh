#!/usr/bin/env bash
# keygen writes its key through the library's private replacement: a name of
# the longest length a folder allows, a symbolic link in the key's place, and
# nothing left beside the key. Usage: keygen_test.sh VANTORELL
set -u
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"
only() { # only FOLDER NAME: the folder holds just NAME
  test "$(ls -A "$1")" = "$2"
}

name=$(printf 'k%.0s' $(seq 255))
key=$tmp/long/$name
check "keygen on a 255-byte name" "$bin" keygen "$key"
first=$(cat "$key")
check "keygen --force on a 255-byte name" "$bin" keygen --force "$key"
check "the key was replaced" test "$(cat "$key")" != "$first"
check "mode 0600" test "$(stat -c %a "$key")" = 600
check "nothing beside the key" only "$tmp/long" "$name"
check "refused without --force" bash -c "! '$bin' keygen '$key' 2>/dev/null"

# A link in the key's place is replaced itself; its target is never written.
mkdir "$tmp/links"
echo target >"$tmp/links/target"
ln -s target "$tmp/links/key"
check "a link is not followed without --force" bash -c "! '$bin' keygen '$tmp/links/key' 2>/dev/null"
check "keygen --force over a link" "$bin" keygen --force "$tmp/links/key"
check "the link became the key" test -f "$tmp/links/key" -a ! -L "$tmp/links/key"
check "its target is untouched" test "$(cat "$tmp/links/target")" = target
ln -s nowhere "$tmp/links/dangling"
check "a dangling link is not followed" bash -c "! '$bin' keygen '$tmp/links/dangling' 2>/dev/null"
check "nothing made at its target" test ! -e "$tmp/links/nowhere"

mkdir "$tmp/folder"
check "a folder is refused" bash -c "! '$bin' keygen --force '$tmp/folder' 2>/dev/null"

finish
