#!/usr/bin/env bash
# keygen writes its key through the library's private replacement: a name of
# the longest length a folder allows, a symbolic link in the key's place, and
# nothing left beside the key. Usage: keygen_test.sh VANTORELL
bin=$1
# shellcheck source=tests/check.sh
source "$(dirname "$0")/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
only() { # only FOLDER NAME: the folder holds just NAME
  test "$(ls -A "$1")" = "$2"
}

name=$(printf 'k%.0s' $(seq 255))
key=$tmp/long/$name
check "keygen on a 255-byte name" "$bin" keygen "$key"
first=$(cat "$key") || exit 1
check "keygen --force on a 255-byte name" "$bin" keygen --force "$key"
check "the key was replaced" test "$(cat "$key")" != "$first"
check "mode 0600" test "$(stat -c %a "$key")" = 600
check "nothing beside the key" only "$tmp/long" "$name"
second=$(cat "$key") || exit 1
check "refused without --force" fails 1 "$name: a key already exists \(use --force" "$bin" keygen "$key"
check "... and the key kept" test "$(cat "$key")" = "$second"

# A link in the key's place is replaced itself; its target is never written.
setup mkdir "$tmp/links"
echo target >"$tmp/links/target" || exit 1
setup ln -s target "$tmp/links/key"
check "a link is not followed without --force" fails 1 "links/key: is a symbolic link: a key is never written through one" \
  "$bin" keygen "$tmp/links/key"
check "keygen --force over a link" "$bin" keygen --force "$tmp/links/key"
check "the link became the key" test -f "$tmp/links/key" -a ! -L "$tmp/links/key"
check "its target is untouched" test "$(cat "$tmp/links/target")" = target
setup ln -s nowhere "$tmp/links/dangling"
check "a dangling link is not followed" fails 1 "links/dangling: is a symbolic link: a key is never written through one" \
  "$bin" keygen "$tmp/links/dangling"
check "nothing made at its target" test ! -e "$tmp/links/nowhere"

setup mkdir "$tmp/folder"
check "a folder is refused" fails 1 "folder: is a folder: name the key file inside it" \
  "$bin" keygen --force "$tmp/folder"

finish
