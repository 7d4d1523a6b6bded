#!/usr/bin/env bash
# One way up from the platform layer: the system's code calls the Windows-shaped functions of
# platform/ and its own helpers, as the Windows program would, never the layer's C++ internals.
# Fails, listing the offending lines, when code outside platform/ and tools/ (tests, benchmarks,
# fuzz targets and test kits aside)
#   - names the layer's namespace (`plat::`, `namespace plat`, `using namespace plat`), or
#   - includes a header of the layer that holds only its internals: one that declares no
#     Windows-shaped function (no `extern "C"`) and keeps its declarations in namespace plat, or
#     anything of platform/testing.
# The tools (tools/: the sysroot tool, the management peer, the proxy, the test PKI) are not the
# system's code and may use the layer's internals.
# Usage: scripts/check-layering.sh [source-root]
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

# Every C++ source of the system's code.
system_sources() {
  find . \( -path ./platform -o -path ./tools -o -path ./build -o -path ./.git \
            -o -name tests -o -name bench -o -name fuzz -o -name testing \) -prune \
       -o -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print |
    sed 's|^\./||' | sort
}

# The layer's headers that hold only its internals.
internal_headers() {
  find platform \( -name tests -o -name bench -o -name fuzz -o -name testing \) -prune \
       -o -type f -name '*.h' -print | sort |
    while read -r header; do
      if ! grep -q 'extern "C"' "$header" && grep -Eq '^namespace plat([[:space:]:{]|$)' "$header"; then
        echo "$header"
      fi
    done
}

mapfile -t sources < <(system_sources)
if [ ${#sources[@]} -eq 0 ]; then
  echo "check-layering: no sources found under $root" >&2
  exit 2
fi

mapfile -t internal < <(internal_headers)
found=$( {
  grep -nE '(^|[^[:alnum:]_])plat::|namespace[[:space:]]+plat([^[:alnum:]_]|$)' "${sources[@]}" || true
  for header in "${internal[@]}"; do
    grep -nF "#include \"$header\"" "${sources[@]}" || true
  done
  grep -nE '#[[:space:]]*include[[:space:]]*"platform/testing/' "${sources[@]}" || true
} | sort -t: -k1,1 -k2,2n -u)

if [ -n "$found" ]; then
  echo "check-layering: the system's code reaches into the platform layer's internals." >&2
  echo "Call the Windows-shaped functions (or the system's own helpers) instead:" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-layering: the system's code uses only the layer's Windows-shaped interface."
