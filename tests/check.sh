# shellcheck shell=bash
# Shared by the shell tests: `source` it, then call check for each case and
# finish at the end. A failed step of a pipeline fails the pipeline, and a
# setup step that fails ends the test: checks after it would prove nothing.
set -uo pipefail
passed=0
failed=0
check() { # check NAME COMMAND...: the command must succeed
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}
setup() { # setup COMMAND...: a step the checks rely on
  if ! "$@"; then
    echo "SETUP FAILED: $*" >&2
    exit 1
  fi
}
fails() { # fails STATUS PATTERN COMMAND...: exits with STATUS, with a line of stderr matching PATTERN
  local want=$1 pattern=$2 err status
  shift 2
  err=$("$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -qE -- "$pattern" <<<"$err"; then
    echo "  exit $status (wanted $want), stderr: $err" >&2
    return 1
  fi
}
finish() { # prints the counts; fails when a check failed
  echo "$passed passed, $failed failed"
  test "$failed" -eq 0
}
