#!/usr/bin/env bash
# The table's commands are single-quoted on purpose: bash -c expands them.
# shellcheck disable=SC2016
# Where an output goes and whose it is: descriptor paths, devices, fifos,
# sockets and links as destinations and sources, the owner and mode of a
# replaced file, the fs.protected_symlinks rule, and a folder that the atomic
# replace cannot write. The ownership cases need root (to hand files to
# another user) and say so when they skip.
# Usage: destination_test.sh VANTORELL SOURCE_DIR
set -u
export bin src
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
src=$(cd "$2" && pwd)
export tmp
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"

# t NAME STATUS STDERR COMMAND: runs COMMAND in bash; its exit status must be
# STATUS and its stderr must have a line matching STDERR ('' takes anything,
# EMPTY wants none).
t() {
  local name=$1 want=$2 err=$3 command=$4 status ok=1
  bash -c "$command" >"$tmp/stdout" 2>"$tmp/stderr" </dev/null
  status=$?
  [ "$status" -eq "$want" ] || ok=0
  if [ "$err" = EMPTY ]; then
    [ -s "$tmp/stderr" ] && ok=0
  elif [ -n "$err" ]; then
    grep -qE -- "$err" "$tmp/stderr" || ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  command: %s\n  status %s (wanted %s)\n  stderr: %s\n' "$name" \
      "$command" "$status" "$want" "$(head -c 400 "$tmp/stderr")" >&2
  fi
}

# Another user runs the command on the sample below, and may not enter the
# clone's or the build's folders: the sample, the command and the libraries
# of ours it loads are copied into the test's own folder.
setup cp "$src/examples/sample.bmp" "$tmp/sample.bmp"
export sample=$tmp/sample.bmp py=/usr/bin/python3
export VANTORELL_KEY_FILE=$tmp/key
printf '9e3779b9:0a1b2c\n' >"$tmp/key" && chmod 600 "$tmp/key"
"$bin" encrypt "$sample" "$tmp/e.bmp"
export e=$tmp/e.bmp

# Destinations and sources by kind: a descriptor path is written through the
# descriptor at its offset, devices and fifos as streams, links only to files
# that exist.
t "/dev/stdout into a pipe" 0 EMPTY '$bin encrypt $sample /dev/stdout | cmp - $e'
t "/proc/self/fd/1 into a pipe" 0 EMPTY '$bin encrypt $sample /proc/self/fd/1 | cmp - $e'
t "/dev/fd/1 into a file" 0 EMPTY '$bin encrypt $sample /dev/fd/1 >$tmp/fd1.bmp && cmp $tmp/fd1.bmp $e'
t "/dev/stderr" 0 '' '$bin encrypt $sample /dev/stderr 2>$tmp/err.bmp && cmp $tmp/err.bmp $e'
t "appended where the descriptor is" 0 EMPTY 'echo log >$tmp/app.log && $bin encrypt $sample /dev/stdout >>$tmp/app.log && test "$(head -n 1 $tmp/app.log)" = log && tail -c +5 $tmp/app.log | cmp - $e'
t "at the descriptor's offset" 0 EMPTY '{ echo H; $bin encrypt $sample /dev/stdout; echo T; } >$tmp/ht && (echo H; cat $e; echo T) | cmp - $tmp/ht'
t "a memfd" 0 EMPTY '$py -c "
import os, subprocess, sys
fd = os.memfd_create(\"x\")
subprocess.run([sys.argv[1], \"encrypt\", sys.argv[2], \"/proc/self/fd/%d\" % fd], pass_fds=[fd], check=True)
os.lseek(fd, 0, 0)
sys.exit(os.read(fd, 1 << 20) != open(sys.argv[3], \"rb\").read())
" $bin $sample $e && test ! -e "/memfd:x (deleted)"'
t "a socket as /proc/self/fd/N" 0 EMPTY '$py -c "
import socket, subprocess, sys
a, b = socket.socketpair()
run = subprocess.Popen([sys.argv[1], \"encrypt\", sys.argv[2], \"/proc/self/fd/%d\" % b.fileno()], pass_fds=[b.fileno()])
b.close()
got = b\"\".join(iter(lambda: a.recv(65536), b\"\"))
sys.exit(run.wait() != 0 or got != open(sys.argv[3], \"rb\").read())
" $bin $sample $e'
t "a deleted file through its descriptor" 0 EMPTY 'cd $tmp && exec 3<>$tmp/d.bmp && rm $tmp/d.bmp && $bin encrypt $sample /proc/self/fd/3 && cmp /proc/self/fd/3 $e && ! ls $tmp | grep -q deleted'
t "/dev/null discards" 0 EMPTY '$bin encrypt $sample /dev/null && test -c /dev/null'
t "a fifo destination" 0 EMPTY 'mkfifo $tmp/out.fifo && { cat $tmp/out.fifo >$tmp/fifo.bmp & } && $bin encrypt $sample $tmp/out.fifo && wait && cmp $tmp/fifo.bmp $e'
t "a fifo source" 0 EMPTY 'mkfifo $tmp/in.fifo && { cat $sample >$tmp/in.fifo & } && $bin encrypt $tmp/in.fifo $tmp/from-fifo.bmp && cmp $tmp/from-fifo.bmp $e'
t "chi2 reads a fifo" 0 EMPTY 'mkfifo $tmp/chi.fifo && { cat $sample >$tmp/chi.fifo & } && test "$($bin chi2 $tmp/chi.fifo)" = "$($bin chi2 $sample)"'
t "a socket path is refused" 1 'is a socket' '$py -c "
import socket, subprocess, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[3])
sys.exit(subprocess.run([sys.argv[1], \"encrypt\", sys.argv[2], sys.argv[3]]).returncode)
" $bin $sample $tmp/sock'
t "a terminal is refused" 0 '' 'script -qec "$bin encrypt $sample /dev/stdout" /dev/null >$tmp/tty.txt; test $? -eq 2 && grep -q "/dev/stdout: is a terminal" $tmp/tty.txt'
t "a dangling link makes no file" 1 'is a symbolic link to nothing' 'ln -s $tmp/made.bmp $tmp/dangling.bmp && $bin encrypt $sample $tmp/dangling.bmp'
t "... at its target" 0 EMPTY 'test ! -e $tmp/made.bmp -a -L $tmp/dangling.bmp'
t "a link to a file replaces the file" 0 EMPTY 'cp $sample $tmp/target.bmp && ln -s target.bmp $tmp/link.bmp && $bin encrypt $sample $tmp/link.bmp && test -L $tmp/link.bmp && cmp $tmp/target.bmp $e'
t "a new file leaves no temporary" 0 EMPTY '$bin encrypt $sample $tmp/new.bmp && test -z "$(ls -A $tmp | grep vantorell-)"'

# Whose file it is: the owner, group and mode stay; a setuid bit never
# passes to another owner; links in shared folders follow the kernel's rule.
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "SKIPPED: the ownership cases need root and setpriv"
else
  chmod 755 "$tmp"
  setup mkdir -m 755 "$tmp/command"
  setup cp "$bin" "$tmp/command/"
  # Libraries from outside the system's folders are this build's.
  ldd "$bin" | awk '$3 ~ /^\// && $3 !~ /^\/(usr\/)?lib/ { print $3 }' | xargs -r cp -t "$tmp/command"
  setup chmod -R a+rX "$tmp/command" "$sample"
  export as_nobody="env LD_LIBRARY_PATH=$tmp/command setpriv --reuid 65534 --regid 65534 --clear-groups"
  nobody_bin=$tmp/command/$(basename "$bin")
  export nobody_bin
  mkdir -m 777 "$tmp/open" && mkdir -m 1777 "$tmp/sticky" && mkdir -m 755 "$tmp/closed"
  cp "$tmp/key" "$tmp/nobody-key" && chown 65534:65534 "$tmp/nobody-key"
  # in_place MODE OWNER: a file of that mode and owner, encrypted in place by root.
  in_place() { cp "$sample" "$tmp/own.bmp" && chown "$2" "$tmp/own.bmp" && chmod "$1" "$tmp/own.bmp" && "$bin" encrypt "$tmp/own.bmp" "$tmp/own.bmp" && cmp "$tmp/own.bmp" "$e" && stat -c '%u:%g %a' "$tmp/own.bmp"; }
  export -f in_place
  for c in "640 65534:65534" "4755 65534:65534" "2750 65534:0" "600 0:65534"; do
    t "in place keeps $c" 0 EMPTY 'test "$(in_place '"$c"')" = "$(echo '"$c"' | awk "{print \$2\" \"\$1}")"'
  done
  t "another user replacing root's setuid file drops the bit" 0 EMPTY 'cp $sample $tmp/open/suid.bmp && chmod 4777 $tmp/open/suid.bmp && VANTORELL_KEY_FILE=$tmp/nobody-key $as_nobody $nobody_bin encrypt $sample $tmp/open/suid.bmp && test "$(stat -c "%u %a" $tmp/open/suid.bmp)" = "65534 777"'
  t "a planted link in a sticky folder is not followed" 1 'fs.protected_symlinks' 'echo victim >$tmp/victim && $as_nobody ln -s $tmp/victim $tmp/sticky/out.bmp && $bin encrypt $sample $tmp/sticky/out.bmp'
  t "... and the victim is untouched" 0 EMPTY 'test "$(cat $tmp/victim)" = victim'
  t "the folder owner's own link is followed" 0 EMPTY 'cp $sample $tmp/mine.bmp && ln -s $tmp/mine.bmp $tmp/sticky/mine.bmp && $bin encrypt $sample $tmp/sticky/mine.bmp && cmp $tmp/mine.bmp $e'
  t "a folder the replace cannot write says so" 1 'needs a new file in its folder .*closed/, which cannot be written: Permission denied' 'cp $sample $tmp/closed/shared.bmp && chmod 666 $tmp/closed/shared.bmp && VANTORELL_KEY_FILE=$tmp/nobody-key $as_nobody $nobody_bin encrypt $sample $tmp/closed/shared.bmp'
fi

finish
