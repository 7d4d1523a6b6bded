#!/usr/bin/env bash
# Installs what is needed, builds both configurations and runs the whole suite in parallel in each:
# the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer) and the release
# configuration (optimised, benchmarks included); races and leaks show in one and not the other.
# Each suite runs with a TMPDIR of its own that must be empty afterwards: tests leave nothing behind.
# A failure in either configuration fails the script, after both have run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/check-layering.sh
./scripts/install-deps.sh
jobs=$(nproc)
presets=(test release)

for preset in "${presets[@]}"; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
done

scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT

# Runs one configuration's suite in a fresh TMPDIR; fails when a test fails or leaves anything there.
run_suite() {
  local preset=$1 tmp left status=0
  tmp=$(mktemp -d -t "agent-suite-$preset.XXXXXX")
  scratch+=("$tmp")
  TMPDIR="$tmp" ctest --preset "$preset" -j "$jobs" || status=1
  left=$(find "$tmp" -mindepth 1 -maxdepth 1)
  if [ -n "$left" ]; then
    echo "test.sh: the $preset suite left these behind in its TMPDIR:" >&2
    echo "$left" >&2
    status=1
  fi
  return "$status"
}

failed=()
for preset in "${presets[@]}"; do
  echo "== suite: $preset"
  run_suite "$preset" || failed+=("$preset")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "test.sh: the suite failed in: ${failed[*]}" >&2
  exit 1
fi

# A bounded run of the command-parser fuzzer (clang, libFuzzer) on its seed corpus.
./scripts/fuzz.sh 60
