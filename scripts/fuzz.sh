#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time (FUZZ_SECONDS, default 60) on
# its seed corpus, all at once (FUZZ_JOBS at a time). Fails on any crash, leak,
# timeout or sanitizer report. A unit taking FUZZ_UNIT_TIMEOUT seconds (default
# 10) is a hang; libFuzzer counts them on the wall clock, so a run at a low
# priority beside other work needs more.
# Usage: scripts/fuzz.sh [build folder]: the targets of a build configured with
# clang and -DORVI_FUZZ=ON (such as the sanitizer build of scripts/test.sh);
# without one, they are built in build/fuzz.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${FUZZ_SECONDS:-60}
unit_timeout=${FUZZ_UNIT_TIMEOUT:-10}
build_jobs=${JOBS:-$(nproc)}
build=${1:-build/fuzz}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/velmod-ccache}

if [ $# -eq 0 ]; then
  # Line tables only, as in the test builds: enough for the reports' stack traces.
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    -DORVI_FUZZ=ON -DORVI_BUILD_TESTS=OFF -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
fi
cmake --build "$build" --target fuzz_targets -j "$build_jobs"

targets=()
for dir in fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done
jobs=${FUZZ_JOBS:-${#targets[@]}}

run_one() { # run_one <target>: fuzz one target; its log goes to build/fuzz/logs
  local name=$1 work="$build/work/$1" log="$build/logs/$1.log"
  rm -rf "$work" && mkdir -p "$work" "$build/logs"
  if ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb=2048 -max_len=4096 \
       -print_final_stats=1 -artifact_prefix="$build/logs/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED (see $log)"
    tail -n 40 "$log"
    return 1
  fi
}

status=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" & pids+=($!) names+=("$name")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status
