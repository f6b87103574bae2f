#!/usr/bin/env bash
# Compiles every source for Windows with the mingw-w64 cross compiler.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build/windows-compile -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DORVI_WINDOWS_COMPILE_ONLY=ON \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build/windows-compile -j "$(nproc)"
echo "windows compile: every source compiled"
