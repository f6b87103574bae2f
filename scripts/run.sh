#!/usr/bin/env bash
# Installs what is missing, builds and runs velmod in the foreground.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/packages.sh run
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_BUILD_TESTS=OFF >/dev/null
cmake --build build/run -j "$(nproc)"
if [ ! -x build/run/service/velmod ]; then
  echo "velmod is not built yet" >&2
  exit 1
fi
