#!/usr/bin/env bash
# The README's run command as a test: runs scripts/demo.sh against a finished build (no package
# installation, no build), then holds the peer's record to what the demo promises: a registration, a
# heartbeat, the queued command handed out and its acknowledgement. Leaves nothing behind.
#
#   scripts/demo-check.sh <build folder>
set -uo pipefail

BUILD="${1:?usage: demo-check.sh <build folder>}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/agent-demo-check.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

"$ROOT/scripts/demo.sh" --no-deps --build-dir "$BUILD" --work "$WORK"
status=$?
if [[ $status -ne 0 ]]; then
  echo "demo-check: the demo exited with $status; the peer's record:"
  cat "$WORK/peer/peer.log" 2>/dev/null
  for log in "$WORK"/machine/svcmgr/*.log; do
    [[ -f "$log" ]] && { echo "--- $log"; tail -n 60 "$log"; }
  done
  # The agent's trace log is UTF-16LE.
  log="$WORK/machine/c/Program Files/Vuzori/Agent/eventlog/agentsvc.log"
  [[ -f "$log" ]] && { echo "--- $log"; iconv -f UTF-16LE -t UTF-8 "$log" | tail -n 60; }
  exit 1
fi
record="$WORK/peer/peer.log"
for expected in 'regClient \(registration\)' 'heartbeat' 'queued command 201 \(guid DEMO-COMMAND-0001\)' \
                'cmdAck.*acknowledges command guid DEMO-COMMAND-0001 with status'; do
  if ! grep -qE "$expected" "$record"; then
    echo "demo-check: the peer's record lacks /$expected/:"
    cat "$record"
    exit 1
  fi
done
echo "demo-check: the peer's record shows the registration, a heartbeat, the command and its acknowledgement"
