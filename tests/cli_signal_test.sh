#!/usr/bin/env bash
# Kills the CLI while it writes a large image over an old destination: the old
# destination must stay as it was, with nothing beside it, and a caught signal
# must end the run with 128 + its number.
# Usage: cli_signal_test.sh VANTORELL SOURCE_DIR WORK_DIR
bin=$1
src=$2
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"
work=$(mktemp -d "$(realpath "$3")/cli-signal.XXXXXX") || exit 1 # on disk, where writing takes a while
trap 'rm -rf "$work"' EXIT

setup "$bin" keygen "$work/key" >/dev/null
# 100 megapixels (300 MB), sparse on disk: quick to make and to read, slow to write.
setup python3 "$src/tests/cli_images.py" blank "$work/big.bmp" 10000 10000
setup mkdir "$work/out"
setup cp "$src/examples/sample.bmp" "$work/old.bmp"

# kill_during_write SIGNAL: runs one encryption and sends SIGNAL once the
# output file is open. Prints the process's own exit status (a negative number
# when the signal killed it outright), or "missed" when the run ended before
# the signal could be sent.
kill_during_write() {
  setup cp "$work/old.bmp" "$work/out/dest.bmp"
  python3 - "$1" "$work" "$bin" <<'PY'
import os, signal, subprocess, sys, time
name, work, vantorell = sys.argv[1:]
run = subprocess.Popen([vantorell, "encrypt", "-k", work + "/key", work + "/big.bmp",
                        work + "/out/dest.bmp"])
deadline = time.monotonic() + 30
while run.poll() is None and time.monotonic() < deadline:
    try:
        fds = os.listdir(f"/proc/{run.pid}/fd")
        links = [os.readlink(f"/proc/{run.pid}/fd/{fd}") for fd in fds]
    except OSError:
        links = []
    if any(link.startswith(work + "/out/") for link in links):
        run.send_signal(getattr(signal, "SIG" + name))
        print(run.wait())
        sys.exit()
    time.sleep(0.005)
run.wait()
print("missed")
PY
}

for signal in TERM INT HUP KILL; do
  number=$(kill -l "$signal")
  status=missed
  for _ in 1 2 3; do # a run that outpaced the poll proves nothing: try again
    status=$(kill_during_write "$signal")
    [ "$status" != missed ] && break
  done
  check "SIG$signal caught during the write" test "$status" != missed
  want=$((128 + number))
  [ "$signal" = KILL ] && want=-9 # cannot be caught
  check "SIG$signal exit status $want" test "$status" = "$want"
  check "SIG$signal leaves the old destination" cmp -s "$work/old.bmp" "$work/out/dest.bmp"
  check "SIG$signal leaves nothing beside it" test "$(ls -A "$work/out")" = dest.bmp
done

finish
