#!/usr/bin/env bash
# Adds Vantorell to a tiny parent project with add_subdirectory (tests/embed):
# it must configure with nothing of ours leaking into it, build, and run a
# host linked to Vantorell::vantorell. With -march=native and the sanitizers
# asked for, they must reach our objects and none of the parent's.
# Usage: embed_test.sh SOURCE_DIR
src=$1
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
logged() { # logged LOG COMMAND...: runs COMMAND into LOG, shown when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
}

check "the parent configures" logged "$tmp/plain.log" cmake -S "$src/tests/embed" -B "$tmp/plain" \
  -DVANTORELL_SOURCE_DIR="$src"
check "no package install" test "$(grep -c 'Debian package' "$tmp/plain.log")" = 0
check "no test" test ! -e "$tmp/plain/vantorell/tests"
check "no package configuration of ours" test ! -e "$tmp/plain/CPackConfig.cmake"
check "the parent builds" logged "$tmp/build.log" cmake --build "$tmp/plain" -j 4
setup mkdir "$tmp/run"
setup printf '9e3779b9:0a1b2c\n' >"$tmp/key"
setup chmod 600 "$tmp/key"
check "its host runs" "$tmp/plain/host" "$tmp/key" "$tmp/run"

check "the parent configures with our flags" logged "$tmp/flags.log" cmake -S "$src/tests/embed" \
  -B "$tmp/flags" -DVANTORELL_SOURCE_DIR="$src" -DVANTORELL_NATIVE=ON -DVANTORELL_SANITIZE=address \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
commands=$tmp/flags/compile_commands.json
# compile_commands.json has one entry an object, with its command on one line.
check "the flags reach our objects" grep -q -- '-march=native .*-fsanitize=address.*exports\.cpp' "$commands"
check "... and not the parent's" test "$(grep -E -- '-march=native|-fsanitize' "$commands" | grep -c 'host\.c')" = 0
check "the parent's host is compiled" grep -q 'host\.c' "$commands"
check "... and linked without them" test "$(grep -c -- '-fsanitize' "$tmp/flags/CMakeFiles/host.dir/link.txt")" = 0
finish
