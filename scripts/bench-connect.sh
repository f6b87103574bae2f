#!/usr/bin/env bash
# Time of a connect in the real lab: Debian's openvpn as the server in a
# private network namespace, the fake cloud on localhost:8080 (API v2 issuing
# a certificate for the posted key, as the cloud does) and the controller
# starting openvpn through velmod's launcher. ATTEMPTS rounds of three
# connects, each after a pause and followed by a disconnect: API v2 with the
# key pair made ahead (the pause lasts until it waits), API v2 with each connect making its own (the two alternating which
# goes first) and the first generation. Each connect's time runs from the
# connect call to the "connected to agent" line; the cloud's share is the
# time from each request's pending line to its received line, OpenVPN's from
# the "openvpn connection pending" line to OpenVPN's "Initialization Sequence
# Completed"; what is left is velmod's own share, of which "step" is the time
# from the answer before the OpenVPN-configuration request to that request's
# pending line (on API v2 the key pair). Prints p50 and p90 (nearest rank) of
# each kind, and the median of the API v2 pairs' differences.
# Not part of the CI: run it by hand, as root (for the network namespace).
# Usage: scripts/bench-connect.sh
#   ATTEMPTS   connects of each kind (default 20)
#   GOAL_MS    velmod's own share of an API v2 connect at p50 (default 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
attempts=${ATTEMPTS:-20}
goal_ms=${GOAL_MS:-30}

for tool in openvpn openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/packages.sh test" >&2; exit 1; }
done
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/velmod-ccache}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j"${JOBS:-3}" --target velmod velmod_launchers bench_connect_time >/dev/null

out=$(mktemp /tmp/bench-connect.XXXXXX)
trap 'rm -f "$out"' EXIT
"$build/tests/bench_connect_time" "$attempts" >"$out"

awk -v goal="$goal_ms" '
  function sort(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  }
  function rank(a, n, p,   k) { sort(a, n); k = int((p * n + 99) / 100); if (k < 1) k = 1; return a[k] }
  function column(kind, c, p,   i, n, a) {
    n = 0; for (i = 1; i <= count[kind]; i++) a[++n] = value[kind, i, c]
    return rank(a, n, p) / 1000
  }
  { count[$1]++; for (c = 2; c <= 6; c++) value[$1, count[$1], c] = $c }
  END {
    printf "%-11s %8s | %13s %13s %13s %13s %13s\n", "", "attempts", "total p50/p90", "cloud p50/p90", "openvpn p50/90", "own p50/p90", "step p50/p90"
    split("v2 v2-no-pool tovra", kinds, " ")
    for (k = 1; k <= 3; k++) {
      kind = kinds[k]
      printf "%-11s %8d |", kind, count[kind]
      for (c = 2; c <= 6; c++) printf " %6.1f/%6.1f", column(kind, c, 50), column(kind, c, 90)
      printf "  ms\n"
    }
    n = 0
    for (i = 1; i <= count["v2"] && i <= count["v2-no-pool"]; i++) d[++n] = value["v2-no-pool", i, 5] - value["v2", i, 5]
    printf "\nkey pair made ahead: own share %.1f ms shorter (median of %d pairs)\n", rank(d, n, 50) / 1000, n
    own = column("v2", 5, 50)
    printf "goal: API v2 own share under %d ms at p50: %.1f ms, %s; first generation %.1f ms\n", goal, own,
      own < goal ? "met" : "not met", column("tovra", 5, 50)
  }' "$out"
