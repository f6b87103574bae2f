#!/usr/bin/env bash
# Builds the Windows programs (velmod.exe, ...) into build/windows, statically
# linked: first every source is compiled (scripts/windows-compile.sh), then linked.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/windows-compile.sh
cmake --build build/windows -j "${JOBS:-$(nproc)}"
find build/windows -maxdepth 2 -name '*.exe' -printf 'windows build: %p (%s bytes)\n'
