#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs velmod in the foreground:
# installs what is missing, builds, creates a certificate and key beside the
# executable when there are none, and uses run/ProgramData as ProgramData.
# Ctrl-C stops it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/run.sh needs root: velmod runs only with administrator rights (try: sudo scripts/run.sh)" >&2
  exit 1
fi
scripts/packages.sh run
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build/run -j "${JOBS:-$(nproc)}"
bin=build/run/service
if [ ! -x "$bin/velmod" ]; then
  echo "velmod is not built yet" >&2
  exit 1
fi

if [ ! -f "$bin/ssl_cert.pem" ] || [ ! -f "$bin/ssl_key.pem" ]; then
  echo "creating a self-signed certificate for localhost in $bin"
  rm -f "$bin/ssl_cert.pem" "$bin/ssl_key.pem"
  (umask 077 && openssl req -x509 -newkey rsa:2048 -sha256 -days 825 -nodes \
    -keyout "$bin/ssl_key.pem" -out "$bin/ssl_cert.pem" \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null)
  chmod 0600 "$bin/ssl_key.pem"
  chmod 0644 "$bin/ssl_cert.pem"
fi

export ProgramData="$top/run/ProgramData"
mkdir -p "$ProgramData"
echo "ProgramData: $ProgramData"
echo "velmod listens on https://127.0.0.1:9250 (Ctrl-C stops it)"
exec "$bin/velmod"
