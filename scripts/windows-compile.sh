#!/usr/bin/env bash
# Compiles every source of the libraries and programs for Windows with the
# mingw-w64 cross compiler, against the Windows OpenSSL and Boost libraries of
# scripts/windows-deps.sh (built once per machine, then cached); sources are
# compiled eight to a unit (a unity build), which halves the processor time.
# Fails when a source does not compile; every failing source is reported.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}
deps=$(scripts/windows-deps.sh)
toolchain=()
[ -f build/windows/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
cmake -S . -B build/windows "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DORVI_WINDOWS_DEPS="$deps" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8 \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
if ! cmake --build build/windows -j "$jobs" --target orvi_compile_all -- -k; then
  echo "windows compile: FAILED" >&2
  exit 1
fi
echo "windows compile: every source compiled"
