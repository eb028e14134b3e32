#!/bin/bash
# Runs the thread probe in a cgroup with a quota of 2 CPUs, made for the run
# and removed after it (v1 cpu.cfs_quota_us where the cpu controller is
# mounted that way, else v2 cpu.max). Exit 77: skipped, with the reason.
set -u
probe=$1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: making a cgroup needs root"; exit 77
fi
v1=$(awk '$0 ~ / - cgroup / { n = split($NF, o, ","); for (i = 1; i <= n; i++) if (o[i] == "cpu") print $5 }' /proc/self/mountinfo | head -1)
v2=$(awk '$0 ~ / - cgroup2 / { print $5 }' /proc/self/mountinfo | head -1)
group=vantorell-quota-$$
if [ -n "$v1" ] && [ -w "$v1" ]; then
  dir=$v1/$group
  mkdir "$dir" || { echo "skipped: cannot make $dir"; exit 77; }
  echo 100000 > "$dir/cpu.cfs_period_us" && echo 200000 > "$dir/cpu.cfs_quota_us"
elif [ -n "$v2" ] && [ -w "$v2" ]; then
  dir=$v2/$group
  grep -qw cpu "$v2/cgroup.subtree_control" 2>/dev/null || echo +cpu > "$v2/cgroup.subtree_control" 2>/dev/null
  mkdir "$dir" || { echo "skipped: cannot make $dir"; exit 77; }
  echo "200000 100000" > "$dir/cpu.max"
else
  echo "skipped: no writable cgroup file system with the cpu controller"; exit 77
fi
trap 'rmdir "$dir" 2>/dev/null' EXIT
# The shell moves itself into the group, then becomes the probe.
sh -c 'echo $$ > "$1/cgroup.procs" && exec "$2" most 3' sh "$dir" "$probe"
