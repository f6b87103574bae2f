#!/usr/bin/env bash
# How soon velmod answers a fresh client while a local program holds its
# connection bound: runs the load table of the service tests (each row one
# kind of load, velmod in a private network namespace), and prints for each
# row the time of 20 fresh `GET /status`, one every 200 ms, each from its first
# try (a client cut for room asks again, at most twice): the best, the median,
# the 19th of 20 and the worst, beside the goal (19th within 2 s), how many
# were answered at all and within 2 s, how many were cut, and, where slow
# readers ran beside the load, how many of them were cut. Then the rows of
# stalled handshakes and slow bodies again, each with the slow readers READERS
# names beside it.
# The tests only check that nobody is locked out; the times are for here.
# Not part of the CI: run it by hand, as root, after a build.
# Usage: scripts/bench-fresh-clients.sh [rows, a gtest filter (default all)]
#   BUILD_DIR   the build whose test_service runs (default build/release)
#   CPUS        cores it runs on (default 2-7)
#   RUNS        runs of each row (default 1); every run is printed
#   READERS     the slow readers, "<KB/s>/<receive buffer KiB>,..."
#               (default 10/4,10/16,20/8,40/4,40/16); empty: none
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
cpus=${CPUS:-2-7}
runs=${RUNS:-1}
rows=${1:-*}
readers=${READERS-10/4,10/16,20/8,40/4,40/16}
program=$build/tests/test_service
[ -x "$program" ] || { echo "missing $program: build test_service and velmod first" >&2; exit 1; }
out=$(mktemp /tmp/bench-fresh-clients.XXXXXX)
with=$(mktemp /tmp/bench-fresh-clients.XXXXXX)
trap 'rm -f "$out" "$with"' EXIT
table=table/velmod_load.leaves_room_for_a_fresh_client
for _ in $(seq "$runs"); do
  taskset -c "$cpus" "$program" --gtest_filter="$table/$rows" >>"$out" 2>&1 || true
  if [ -n "$readers" ]; then
    ORVI_SLOW_READERS=$readers taskset -c "$cpus" "$program" \
      --gtest_filter="$table/unfinished_handshakes:$table/slow_bodies" >>"$with" 2>&1 || true
  fi
done
echo "$(date -u +%Y-%m-%d) $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"\
  "cores $cpus of $(nproc --all), $(basename "$build"), load average $(cut -d' ' -f1 /proc/loadavg)"
[ -n "$readers" ] && echo "slow readers (KB/s / KiB): $readers"
printf '%-48s %7s %7s %7s %7s %8s %6s %4s %7s  %s\n' row best median 19th worst answered '<=2 s' cut readers \
  'goal: 19th <= 2 s'
# The tests print: "<row>: status answered in B s at best, M s (median), N s (19th of 20), W s at worst;
# A of 20 answered, I within 2 s; C of 20 cut and asked again; ..." and, with slow readers,
# "<row>: slow readers cut: R of S".
report() { # report <test output> <suffix of the row's name>
  awk -v suffix="$2" '
    /: slow readers cut: / { split($0, p, ": slow readers cut: "); split(p[2], q, " of "); readers[p[1]] = q[1] "/" q[2] }
    /: status answered in / {
      name = substr($0, 1, index($0, ":") - 1)
      line = substr($0, index($0, ":") + 1)
      # Its numbers in turn: B M N 19 20 W A 20 I 2 C 20 ...
      k = 0
      while (match(line, /[0-9]+(\.[0-9]+)?(e[+-]?[0-9]+)?/)) {
        v[++k] = substr(line, RSTART, RLENGTH)
        line = substr(line, RSTART + RLENGTH)
      }
      rows[++count] = name
      best[count] = v[1]; median[count] = v[2]; nineteenth[count] = v[3]; worst[count] = v[6]
      answered[count] = v[7]; intime[count] = v[9]; cut[count] = v[11]
    }
    function time(t) { return t + 0 >= 1e9 ? "never" : sprintf("%.2f", t) }
    END {
      for (i = 1; i <= count; i++) {
        r = (rows[i] in readers) ? readers[rows[i]] : "-"
        printf "%-48s %7s %7s %7s %7s %5d/20 %6d %4d %7s  %s\n", rows[i] suffix, time(best[i]), time(median[i]),
          time(nineteenth[i]), time(worst[i]), answered[i], intime[i], cut[i], r,
          (nineteenth[i] + 0 <= 2 ? "met" : "missed")
      }
    }' "$1"
}
report "$out" ""
[ -n "$readers" ] && report "$with" " + slow readers"
grep -hE '^\[  (FAILED|PASSED)  \]' "$out" "$with" | sort -u || true
