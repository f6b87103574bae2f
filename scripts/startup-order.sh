#!/usr/bin/env bash
# Writes service/velmod.order: the functions velmod runs from its start to its
# first status answer, which the link places together (orvi_code_order), so
# that an idle velmod maps few pages of its own code. velmod starts as
# scripts/bench-local-server.sh starts it to measure its idle memory (a private
# network namespace, two workers, one GET /status), but under callgrind; the
# functions it has run by a second after that answer are the list.
# Not part of the CI: run it by hand, as root (for unshare), after changes to
# what velmod does at its start; needs valgrind.
# Usage: scripts/startup-order.sh [PROGRAM...]
#   PROGRAM   velmod builds to run (default build/release/service/velmod); with
#             several (a GCC and a Clang build) the list holds the functions of each
#   CPUS      cores velmod runs on (default 0,1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/service/velmod.order
cpus=${CPUS:-0,1}

if [ "${1:-}" != --inside ]; then
  for tool in valgrind callgrind_control strip curl openssl unshare taskset; do
    command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install valgrind curl)" >&2; exit 1; }
  done
  [ $# -gt 0 ] || set -- "$root/build/release/service/velmod"
  programs=()
  for program in "$@"; do
    [ -x "$program" ] || { echo "no program $program" >&2; exit 1; }
    programs+=("$(realpath "$program")")
  done
  exec unshare -n "$0" --inside "${programs[@]}"
fi
shift

ip link set lo up
work=$(mktemp -d /tmp/startup-order.XXXXXX)
chmod 755 "$work"
velmod=
cleanup() {
  [ -n "$velmod" ] && kill "$velmod" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/scripts/local-certificate.sh"
local_certificate "$work"
# hardware_concurrency() reads the online processors from this file: two workers.
echo 0-1 >"$work/online"

# The functions of velmod's own code in a callgrind file; names are written
# once as "(id) name" and after that as "(id)".
functions_of() { # callgrind-file
  awk '
    function named(text, table,   id) {
      if (match(text, /^\([0-9]+\)/)) {
        id = substr(text, 2, RLENGTH - 2)
        if (length(text) > RLENGTH) table[id] = substr(text, RLENGTH + 2)
        return table[id]
      }
      return text
    }
    /^ob=/ { object = named(substr($0, 4), objects) }
    /^cob=/ { named(substr($0, 5), objects) }
    /^cfn=/ { named(substr($0, 5), functions) }
    /^fn=/ {
      name = named(substr($0, 4), functions)
      # A recursive call is name'\''N; an address is a place without a symbol.
      sub(/'\''[0-9]+$/, "", name)
      if (object ~ /\/velmod$/ && name !~ /^0x/ && name !~ /^\(/) print name
    }' "$1"
}

for program in "$@"; do
  # The symbol table is all callgrind needs (it cannot read every compiler's
  # debugging information).
  strip --strip-debug -o "$work/velmod" "$program"
  rm -rf "$work/pd" "$work"/callgrind.out*
  mkdir -p "$work/pd"
  ProgramData="$work/pd" unshare -m sh -c \
    "mount --bind '$work/online' /sys/devices/system/cpu/online && exec taskset -c '$cpus' \
     valgrind --tool=callgrind --demangle=no --callgrind-out-file='$work/callgrind.out' '$work/velmod'" \
    >"$work/velmod.log" 2>&1 &
  velmod=$!
  answered=0
  for _ in $(seq 600); do
    if curl -skf -H "Accept: application/json" -o /dev/null https://127.0.0.1:9250/status; then
      answered=1
      break
    fi
    kill -0 "$velmod" 2>/dev/null || break
    sleep 0.2
  done
  if [ "$answered" != 1 ]; then
    tail -20 "$work/velmod.log" >&2
    echo "no answer from velmod ($program)" >&2
    exit 1
  fi
  sleep 1
  callgrind_control --dump "$velmod" >/dev/null 2>&1
  for _ in $(seq 100); do
    [ -s "$work/callgrind.out.1" ] && break
    sleep 0.1
  done
  kill -TERM "$velmod"
  wait "$velmod" || true
  velmod=
  [ -s "$work/callgrind.out.1" ] || { echo "callgrind wrote no profile ($program)" >&2; exit 1; }
  functions_of "$work/callgrind.out.1" >>"$work/functions"
  echo "$program: $(functions_of "$work/callgrind.out.1" | sort -u | wc -l) functions" >&2
done

{
  echo "# The functions velmod runs from its start to its first status answer, placed"
  echo "# first in its code by the link. Written by scripts/startup-order.sh."
  LC_ALL=C sort -u "$work/functions"
} >"$out"
echo "$out: $(grep -vc '^#' "$out") functions" >&2
