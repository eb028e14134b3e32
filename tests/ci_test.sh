#!/usr/bin/env bash
# .ci/run must fail on a broken build line. A copy of it runs in a scratch
# tree with the files it reads, and stubs in place of cmake, the emulators
# and the package tools: cmake logs each call and leaves stand-in programs
# where the real build would put them. Unbroken, the run must pass through
# every cmake line; with any one of them made to fail, it must end red at
# that line, with nothing after it run. Every line is held to the form that
# makes this so, too: one command a line, none joined with &&.
# Usage: ci_test.sh SOURCE_DIR
src=$1
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
repo=$tmp/repo
stubs=$tmp/stubs
setup mkdir -p "$repo/.ci" "$repo/docs" "$repo/tests/windows" "$repo/tests/fixtures" "$repo/examples" "$repo/fuzz" \
  "$stubs"
for file in .ci/run README.md docs/building.md tests/windows/random_bmp.py examples/sample.bmp fuzz/run.sh; do
  setup cp "$src/$file" "$repo/$file"
done
# The installed package's command is the stand-in program too.
setup sed -i 's|/usr/bin/vantorell|vantorell|g' "$repo/.ci/run"
setup cp -r "$src/tests/fixtures/valid" "$repo/tests/fixtures/"

stub() { # stub NAME: writes the stub NAME from standard input
  cat >"$stubs/$1" && chmod +x "$stubs/$1"
}
# Stands in for every program a build makes: keygen writes a key, encrypt and
# decrypt copy SOURCE to DESTINATION, a fuzzer reports its count.
setup stub program <<'SH'
#!/bin/sh
source= last=
for arg; do source=$last last=$arg; done
case " $* " in
*" --version "*) echo "vantorell 1" ;;
*" keygen "*) echo 9e3779b9:0a1b2c >"$last" ;;
*" encrypt "* | *" decrypt "*) cp "$source" "$last" ;;
*-max_total_time=*) echo "stat::number_of_executed_units: 1" ;;
esac
SH
# cmake logs its arguments, fails when they are the broken line's, and
# otherwise leaves the programs where the build would.
setup stub cmake <<'SH'
#!/bin/sh
echo "cmake $*" >>"$CI_LOG"
[ "cmake $*" != "$BROKEN" ] || exit 1
case "$*" in
"--workflow --preset test" | "--build build") dir=build ;;
"--workflow --preset arm") dir=build-arm ;;
"--build build-win") dir=build-win ;;
"--build build-win32") dir=build-win32 ;;
"--build --preset bench") dir=build-bench ;;
"--build --preset fuzz") dir=build-fuzz ;;
*) exit 0 ;;
esac
mkdir -p "$dir/bin"
for name in vantorell Vantorell.dll vantorell_micro fuzz_bmp_read fuzz_png_decode fuzz_jpeg_decode fuzz_round_trip \
  fuzz_utf16; do
  cp "$STUBS/program" "$dir/bin/$name"
done
SH
setup stub qemu-arm <<'SH'
#!/bin/sh
shift 2 # -L SYSROOT
exec "$@"
SH
setup stub valgrind <<'SH'
#!/bin/sh
while [ "${1#--}" != "$1" ]; do shift; done
exec "$@"
SH
setup cp "$stubs/program" "$stubs/vantorell"
# Installs and packages do nothing; dpkg says the i386 architecture is there.
setup stub apt-get <<<'#!/bin/sh'
setup stub sudo <<<'#!/bin/sh'
setup stub cpack <<<'#!/bin/sh'
setup stub dpkg-query <<<'#!/bin/sh
echo 1'
setup stub dpkg <<'SH'
#!/bin/sh
echo i386
SH

# run_ci BROKEN LOG: runs the copy with BROKEN failing; prints its exit status.
run_ci() {
  (cd "$repo" && rm -rf build*)
  PATH=$stubs:$PATH STUBS=$stubs BROKEN=$1 CI_LOG=$2 bash "$repo/.ci/run" >"$2.out" 2>&1
  echo $?
}
mapfile -t lines < <(grep '^cmake ' "$repo/.ci/run")
check "build lines found" test "${#lines[@]}" -ge 15
status=$(run_ci "" "$tmp/control.log")
check "unbroken, the run passes" test "$status" -eq 0
[ "$status" -eq 0 ] || tail -n 20 "$tmp/control.log.out" >&2
check "... through every build line" diff <(printf '%s\n' "${lines[@]}") "$tmp/control.log"
for i in "${!lines[@]}"; do
  line=${lines[$i]}
  status=$(run_ci "$line" "$tmp/$i.log")
  check "red on a broken '$line'" test "$status" -ne 0
  check "... and nothing after it run" test "$(tail -n 1 "$tmp/$i.log")" = "$line"
done
# A build command that docs/building.md gives and the run does not run.
setup cp "$repo/docs/building.md" "$tmp/building.md"
# shellcheck disable=SC2016 # the backquotes are Markdown's
printf '\n```sh\ncmake --build build-elsewhere\n```\n' >>"$repo/docs/building.md"
status=$(run_ci "" "$tmp/unrun.log")
check "red on a documented build command it does not run" test "$status" -ne 0
check "... naming it" grep -q "not run by .ci/run: cmake --build build-elsewhere" "$tmp/unrun.log.out"
setup cp "$tmp/building.md" "$repo/docs/building.md"
check "no line joins commands with &&" \
  test "$(awk "/<<'PY'/ { here = 1 } !here && !/^ *#/ && /&&/ { n++ } /^PY$/ { here = 0 } END { print n + 0 }" \
    "$src/.ci/run")" = 0
finish
