#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, a
# sanitizer build, the web UI in headless Chromium, the Windows build with its
# service and certificate utility tests under Wine, and a bounded run of the
# fuzz targets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/packages.sh test
export JOBS=${JOBS:-$(nproc)}
jobs=$JOBS
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/velmod-ccache}
# Paths below the checkout are hashed relative to it, so another clone of the
# same sources reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build() { # build <dir> <optimisation> <cmake args...>
  local dir=$1 opt=$2; shift 2
  # Line tables only: enough for stack traces, far cheaper to compile than full debug info.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG" \
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# playwright-core for the browser suite (tests/browser, run by ctest), at the
# version of the committed lock file; it brings no browser.
command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q npm
(cd tests/browser && timeout 300 npm ci --no-audit --no-fund --loglevel=error)

# The Windows libraries (built once per machine, then cached) build at the
# lowest priority from the start: they take the processor time that the test
# runs leave idle, and the Windows stage waits for them.
mkdir -p build
setsid nice -n 19 scripts/windows-deps.sh >build/windows-deps.log 2>&1 &
windows_deps=$!
trap 'kill -- -"$windows_deps" 2>/dev/null || true' EXIT

status=0
# stage <name>: prints how long the stage before it took.
stage_start=0
stage() { echo "stage time: $1: $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }
stage "set-up"

build build/release -O2
stage "release build"
(cd build/release && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
stage "release tests"
scripts/webui-check.sh build/release/service/webui || status=1
stage "web UI check"

build build/sanitize -O1 -DORVI_SANITIZE=ON
stage "sanitizer build"
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
stage "sanitizer tests"

wait "$windows_deps" || cat build/windows-deps.log
stage "windows libraries"
if scripts/windows-build.sh; then
  stage "windows build"
  if [ -f service/main.cpp ]; then
    scripts/windows-smoke.sh build/windows/service/velmod.exe || status=1
  fi
  if [ -f certificate_utility/main.cpp ]; then
    scripts/windows-certificate-utility.sh build/windows/service || status=1
  fi
  stage "windows tests"
else
  status=1
  stage "windows build"
fi

scripts/fuzz.sh || status=1
stage "fuzz"

exit $status
