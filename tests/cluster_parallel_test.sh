#!/usr/bin/env bash
# The GNU parallel recipe of docs/batches.md, run as written over ssh: sshd on
# a local port (127.0.0.1 only) with its own host key, a throwaway login key,
# and the four machines as host aliases of a private ssh config. sshd runs in
# the background and is stopped by its PID whatever happens.
# Usage: cluster_parallel_test.sh VANTORELL SOURCE_DIR [IMAGES]
# IMAGES: a folder to use instead of the small generated tree (bench/cluster.sh).
set -u
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
src=$(cd "$2" && pwd)
# shellcheck source=tests/cluster_lib.sh
source "$src/tests/cluster_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "sshd needs root to log users in"
[ -x /usr/sbin/sshd ] || skip "no sshd: apt-get install openssh-server"
for tool in ssh ssh-keygen parallel perl; do
  command -v "$tool" >/dev/null || skip "no $tool: apt-get install openssh-client parallel"
done

tmp=$(mktemp -d)
chmod 711 "$tmp"
sshd_pid=
stop_sshd() {
  [ -n "$sshd_pid" ] || return 0
  kill -TERM "$sshd_pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$sshd_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$sshd_pid" 2>/dev/null
  wait "$sshd_pid" 2>/dev/null
  sshd_pid=
}
trap 'stop_sshd; rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"

# What each machine needs: vantorell on the PATH of a non-interactive login,
# and the key. sshd's SetEnv gives both to every login.
mkdir "$tmp/bin" "$tmp/ssh"
ln -s "$bin" "$tmp/bin/vantorell"
"$bin" keygen "$tmp/key" >/dev/null || exit 1
export VANTORELL_KEY_FILE=$tmp/key
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/host_key" || exit 1
ssh-keygen -q -t ed25519 -N '' -f "$tmp/ssh/id" || exit 1
cp "$tmp/ssh/id.pub" "$tmp/ssh/authorized_keys"
port=$(free_port)
cat >"$tmp/ssh/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/ssh/host_key
PidFile $tmp/ssh/sshd.pid
AuthorizedKeysFile $tmp/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
MaxStartups 64
SetEnv PATH=$tmp/bin:/usr/bin:/bin VANTORELL_KEY_FILE=$tmp/key
EOF
cat >"$tmp/ssh/config" <<EOF
Host m1 m2 m3 m4
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $tmp/ssh/id
  IdentitiesOnly yes
  BatchMode yes
  HostKeyAlias vantorell-test
  UserKnownHostsFile $tmp/ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  LogLevel ERROR
EOF
echo "vantorell-test $(cat "$tmp/ssh/host_key.pub")" >"$tmp/ssh/known_hosts"
# sshd's privilege separation folder, which its own service makes at start.
[ -d /run/sshd ] || mkdir -m 755 /run/sshd
/usr/sbin/sshd -D -e -f "$tmp/ssh/sshd_config" >"$tmp/ssh/sshd.log" 2>&1 &
sshd_pid=$!

# parallel's ssh: the private config, and one line a login in a log. A machine
# named in $tmp/down refuses logins, as a machine that went down would.
cat >"$tmp/ssh/ssh" <<EOF
#!/bin/sh
for arg; do case \$arg in -*) ;; *) host=\$arg; break ;; esac; done
echo "\$host" >>"$tmp/ssh/logins"
if grep -qx "\$host" "$tmp/down" 2>/dev/null; then
  echo "ssh: connect to host \$host port 22: Connection refused" >&2
  exit 255
fi
exec ssh -F "$tmp/ssh/config" "\$@"
EOF
chmod 755 "$tmp/ssh/ssh"
export PARALLEL_SSH=$tmp/ssh/ssh PARALLEL_HOME=$tmp/parallel
mkdir "$tmp/parallel"
# GNU parallel asks once for its citation notice; it would stop there otherwise.
touch "$tmp/parallel/will-cite"

up=0
for _ in $(seq 100); do
  if ssh -F "$tmp/ssh/config" m1 true 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
if [ "$up" -ne 1 ]; then
  cat "$tmp/ssh/sshd.log" >&2
  echo "FAILED: sshd did not come up on 127.0.0.1:$port" >&2
  exit 1
fi
echo "sshd: $(ssh -V 2>&1 | cut -d, -f1) on 127.0.0.1:$port"
check "a login finds vantorell and the key" \
  test "$(ssh -F "$tmp/ssh/config" m2 'command -v vantorell; echo "$VANTORELL_KEY_FILE"')" \
  = "$(printf '%s\n%s' "$tmp/bin/vantorell" "$tmp/key")"

photos=$tmp/shared/job/photos
out=$tmp/shared/job/out
if [ -n "${3-}" ]; then
  mkdir -p "$(dirname "$photos")" && cp -r "$3" "$photos" || exit 1
else
  make_photos "$photos"
fi
total=$(find "$photos" -type f | wc -l)
command=$(recipe sh '^parallel ' | sed "s#/shared/#$tmp/shared/#g")
check "the document has the parallel command" grep -q -- '-j1 --sshlogin m1,m2,m3,m4' <<<"$command"
# run: the command as written, at most 2 minutes.
run() {
  rm -f "$tmp/ssh/logins"
  (cd "$tmp" && timeout 120 sh -c "$command")
}

started=$(date +%s.%N)
check "the command" run
ended=$(date +%s.%N)
check "one login to each machine, none to count cores" \
  test "$(sort "$tmp/ssh/logins" | tr '\n' ' ')" = "m1 m2 m3 m4 "
check "every output decrypts to its source" outputs_decrypt "$photos" "$out"

before=$(snapshot "$out")
check "run again" run
check "run again with -n writes nothing" test "$(snapshot "$out")" = "$before"

# A machine down: its shard is missing, the others are written; the same
# command once it is back does that shard and leaves the rest alone.
rm -rf "$out"
echo m3 >"$tmp/down"
run
check "a machine down fails the run" test $? -ne 0
check "the shards of the others are written" test "$(find "$out" -type f | wc -l)" -gt 0
missing=$(comm -23 <(cd "$photos" && find . -type f | sort) <(cd "$out/photos" && find . -type f | sort))
check "one shard is missing" test -n "$missing"
rm "$tmp/down"
before=$(snapshot "$out")
check "the same command once it is back" run
check "it completes the set" outputs_decrypt "$photos" "$out"
check "it leaves the written outputs alone" test -z "$(comm -23 <(echo "$before") <(snapshot "$out"))"
check "it wrote the missing shard" \
  test "$(comm -13 <(echo "$before") <(snapshot "$out") | wc -l)" -eq "$(grep -c . <<<"$missing")"

stop_sshd
echo "parallel: the first run took $(awk "BEGIN {print $ended - $started}") s for $total images"
finish
