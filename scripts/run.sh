#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs velmod in the foreground:
# installs what is missing, builds, creates a certificate and key beside the
# executable with certificate_utility --generate when there are none, and uses
# /var/lib/velmod-run/ProgramData as ProgramData.
# Ctrl-C stops it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/run.sh needs root: velmod runs only with administrator rights (try: sudo scripts/run.sh)" >&2
  exit 1
fi
scripts/packages.sh run
# The compiler and linker of the test run.
CC=clang CXX=clang++ cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld >/dev/null
cmake --build build/run -j "${JOBS:-$(nproc)}"
bin=build/run/service
if [ ! -x "$bin/velmod" ] || [ ! -x "$bin/certificate_utility" ]; then
  echo "velmod or certificate_utility is not built yet" >&2
  exit 1
fi

# velmod refuses a data folder that anyone but root could change or swap,
# which a folder of this checkout is when a user owns it.
export ProgramData=/var/lib/velmod-run/ProgramData
install -d -m 0755 -o root -g root /var/lib/velmod-run "$ProgramData"
if [ ! -f "$bin/ssl_cert.pem" ] || [ ! -f "$bin/ssl_key.pem" ]; then
  echo "creating a self-signed certificate for localhost in $bin"
  "$bin/certificate_utility" --generate
fi

echo "ProgramData: $ProgramData"
echo "velmod listens on https://127.0.0.1:9250 (Ctrl-C stops it)"
exec "$bin/velmod"
