#!/usr/bin/env bash
# Compares velmod's local server with Debian's nginx serving the same status
# bytes over TLS with the same certificate, both with their access log on,
# in a private network namespace, once with one worker each and once with N.
# Both servers run at once on the server cores and get as many workers as
# those cores (velmod takes hardware_concurrency(): it runs in a mount
# namespace whose /sys/devices/system/cpu/online names that many processors);
# every load client runs on cores of its own. Each figure is taken in pairs,
# one server right after the other, and the medians are printed: the rate and
# the server's processor time (user + system) per request of each, and the
# median of the pairs' own ratios:
#   keep-alive GET /status (wrk);
#   a TLS connection per request (wrk, which resumes the TLS session);
#   full TLS handshakes (openssl s_time -new, one client per worker);
# then velmod's resident memory idle and under load (wrk plus 200 status
# WebSockets), and the time from a POST /connect, sent on a kept-alive
# connection, to the first new document at the last of 200 WebSocket clients
# (p50, p99; it holds the controller's first step) and from the first client's
# new document to the last one's, client in its own process on the client
# cores.
# Not part of the CI: run it by hand, as root (for unshare).
# Usage: scripts/bench-local-server.sh
#   DURATION   seconds per measurement (default 4)
#   PAIRS      velmod-nginx pairs per figure (default 5)
#   SERVER_CPUS_1, SERVER_CPUS_N   cores of the servers (default 0 and 0,1)
#   CLIENT_CPUS   cores of the load clients (default 2-5)
#   ROUNDS     WebSocket rounds timed, after one that is not (default 200)
#   VELMOD     velmod program to measure (default: the one it builds), to
#              set another build of it against the same nginx
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
duration=${DURATION:-4}
pairs=${PAIRS:-5}
server_cpus_1=${SERVER_CPUS_1:-0}
server_cpus_n=${SERVER_CPUS_N:-0,1}
client_cpus=${CLIENT_CPUS:-2-5}
rounds=${ROUNDS:-200}

if [ "${1:-}" != --inside ]; then
  for tool in wrk nginx curl openssl unshare taskset; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/packages.sh test" >&2; exit 1; }
  done
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/velmod-ccache}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG -g1" >/dev/null
  cmake --build "$build" -j"${JOBS:-3}" --target velmod bench_status_push >/dev/null
  exec unshare -n "$0" --inside
fi

ip link set lo up
work=$(mktemp -d /tmp/bench-local-server.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/scripts/local-certificate.sh"
local_certificate "$work"
cp "${VELMOD:-$build/service/velmod}" "$work/velmod"
mkdir -p "$work/pd"

count_cpus() { taskset -c "$1" nproc; }
client_count=$(count_cpus "$client_cpus")
client() { taskset -c "$client_cpus" "$@"; }

wait_for() { # url
  for _ in $(seq 100); do client curl -skf -H "Accept: application/json" -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2; exit 1
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Processor time (user + system, clock ticks) of the processes given.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
tick_us=$((1000000 / $(getconf CLK_TCK)))

# Prints "rate cpu_us_per_request" for wrk against url; server pids in $server_pids.
wrk_figures() { # url [wrk options]
  local url=$1; shift
  local before after out
  before=$(cpu_ticks $server_pids)
  # The Accept header velmod's /status asks for (without it the answer is 406).
  out=$(client wrk -t"$client_count" -c64 -d"${duration}s" -H "Accept: application/json" "$@" "$url")
  after=$(cpu_ticks $server_pids)
  echo "$out" | awk -v ticks=$((after - before)) -v tick="$tick_us" '
    / requests in / {n = $1} /^Requests\/sec/ {rate = $2}
    /Non-2xx/ {bad = 1}
    END {if (bad || n == 0) {print "failed"; exit} printf "%.0f %.1f\n", rate, ticks * tick / n}'
}
# Full handshakes: one openssl s_time -new per worker, each on its own session.
handshake_figures() { # port workers
  local port=$1 workers=$2 before after i clients=()
  before=$(cpu_ticks $server_pids)
  for i in $(seq "$workers"); do
    client openssl s_time -connect "127.0.0.1:$port" -new -time "$duration" >"$work/s_time.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}"
  after=$(cpu_ticks $server_pids)
  cat "$work"/s_time.* | awk -v ticks=$((after - before)) -v tick="$tick_us" '
    / connections in [0-9]+ real seconds/ {n += $1; s = $4 > s ? $4 : s}
    END {if (n == 0) {print "failed"; exit} printf "%.0f %.1f\n", n / s, ticks * tick / n}'
  rm -f "$work"/s_time.*
}

start_velmod() { # cpus
  local cpus=$1
  # hardware_concurrency() reads the online processors from this file.
  count_cpus "$cpus" | awk '{print $1 == 1 ? "0" : "0-" $1 - 1}' >"$work/online"
  ProgramData="$work/pd" unshare -m sh -c \
    "mount --bind '$work/online' /sys/devices/system/cpu/online && exec taskset -c '$cpus' '$work/velmod'" \
    >/dev/null 2>&1 &
  velmod=$!
  pids+=("$velmod")
  wait_for https://127.0.0.1:9250/status
}
stop_velmod() {
  kill -TERM "$velmod"
  wait "$velmod" || true
}
start_nginx() { # cpus workers
  cat >"$work/nginx.conf" <<CONF
worker_processes $2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:9443 ssl;
    # TLS 1.3 as velmod speaks it (nginx 1.22 stops at TLS 1.2 by default).
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/ssl_cert.pem;
    ssl_certificate_key $work/ssl_key.pem;
    location = /status { alias $work/status.json; default_type application/json; charset UTF-8; }
  }
}
CONF
  taskset -c "$1" nginx -c "$work/nginx.conf"
  wait_for https://127.0.0.1:9443/status
}
stop_nginx() {
  local master
  master=$(cat "$work/nginx.pid")
  kill -QUIT "$master"
  while kill -0 "$master" 2>/dev/null; do sleep 0.1; done
  rm -f "$work/nginx.pid"
}

# Figures of one server, "rate cpu_us_per_request" or "failed".
figure() { # kind server workers
  local kind=$1 server=$2 workers=$3 port url
  if [ "$server" = velmod ]; then
    port=9250
    server_pids=$velmod
  else
    port=9443
    server_pids="$(cat "$work/nginx.pid") $(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')"
  fi
  url=https://127.0.0.1:$port/status
  case $kind in
    keep) wrk_figures "$url" ;;
    close) wrk_figures "$url" -H "Connection: close" ;;
    full) handshake_figures "$port" "$workers" ;;
  esac
}

# Both servers run at once on the same cores and each figure is taken in
# pairs, velmod and nginx one right after the other (which goes first
# alternates), so that a change in the machine's speed over the run hits both
# alike. One row per measure: label|name|medians of velmod's rate and CPU,
# nginx's, and of the pairs' own rate and CPU ratios.
rows="$work/rows"
: >"$rows"
measure() { # label cpus
  local label=$1 cpus=$2 workers kind name i v n samples
  workers=$(count_cpus "$cpus")
  start_velmod "$cpus"
  start_nginx "$cpus" "$workers"
  for kind in keep close full; do
    case $kind in
      keep) name="keep-alive GET /status" ;;
      close) name="resumed TLS connection per request" ;;
      full) name="full TLS handshake" ;;
    esac
    samples="$work/samples"
    : >"$samples"
    for i in $(seq "$pairs"); do
      if [ $((i % 2)) -eq 1 ]; then
        v=$(figure "$kind" velmod "$workers"); n=$(figure "$kind" nginx "$workers")
      else
        n=$(figure "$kind" nginx "$workers"); v=$(figure "$kind" velmod "$workers")
      fi
      echo "$v $n" >>"$samples"
    done
    awk -v label="$label" -v name="$name" '
      function median(a, n,    i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      /failed/ {bad = 1; next}
      {n++; vr[n] = $1; vc[n] = $2; nr[n] = $3; nc[n] = $4; rr[n] = $1 / $3; cr[n] = $2 / $4}
      END {
        if (bad || n == 0) {print label "|" name "|failed"; exit}
        print label "|" name "|" median(vr, n) " " median(vc, n) " " median(nr, n) " " median(nc, n) " " median(rr, n) " " median(cr, n)
      }' "$samples" >>"$rows"
  done
  stop_nginx
  stop_velmod
}

# The status bytes nginx serves, and velmod's memory, idle and under load.
start_velmod "$server_cpus_n"
client curl -sk -H "Accept: application/json" https://127.0.0.1:9250/status >"$work/status.json"
sleep 1
idle_rss=$(rss_kib "$velmod")
start_nginx "$server_cpus_n" 1
cmp -s "$work/status.json" <(curl -sk https://127.0.0.1:9443/status) || { echo "bodies differ" >&2; exit 1; }
stop_nginx
client "$build/tests/bench_status_push" hold 200 $((duration + 10)) >/dev/null &
holder=$!
pids+=("$holder")
sleep 2
( while kill -0 "$velmod" 2>/dev/null; do rss_kib "$velmod"; sleep 0.2; done ) >"$work/rss" &
sampler=$!
pids+=("$sampler")
server_pids=$velmod
wrk_figures https://127.0.0.1:9250/status >/dev/null
kill "$sampler" "$holder" 2>/dev/null || true
peak_rss=$(sort -n "$work/rss" | tail -1)
push=$(client "$build/tests/bench_status_push" latency 200 "$rounds" "$client_count")
stop_velmod
p50=$(echo "$push" | awk '{for (i = 1; i < NF; i++) if ($i == "p50_us") print $(i + 1)}')
p99=$(echo "$push" | awk '{for (i = 1; i < NF; i++) if ($i == "p99_us") print $(i + 1)}')
s50=$(echo "$push" | awk '{for (i = 1; i < NF; i++) if ($i == "spread_p50_us") print $(i + 1)}')
s99=$(echo "$push" | awk '{for (i = 1; i < NF; i++) if ($i == "spread_p99_us") print $(i + 1)}')

measure 1 "$server_cpus_1"
measure "$(count_cpus "$server_cpus_n")" "$server_cpus_n"

echo "servers on cores $server_cpus_1 (1 worker) and $server_cpus_n, load clients on cores $client_cpus," \
  "$pairs pairs of ${duration} s per figure, medians; CPU = server's user + system time per request"
awk -F'|' '{split($3, f, " "); print $1, $2, f[1], f[2], f[3], f[4], f[5], f[6]}' OFS='|' "$rows" | awk -F'|' '
  BEGIN {
    printf "%-7s %-36s %9s %9s %9s %9s %7s %7s\n", "workers", "measure", "velmod/s", "nginx/s", "velmod", "nginx", "rate", "CPU"
    printf "%-7s %-36s %9s %9s %9s %9s %7s %7s\n", "", "", "", "", "CPU us", "CPU us", "ratio", "ratio"
  }
  $3 == "failed" || $5 == "failed" {printf "%-7s %-36s failed\n", $1, $2; next}
  {printf "%-7s %-36s %9.0f %9.0f %9.1f %9.1f %6.2fx %6.2fx\n", $1, $2, $3, $5, $4, $6, $7, $8}'
awk -v idle="$idle_rss" -v peak="$peak_rss" -v p50="$p50" -v p99="$p99" -v s50="$s50" -v s99="$s99" 'BEGIN {
  printf "%-52s %8.1f\n", "velmod resident memory idle, MiB", idle / 1024
  printf "%-52s %8.1f\n", "velmod resident memory under load, MiB", peak / 1024
  printf "%-52s %8.2f\n", "POST /connect to last of 200 WebSockets, p50, ms", p50 / 1000
  printf "%-52s %8.2f\n", "POST /connect to last of 200 WebSockets, p99, ms", p99 / 1000
  printf "%-52s %8.2f\n", "first to last of 200 WebSockets, p50, ms", s50 / 1000
  printf "%-52s %8.2f\n", "first to last of 200 WebSockets, p99, ms", s99 / 1000
}'
