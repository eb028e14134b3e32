# Shared by the shell tests: `source` it, then call check for each case and
# finish at the end.
passed=0
failed=0
check() { # check NAME COMMAND...: the command must succeed
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name" >&2; fi
}
finish() { # prints the counts; fails when a check failed
  echo "$passed passed, $failed failed"
  test "$failed" -eq 0
}
