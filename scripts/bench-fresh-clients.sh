#!/usr/bin/env bash
# How soon velmod answers a fresh client while a local program holds its
# connection bound: runs the load table of the service tests (each row one
# kind of load, velmod in a private network namespace), and prints for each
# row the time of 20 fresh `GET /status`, one every 200 ms, each from its first
# try (a client cut for room asks again, at most twice): the best, the median,
# the 19th of 20 and the worst, beside the goal (19th within 2 s), and how
# many were cut.
# The tests only check that nobody is locked out; the times are for here.
# Not part of the CI: run it by hand, as root, after a build.
# Usage: scripts/bench-fresh-clients.sh [rows, a gtest filter (default all)]
#   BUILD_DIR   the build whose test_service runs (default build/release)
#   CPUS        cores it runs on (default 2-7)
#   RUNS        runs of each row (default 1); every run is printed
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cpus=${CPUS:-2-7}
runs=${RUNS:-1}
rows=${1:-*}
program=$build/tests/test_service
[ -x "$program" ] || { echo "missing $program: build test_service and velmod first" >&2; exit 1; }
out=$(mktemp /tmp/bench-fresh-clients.XXXXXX)
trap 'rm -f "$out"' EXIT
for _ in $(seq "$runs"); do
  taskset -c "$cpus" "$program" --gtest_filter="table/velmod_load.leaves_room_for_a_fresh_client/$rows" >>"$out" 2>&1 || true
done
echo "$(date -u +%Y-%m-%d) $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"\
  "cores $cpus of $(nproc --all), $(basename "$build"), load average $(cut -d' ' -f1 /proc/loadavg)"
printf '%-42s %7s %7s %7s %7s %4s  %s\n' row best median 19th worst cut 'goal: 19th <= 2 s'
# The tests print: "<row>: status answered in B s at best, M s (median), N s (19th of 20), W s at worst;
# C of 20 cut and asked again; ..."
sed -n 's/^\([a-z_0-9]*\): status answered in \([0-9.e+]*\) s at best, \([0-9.e+]*\) s (median), \([0-9.e+]*\) s (19th of 20), \([0-9.e+]*\) s at worst; \([0-9]*\) of 20 cut.*/\1 \2 \3 \4 \5 \6/p' "$out" |
  awk '{ printf "%-42s %7.2f %7.2f %7.2f %7.2f %4d  %s\n", $1, $2, $3, $4, $5, $6, ($4 <= 2 ? "met" : "missed") }'
grep -E '^\[  (FAILED|PASSED)  \]' "$out" | sort -u || true
