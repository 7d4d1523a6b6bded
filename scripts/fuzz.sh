#!/usr/bin/env bash
# Fuzzes the command parser (and the response writer behind it) with libFuzzer for a bounded time,
# starting from the committed seed corpus of real command texts. Fails on any finding; the input
# that caused it is kept under build/fuzz/artifacts/ and belongs in the parser's regression tests.
#   scripts/fuzz.sh [seconds]      (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
seeds=comm/messages/msgreader/fuzz/corpus

cmake -S comm/messages/msgreader/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"

# New inputs go to a scratch corpus; the committed seeds are only read.
mkdir -p "$build/corpus" "$build/artifacts"
"$build/msgreader_fuzz" "$build/corpus" "$seeds" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=3072 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1
echo "fuzz: msgreader ran ${seconds}s without findings"
