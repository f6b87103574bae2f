#!/usr/bin/env bash
# Compares velmod's local server with Debian's nginx serving the same status
# bytes over TLS with the same certificate, both with their access log on,
# in a private network namespace. Prints the figures and their ratios:
#   keep-alive GET /status throughput (wrk), new TLS connection per request,
#   velmod's resident memory idle and under load (wrk plus 200 status
#   WebSockets), and the time from a status change to its arrival at the
#   last of 200 WebSocket clients (p50, p99).
# Not part of the CI: run it by hand, as root (for unshare), on an idle machine.
# Usage: scripts/bench-local-server.sh   (DURATION=seconds per wrk run, default 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
duration=${DURATION:-8}

if [ "${1:-}" != --inside ]; then
  for tool in wrk nginx curl openssl unshare; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/packages.sh test" >&2; exit 1; }
  done
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/velmod-ccache}
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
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

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$work/ssl_key.pem" -out "$work/ssl_cert.pem" 2>/dev/null
chmod 644 "$work"/*.pem
cp "$build/service/velmod" "$work/velmod"
mkdir -p "$work/pd"

wait_for() { # url
  for _ in $(seq 100); do curl -skf -H "Accept: application/json" -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2; exit 1
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
requests_per_second() { # url [wrk options]
  local url=$1; shift
  # The Accept header velmod's /status asks for (without it the answer is 406).
  wrk -t4 -c64 -d"${duration}s" -H "Accept: application/json" "$@" "$url" | awk '/^Requests\/sec/ {print $2}'
}

ProgramData="$work/pd" "$work/velmod" >/dev/null 2>&1 &
velmod=$!
pids+=("$velmod")
wait_for https://127.0.0.1:9250/status
curl -sk -H "Accept: application/json" https://127.0.0.1:9250/status >"$work/status.json"
sleep 1
idle_rss=$(rss_kib "$velmod")

cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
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
nginx -c "$work/nginx.conf"
wait_for https://127.0.0.1:9443/status
cmp -s "$work/status.json" <(curl -sk https://127.0.0.1:9443/status) || { echo "bodies differ" >&2; exit 1; }
for port in 9250 9443; do
  curl -sk -H "Accept: application/json" -o /dev/null -w "%{http_code}" "https://127.0.0.1:$port/status" | grep -qx 200 \
    || { echo "no 200 from port $port" >&2; exit 1; }
done

# Resident memory under load: the keep-alive run with 200 WebSockets open.
"$build/tests/bench_status_push" hold 200 $((duration + 10)) >/dev/null &
holder=$!
pids+=("$holder")
sleep 2
peak_rss=$(rss_kib "$velmod")
( while kill -0 "$velmod" 2>/dev/null; do rss_kib "$velmod"; sleep 0.2; done ) >"$work/rss" &
sampler=$!
pids+=("$sampler")
velmod_keep=$(requests_per_second https://127.0.0.1:9250/status)
kill "$sampler" "$holder" 2>/dev/null || true
peak_rss=$(sort -n "$work/rss" | tail -1)
nginx_keep=$(requests_per_second https://127.0.0.1:9443/status)
nginx_new=$(requests_per_second https://127.0.0.1:9443/status -H "Connection: close")
velmod_new=$(requests_per_second https://127.0.0.1:9250/status -H "Connection: close")

kill -TERM "$velmod"
wait "$velmod" || true
push=$("$build/tests/bench_status_push" latency "$work/ssl_cert.pem" "$work/ssl_key.pem" 200 300)

p50=$(echo "$push" | awk '{for (i = 1; i < NF; i++) if ($i == "p50_us") print $(i + 1)}')
p99=$(echo "$push" | awk '{for (i = 1; i < NF; i++) if ($i == "p99_us") print $(i + 1)}')
awk -v vk="$velmod_keep" -v nk="$nginx_keep" -v vn="$velmod_new" -v nn="$nginx_new" \
    -v idle="$idle_rss" -v peak="$peak_rss" -v p50="$p50" -v p99="$p99" 'BEGIN {
  printf "%-44s %12s %12s %8s\n", "measure", "velmod", "nginx", "ratio"
  printf "%-44s %12.0f %12.0f %7.2fx  (goal >= 1.00x)\n", "keep-alive GET /status, requests/s", vk, nk, vk / nk
  printf "%-44s %12.0f %12.0f %7.2fx  (goal >= 1.00x)\n", "new TLS connection per request, requests/s", vn, nn, vn / nn
  printf "%-44s %12.1f %12s %8s  (goal < 12 MiB)\n", "velmod resident memory idle, MiB", idle / 1024, "-", "-"
  printf "%-44s %12.1f %12s %8s\n", "velmod resident memory under load, MiB", peak / 1024, "-", "-"
  printf "%-44s %12.2f %12s %8s\n", "status change to last of 200 clients p50, ms", p50 / 1000, "-", "-"
  printf "%-44s %12.2f %12s %8s  (goal <= 5 ms)\n", "status change to last of 200 clients p99, ms", p99 / 1000, "-", "-"
}'
