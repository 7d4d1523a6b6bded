#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer for a bounded time: builds the tree with clang
# in the fuzzing configuration (cmake/fuzz.cmake), then runs all targets at once, each from its
# committed seed corpus. Fails on any finding; the input that caused it is kept under
# build/fuzz/artifacts/ and belongs in the owning component's regression tests.
#   scripts/fuzz.sh [seconds]      (default 60)
#
# Memory: AddressSanitizer records the call stack of every allocation and every release in a store
# that only grows (its "stack depot"), and takes those stacks by following frame pointers. The
# Debian libraries the parsers call into (jsoncpp, the C++ runtime) are built without frame
# pointers, so a stack followed through them goes on into whatever their registers held: nearly
# every run then records stacks never seen before. That, not a leak (LeakSanitizer stays on), is why
# the command parser's target grew from 0.6 GB (the release quarantine filling up) to 1.5 GB within
# four minutes (6 to 11 million stored stacks). Two frames of allocation stack (allocator and caller)
# keep the store small and the speed; rerun an artifact with ASAN_OPTIONS=fast_unwind_on_malloc=0
# for whole allocation stacks. With the default 256 MB quarantine a target stays near 0.6 GB, and the
# 2 GB limit per target keeps all of them together within the machine's memory.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
rss_limit_mb=2048

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DAGENT_FUZZ=ON -DAGENT_TESTS=OFF -DAGENT_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers

# New inputs go to a scratch corpus per target; the committed seeds are only read. Each target's
# simulated machine lives in its own temporary folder, removed here whatever happened to the run.
mkdir -p "$build/artifacts" "$build/logs"
tmp="$build/tmp"
rm -rf "$tmp"
trap 'rm -rf "$tmp"' EXIT
export ASAN_OPTIONS="malloc_context_size=2:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

declare -A pids
while read -r name max_len seeds; do
  [ -n "$name" ] || continue
  mkdir -p "$build/corpus/$name" "$tmp/$name"
  TMPDIR="$(realpath "$tmp/$name")" "$build/fuzz/$name" "$build/corpus/$name" "$seeds" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb="$rss_limit_mb" \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 >"$build/logs/$name.log" 2>&1 &
  pids[$name]=$!
done <"$build/fuzz/targets.txt"

failed=()
for name in "${!pids[@]}"; do
  if wait "${pids[$name]}"; then
    peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$build/logs/$name.log")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.log")
    echo "fuzz: $name ran ${seconds}s, ${runs:-?} inputs, peak RSS ${peak:-?} MB, no findings"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED (log: $build/logs/$name.log)"
    grep -E "==FUZZ PROPERTY BROKEN==|ERROR: |SUMMARY: |Test unit written to" "$build/logs/$name.log" | head -n 8 || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs under $build/artifacts/"
  exit 1
fi
echo "fuzz: ${#pids[@]} targets ran ${seconds}s each without findings"
