#!/usr/bin/env bash
# The Slurm recipe of docs/batches.md, run as written on a one-node Slurm of
# our own: slurmctld, slurmd and (unless one runs already) munged, with their
# config, state, spool and sockets in a temporary folder. SLURM_CONF points the
# tools at that config, so nothing under /etc changes; the daemons run in the
# background and are stopped by their PIDs whatever happens.
# Usage: cluster_slurm_test.sh VANTORELL SOURCE_DIR [IMAGES]
# IMAGES: a folder to use instead of the small generated tree (bench/cluster.sh).
set -u
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
src=$(cd "$2" && pwd)
# shellcheck source=tests/cluster_lib.sh
source "$src/tests/cluster_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "the one-node Slurm needs root (slurmd starts jobs as their user)"
for tool in slurmctld slurmd sbatch squeue scancel scontrol munge unmunge munged mungekey; do
  command -v "$tool" >/dev/null || skip "no $tool: apt-get install slurm-wlm munge"
done

tmp=$(mktemp -d)
# munged insists that everyone may pass through its socket's folders.
chmod 711 "$tmp"
daemons=()
slurm_up=0
stop_daemons() {
  [ "$slurm_up" -eq 1 ] && timeout 20 scancel --quiet --user="$(id -un)" 2>/dev/null
  slurm_up=0
  local pid
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${daemons[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  daemons=()
}
trap 'stop_daemons; rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP
# shellcheck source=tests/check.sh
source "$src/tests/check.sh"

# A running munged is reused; otherwise one of our own with its own key and socket.
auth_info=
if ! munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
  mkdir -m 711 "$tmp/munge"
  mungekey --create --keyfile="$tmp/munge/key" || exit 1
  munged --foreground --key-file="$tmp/munge/key" --socket="$tmp/munge/socket" \
    --pid-file="$tmp/munge/pid" --log-file="$tmp/munge/log" --seed-file="$tmp/munge/seed" \
    >"$tmp/munge/out" 2>&1 &
  daemons+=($!)
  for _ in $(seq 100); do [ -S "$tmp/munge/socket" ] && break; sleep 0.1; done
  if ! munge -S "$tmp/munge/socket" -n | unmunge -S "$tmp/munge/socket" >/dev/null; then
    cat "$tmp/munge/out" >&2
    echo "FAILED: munged did not start" >&2
    exit 1
  fi
  auth_info="AuthInfo=socket=$tmp/munge/socket"
  echo "munged: our own, on $tmp/munge/socket"
else
  echo "munged: the running one"
fi

# In a container slurmd can neither track processes by cgroup nor bind tasks
# to CPUs: linuxproc and task/none need neither.
s=$tmp/slurm
mkdir -p "$s/state" "$s/spool"
ctld_port=$(free_port)
node_port=$(free_port)
export SLURM_CONF=$s/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=vantorell
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
$auth_info
StateSaveLocation=$s/state
SlurmdSpoolDir=$s/spool
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/slurmctld.log
SlurmdLogFile=$s/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MailProg=/bin/true
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
MinJobAge=3600
NodeName=vt1 NodeAddr=127.0.0.1 NodeHostname=$(hostname -s) CPUs=$(nproc) State=UNKNOWN
PartitionName=batch Nodes=vt1 Default=YES MaxTime=INFINITE State=UP
EOF
slurm_up=1
slurmctld -D -i >"$s/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -N vt1 >"$s/slurmd.out" 2>&1 &
daemons+=($!)
ready=0
for _ in $(seq 300); do
  if [ "$(sinfo -h -n vt1 -o %T 2>/dev/null)" = idle ]; then ready=1; break; fi
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  tail -n 20 "$s/slurmctld.out" "$s/slurmd.out" >&2
  echo "FAILED: the one-node Slurm did not come up" >&2
  exit 1
fi
echo "slurm: $(sinfo -V) on ports $ctld_port and $node_port, $(nproc) CPUs"

# Each node's command and key: vantorell on the PATH, the key at
# VANTORELL_KEY_FILE (sbatch passes the submitter's environment on).
mkdir "$tmp/bin" "$tmp/work"
ln -s "$bin" "$tmp/bin/vantorell"
export PATH=$tmp/bin:$PATH VANTORELL_KEY_FILE=$tmp/key
"$bin" keygen "$tmp/key" >/dev/null || exit 1
photos=$tmp/shared/photos
out=$tmp/shared/out
if [ -n "${3-}" ]; then
  mkdir -p "$(dirname "$photos")" && cp -r "$3" "$photos" || exit 1
else
  make_photos "$photos"
fi
total=$(find "$photos" -type f | wc -l)

script=$tmp/work/encrypt.sh
recipe sh '^#SBATCH' | sed "s#/shared/#$tmp/shared/#g" >"$script"
check "the document has the Slurm script" grep -q 'sbatch --dependency=afterany' "$script"
# shellcheck disable=SC2016 # the script's own text
check "N gives the array's size" grep -qF -- '--array=0-$((N - 1))' "$script"
# shellcheck disable=SC2016
check "N gives the shards" grep -qF -- '--shard "$SLURM_ARRAY_TASK_ID/$N"' "$script"
n=$(sed -n 's/^N=\([0-9][0-9]*\).*/\1/p' "$script")
check "the script sets N" test -n "$n"
cd "$tmp/work" || exit 1

# submit [ENV...]: runs the script as the document says, with ENV (SBATCH_HOLD=1
# holds every job); sets array and sweep to the two jobs' ids.
submit() {
  local said
  said=$(env "$@" sh "$script") || { echo "sh encrypt.sh failed: $said" >&2; return 1; }
  sweep=${said##* }
  array=$(scontrol show job -o | grep -o 'ArrayJobId=[0-9]*' | cut -d= -f2 | sort -n | tail -n 1)
  [ -n "$sweep" ] && [ -n "$array" ]
}
# finished: waits until no job is left, at most 4 minutes.
finished() {
  local i
  for i in $(seq 2400); do
    [ -z "$(squeue -h 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  echo "jobs still queued after 4 minutes:" >&2
  squeue >&2
  return 1
}
# states JOB...: the states of the jobs and their tasks, one a line, sorted.
states() {
  local job
  for job in "$@"; do scontrol show job -o "$job" | grep -o 'JobState=[A-Z_]*' | cut -d= -f2; done |
    sort | uniq -c | awk '{print $2 " " $1}'
}
# same GOT WANT: prints both when they differ.
same() {
  [ "$1" = "$2" ] && return 0
  printf 'got:\n%s\nwanted:\n%s\n' "$1" "$2" >&2
  return 1
}
# log TASK: what a job wrote (slurm-JOB.out or slurm-ARRAY_TASK.out).
log() { cat "$tmp/work/slurm-$1.out" 2>/dev/null; }

# The recipe as written: every task and the sweep end well, the shards leave
# the sweep nothing, and every output decrypts to its source.
started=$(date +%s.%N)
check "submit" submit
check "all jobs end" finished
ended=$(date +%s.%N)
check "$n tasks and the sweep completed" same "$(states "$array" "$sweep")" "COMPLETED $((n + 1))"
check "the shards left the sweep nothing" grep -q "$total of $total files skipped" <<<"$(log "$sweep")"
check "every output decrypts to its source" outputs_decrypt "$photos" "$out"

# A -n resubmit redoes nothing: no output is written again.
before=$(snapshot "$out")
check "resubmit" submit
check "resubmitted jobs end" finished
check "resubmitted: all completed" same "$(states "$array" "$sweep")" "COMPLETED $((n + 1))"
check "a -n resubmit writes nothing" test "$(snapshot "$out")" = "$before"

# The shard that the cancelled task would have done: the one with most files.
victim=0 most=0
for i in $(seq 0 $((n - 1))); do
  "$bin" encrypt -q --shard "$i/$n" -r -o "$tmp/probe/$i" "$photos" || exit 1
  count=$(find "$tmp/probe/$i" -type f 2>/dev/null | wc -l)
  if [ "$count" -gt "$most" ]; then victim=$i most=$count; fi
done
expected_missing=$(cd "$tmp/probe/$victim/photos" && find . -type f | sort)

# scancel of one task (and of the sweep, which would otherwise do its files):
# exactly that shard is missing; a resubmit does it and only it.
rm -rf "$out"
check "held submit" submit SBATCH_HOLD=1
check "scancel of a task and the sweep" scancel "${array}_$victim" "$sweep"
check "release" scontrol release "$array"
check "the other tasks end" finished
check "the sweep cancelled, the other tasks completed" \
  same "$(states "$array" "$sweep")" "$(printf 'CANCELLED 1\nCOMPLETED %d' $((n - 1)))"
check "exactly the cancelled shard is missing" \
  same "$(cd "$photos" && find . -type f | sort | comm -23 - <(cd "$out/photos" && find . -type f | sort))" \
  "$expected_missing"
before=$(snapshot "$out")
check "resubmit after the cancel" submit
check "its jobs end" finished
check "the resubmit completes the set" outputs_decrypt "$photos" "$out"
check "the resubmit leaves the written outputs alone" \
  test -z "$(comm -23 <(echo "$before") <(snapshot "$out"))"
check "the resubmit wrote the $most missing files" \
  test "$(comm -13 <(echo "$before") <(snapshot "$out") | wc -l)" -eq "$most"

# scancel of one task alone: the sweep does its shard.
rm -rf "$out"
check "held submit, sweep kept" submit SBATCH_HOLD=1
check "scancel of a task" scancel "${array}_$victim"
check "release" scontrol release "$array" "$sweep"
check "the tasks and the sweep end" finished
check "the sweep ran after the cancel" same "$(states "$array" "$sweep")" "COMPLETED $n"
check "the sweep completes the set" outputs_decrypt "$photos" "$out"

stop_daemons
echo "slurm: the first run took $(awk "BEGIN {print $ended - $started}") s for $total images"
finish
