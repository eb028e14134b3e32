#!/usr/bin/env bash
# .ci/run must fail on a broken build line. A copy of it runs with the README
# it checks, cmake and the package tools replaced by stubs that log each call:
# each build line before the first real artefact is made to fail in turn, and
# the run must then end red at that line, with nothing after it run. The later
# lines need real builds, so they are held to the form that makes this so:
# one command a line, none joined with &&.
# Usage: ci_test.sh SOURCE_DIR
src=$1
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
repo=$tmp/repo
stubs=$tmp/stubs
setup mkdir -p "$repo/.ci" "$stubs"
setup cp "$src/.ci/run" "$repo/.ci/run"
setup cp "$src/README.md" "$repo/README.md"
# cmake logs its arguments and fails when they are the broken line's.
# shellcheck disable=SC2016 # expanded by the stub, not here
setup printf '#!/bin/sh\necho "cmake $*" >>"$CI_LOG"\n[ "cmake $*" != "$BROKEN" ]\n' >"$stubs/cmake"
# Installs do nothing; dpkg says the i386 architecture is there.
setup printf '#!/bin/sh\n' >"$stubs/apt-get"
setup printf '#!/bin/sh\n' >"$stubs/sudo"
setup printf '#!/bin/sh\necho i386\n' >"$stubs/dpkg"
setup chmod +x "$stubs/cmake" "$stubs/apt-get" "$stubs/sudo" "$stubs/dpkg"

# run_ci BROKEN LOG: runs the copy with BROKEN failing; prints its exit status.
run_ci() {
  PATH=$stubs:$PATH BROKEN=$1 CI_LOG=$2 bash "$repo/.ci/run" >"$2.out" 2>&1
  echo $?
}
mapfile -t lines < <(awk '/^ls build-win/ { exit } /^cmake / { print }' "$repo/.ci/run")
check "build lines found" test "${#lines[@]}" -ge 8
# Unbroken, the stubs take the run through every one of those lines.
run_ci "" "$tmp/control.log" >/dev/null
check "an unbroken run reaches every build line" diff <(printf '%s\n' "${lines[@]}") "$tmp/control.log"
for i in "${!lines[@]}"; do
  line=${lines[$i]}
  status=$(run_ci "$line" "$tmp/$i.log")
  check "red on a broken '$line'" test "$status" -ne 0
  check "... and nothing after it run" test "$(tail -n 1 "$tmp/$i.log")" = "$line"
done
check "no line joins commands with &&" \
  test "$(awk "/<<'PY'/ { here = 1 } !here && !/^ *#/ && /&&/ { n++ } /^PY$/ { here = 0 } END { print n + 0 }" \
    "$src/.ci/run")" = 0
finish
