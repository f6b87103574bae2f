#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the release programs
# with the tests that drive them against real peers, the whole test suite and
# the fuzz targets in one sanitizer build, the web UI in headless Chromium, and
# the Windows build with its service and certificate utility tests under Wine,
# and the tests again under ThreadSanitizer, built with GCC (TSAN=0 leaves
# them out).
#
# Work that mostly waits (tests against real peers) runs beside work that only
# computes (builds), which runs at the lowest priority so that it takes only
# the processor time the tests leave idle:
#   release build
#   release tests, web UI check    | sanitizer build (nice)
#   sanitizer tests                | Windows libraries and build, ThreadSanitizer build (nice)
#   ThreadSanitizer tests | Windows tests (each once built) | the build left, fuzz run (nice)
# The Windows libraries (built once per machine, then cached) start at once,
# also at the lowest priority.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# What the builds need first; the peers and browsers that only the tests
# need install during the release build.
scripts/packages.sh build
export JOBS=${JOBS:-$(nproc)}
jobs=$JOBS
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/velmod-ccache}
# Paths below the checkout are hashed relative to it, so another clone of the
# same sources reuses the cache; precompiled headers need the sloppiness.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# A miss is hashed from the compiler's own list of headers (-MD), not from a
# preprocessor run of its own: on an empty cache that run cost half as much
# again as the compiling.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}

# The builds' commands (compilers, linkers): glibc's allocator asks the
# system for transparent huge pages where it gives them on request, which
# spares most page faults (clang took 13 % less time on a test source, GCC
# 4 %, AMD EPYC virtual machine, 2026-12-17). The tests run without it, as
# the programs ship.
built=(env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)

configure() { # configure <dir> <clang|gcc> <optimisation> <cmake args...>
  local dir=$1 cc=$2 cxx opt=$3; shift 3
  case $cc in clang) cxx=clang++ ;; gcc) cxx=g++ ;; esac
  # A folder configured for Make before is started again.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # Line tables only: enough for stack traces, far cheaper to compile than full debug info.
  CC=$cc CXX=$cxx cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt -g1" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "$@" >/dev/null
}
# Sources n to a unit (CMake's unity build): TSAN_UNITY_BATCH for the
# ThreadSanitizer build (GCC), 16 by default; UNITY_BATCH for the clang
# sanitizer build, off by default. GCC pays for each source what clang's
# precompiled header spares it (it loads a header of 400 MB, and instantiates
# and instruments the same Asio and Beast templates again): units of eight cut
# that build's processor time by more than half, of sixteen by a sixth more
# (docs/test-run.md). For clang the precompiled headers
# leave units little to save, and a program then links every unit it touches
# whole, sanitizer code and all (a cold sanitizer build took as long, its
# links three times as long and its programs ten times the size;
# docs/test-run.md). The release build compiles each source on its own always,
# as velmod is built to ship: a source that lacks an include fails there, and
# its code order list (service/velmod.order) names functions that a unit's
# inlining takes away.
unity_options() { # unity_options <batch>: the CMake options for it
  if [ "$1" = 0 ]; then
    echo -DCMAKE_UNITY_BUILD=OFF
  else
    echo -DCMAKE_UNITY_BUILD=ON "-DCMAKE_UNITY_BUILD_BATCH_SIZE=$1"
  fi
}
read -ra unity <<<"$(unity_options "${UNITY_BATCH:-0}")"
read -ra tsan_unity <<<"$(unity_options "${TSAN_UNITY_BATCH:-16}")"

mkdir -p build
background=()
trap 'for p in "${background[@]}"; do kill -- -"$p" 2>/dev/null || true; done' EXIT

# The test peers, then playwright-core for the browser suite (tests/browser,
# run by ctest) at the version of the committed lock file; it brings no
# browser. At normal priority: it mostly waits for the disk and the network.
setsid bash -c 'scripts/packages.sh test &&
  cd tests/browser && timeout 300 npm ci --no-audit --no-fund --loglevel=error' >build/packages.log 2>&1 &
packages=$!
background+=("$packages")
# background <log> <command...>: runs a command at the lowest priority in a
# process group of its own; its pid is in $last.
background() {
  local log=$1; shift
  # A new session is a scheduling group of its own, which the kernel weighs
  # against ours whatever the nice value inside it: the group is lowered too.
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 "$@"' background "$@" >"$log" 2>&1 &
  last=$!
  background+=("$last")
}

# seed_costs <from> <to>: a build that has no test times of its own yet
# takes those of the build before, so that ctest starts the longest tests
# first instead of ending on one while the other processors wait.
seed_costs() {
  local f=Testing/Temporary/CTestCostData.txt
  if [ -f "$1/$f" ] && [ ! -f "$2/$f" ]; then
    mkdir -p "$2/Testing/Temporary"
    cp "$1/$f" "$2/$f"
  fi
}

status=0
# stage <name>: prints how long the stage before it took.
# (SECONDS counts from the start of this script.)
stage_start=0
stage() { echo "stage time: $1: $((SECONDS - stage_start)) s"; stage_start=$SECONDS; }
stage "set-up"

background build/windows-deps.log "${built[@]}" scripts/windows-deps.sh

# The release programs, and the tests that run them with real peers: browsers,
# openvpn, stunnel4, tinyproxy, ROUTE. Every test also runs in the sanitizer
# build (but the logging tests' run under libfaketime, which needs this one).
# The test code itself is not optimised: it only drives the programs.
configure build/release clang "-O2 -DNDEBUG" -DORVI_TEST_CODE_OPTIONS=-O0 -DCMAKE_UNITY_BUILD=OFF \
  "-DORVI_TEST_FOLDERS=^(browser|certificate_utility|service|shared/process|shared/logging|vpn_client/controller)(/|$)"
"${built[@]}" cmake --build build/release -j "$jobs"
stage "release build"
if ! wait "$packages"; then
  cat build/packages.log
  echo "test packages: FAILED"
  exit 1
fi
stage "test packages (rest)"

# The sanitizer build: every test, and the fuzz targets (their libraries are
# instrumented for coverage, which the tests do not mind). The test code has
# AddressSanitizer only: UndefinedBehaviorSanitizer's checks there would find
# faults of the tests alone, and cost a fifth of its compile time.
configure build/sanitize clang "-O0 -DNDEBUG" -DORVI_SANITIZE=ON -DORVI_FUZZ=ON "${unity[@]}" \
  -DORVI_TEST_CODE_OPTIONS=-fno-sanitize=undefined
background build/sanitize-build.log "${built[@]}" cmake --build build/sanitize -j "$jobs"
sanitize_build=$last

(cd build/release && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
stage "release tests"
scripts/webui-check.sh build/release/service/webui || status=1
stage "web UI check"

if ! wait "$sanitize_build"; then
  tail -n 100 build/sanitize-build.log
  echo "sanitizer build: FAILED"
  exit 1
fi
stage "sanitizer build (rest)"

# The Windows libraries and programs build while the sanitizer tests run.
# (scripts/windows-deps.sh waits on its lock for the libraries' build.)
background build/windows-build.log "${built[@]}" scripts/windows-build.sh
windows_build=$last

# The ThreadSanitizer build, beside it: the libraries, the programs the tests
# start and every test (TSAN_SKIP_FOLDERS, a regular expression over the
# folders below tests/, leaves some out), no fuzz target. It is the GCC build
# of the run (the Windows programs' compiler): code whose meaning depends on
# the compiler fails here. The libraries and programs at -Og: a tenth less to
# compile than -O1, and the tests took as long (docs/test-run.md). The test
# code is instrumented as the rest (it starts threads too), unoptimised: it
# only drives.
tsan=${TSAN:-1}
if [ "$tsan" = 1 ]; then
  configure build/tsan gcc "-Og -DNDEBUG" -DORVI_TSAN=ON -DORVI_TEST_CODE_OPTIONS=-O0 -DORVI_TEST_FOLDERS= "${tsan_unity[@]}" \
    "-DORVI_TEST_SKIP_FOLDERS=${TSAN_SKIP_FOLDERS-}"
  background build/tsan-build.log "${built[@]}" cmake --build build/tsan -j "$jobs"
  tsan_build=$last
fi

seed_costs build/release build/sanitize
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
stage "sanitizer tests"

# From here the ThreadSanitizer build goes ahead of the Windows one (a weight
# of 110 against 15), so that its tests start sooner and the Windows build
# takes the time they leave idle while they wait on their peers.
if [ "$tsan" = 1 ] && [ -d "/proc/$tsan_build" ]; then
  echo 10 >"/proc/$tsan_build/autogroup" 2>/dev/null || true
  renice -n 10 -g "$tsan_build" >/dev/null 2>&1 || true
fi

# The last stage: each part starts as soon as what it needs is built, and
# the parts run side by side, for the ThreadSanitizer and Windows tests
# mostly wait on their peers. A build still going takes the processor time
# they leave, at the lowest priority, as do the fuzz targets: each replays its
# whole corpus first and then fuzzes for its time (scripts/fuzz.sh). Every
# part writes to a log of its own, printed whole once all have ended.
# Beside the tests a fuzz unit may wait seconds for a core: only a unit that
# takes minutes is taken for a hang.
fuzz_unit_timeout=180

# Every process of the ThreadSanitizer tests writes its reports to a file of
# its own (the programs the tests start too, whose output the tests may not
# show): any such file fails the stage. tests/tsan.supp names what the
# uninstrumented Boost and OpenSSL libraries do unseen.
# The tests that drive real browsers (the web UI, and the pairs the
# certificate utility makes) run in the release and sanitizer builds only
# (TSAN_SKIP_TESTS, a regular expression over test names): the browsers' own
# work is most of what they cost, and the threads of velmod's server meet
# their requests, WebSockets and closes in the load, WebSocket and local
# server tests too.
tsan_skip_tests=${TSAN_SKIP_TESTS-'^(browser_suite|cases/(chromium_browser|firefox_browser|firefox_frames))\.'}
tsan_tests() {
  rm -rf build/tsan-reports
  seed_costs build/sanitize build/tsan
  mkdir -p build/tsan-reports
  local result=0 skip=()
  [ -n "$tsan_skip_tests" ] && skip=(-E "$tsan_skip_tests")
  (cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp log_path=$top/build/tsan-reports/report" \
    ctest -j "$jobs" --output-on-failure --timeout 300 "${skip[@]}") || result=1
  if compgen -G 'build/tsan-reports/report*' >/dev/null; then
    cat build/tsan-reports/report*
    echo "ThreadSanitizer: reports above"
    result=1
  fi
  return $result
}
windows_tests() {
  local result=0
  grep '^windows' build/windows-build.log || true
  if [ -f service/main.cpp ]; then
    scripts/windows-smoke.sh build/windows/service/velmod.exe || result=1
  fi
  if [ -f certificate_utility/main.cpp ]; then
    scripts/windows-certificate-utility.sh build/windows/service || result=1
  fi
  return $result
}
# part <name> <log> <command...>: runs a part at normal priority; its pid is in $last.
declare -A part_log
part() {
  local name=$1 log=$2; shift 2
  (
    started=$SECONDS result=0
    "$@" || result=1
    echo "part time: $name: $((SECONDS - started)) s"
    exit $result
  ) >"$log" 2>&1 &
  last=$!
  part_log[$last]=$log
}
building=("$windows_build")
[ "$tsan" = 1 ] && building+=("$tsan_build")
parts=()
while [ ${#building[@]} -gt 0 ]; do
  finished=
  if wait -n -p finished "${building[@]}"; then ok=1; else ok=0; fi
  remaining=()
  for p in "${building[@]}"; do [ "$p" = "$finished" ] || remaining+=("$p"); done
  building=("${remaining[@]}")
  if [ "$finished" = "$windows_build" ]; then
    stage "windows build (rest)"
    if [ "$ok" = 1 ]; then
      part "windows tests" build/windows-tests.log windows_tests
      parts+=("$last")
    else
      status=1
      cat build/windows-deps.log
      tail -n 100 build/windows-build.log
    fi
  else
    stage "ThreadSanitizer build (rest)"
    if [ "$ok" = 1 ]; then
      part "ThreadSanitizer tests" build/tsan-tests.log tsan_tests
      parts+=("$last")
      background build/fuzz.log env FUZZ_UNIT_TIMEOUT="$fuzz_unit_timeout" scripts/fuzz.sh build/sanitize
      fuzz=$last
    else
      status=1
      tail -n 100 build/tsan-build.log
      echo "ThreadSanitizer build: FAILED"
    fi
  fi
done
if [ -z "${fuzz-}" ]; then
  background build/fuzz.log env FUZZ_UNIT_TIMEOUT="$fuzz_unit_timeout" scripts/fuzz.sh build/sanitize
  fuzz=$last
fi
part_log[$fuzz]=build/fuzz.log
parts+=("$fuzz")
for p in "${parts[@]}"; do
  wait "$p" || status=1
  cat "${part_log[$p]}"
done
stage "ThreadSanitizer tests, windows tests, fuzz"

echo "total time: $SECONDS s"
exit $status
