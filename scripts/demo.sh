#!/usr/bin/env bash
# The agent's whole run on this machine, from a fresh checkout: installs the packages, builds the
# release configuration, creates a simulated machine, starts the management-server peer on this host,
# lays the agent out in the machine as an installation would (tools/agentlayout), installs and
# starts the agent's service, and shows the agent registering, heartbeating, receiving a command
# from the peer and acknowledging it, as it happens; then stops and removes the service and says
# where the logs are.
#
#   scripts/demo.sh [--keep-running] [--no-deps] [--build-dir DIR] [--work DIR]
#
#   --keep-running  after the first acknowledgement, keep the agent running against the peer until
#                   Ctrl-C; queue commands meanwhile by dropping JSON files into the peer's inbox
#   --no-deps       skip scripts/install-deps.sh (the packages are there already)
#   --build-dir DIR use this build (its tools/, agent/ and system/ folders) and build nothing
#   --work DIR      keep the machine, the peer's record and the logs in DIR (default: a new folder
#                   under ${TMPDIR:-/tmp}, kept after the run so that the logs can be read)
#
# Exit code 0 when the peer has seen the registration, a heartbeat, the command and its
# acknowledgement, and the service was stopped and removed cleanly.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KEEP_RUNNING=0
DEPS=1
BUILD=""
WORK=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --keep-running) KEEP_RUNNING=1 ;;
    --no-deps) DEPS=0 ;;
    --build-dir) BUILD="$(cd "$2" && pwd)"; shift ;;
    --work) WORK="$2"; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# Time limits for what the agent must show (seconds). The first heartbeat follows the registration's
# settings: the tenant file asks for one a minute.
REGISTER_WITHIN=30
HEARTBEAT_WITHIN=150
ACK_WITHIN=150

STEP=0
step() { STEP=$((STEP + 1)); printf '\n[%d] %s\n' "$STEP" "$*"; }
ok() { printf '    ok: %s\n' "$*"; }
fail() {
  printf '    FAILED: %s\n' "$*"
  [[ -n "${WORK:-}" ]] && printf '    the logs are in %s\n' "$WORK"
  exit 1
}

if [[ -z "$WORK" ]]; then
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/agent-demo.XXXXXX")"
else
  mkdir -p "$WORK"
  WORK="$(cd "$WORK" && pwd)"
fi
MACHINE="$WORK/machine"
PEER="$WORK/peer"
INBOX="$PEER/inbox"
PEER_LOG="$PEER/peer.log"
mkdir -p "$PEER" "$INBOX"

PEER_PID=""
WATCH_PID=""
SERVICE_UP=0
cleanup() {
  set +e
  if [[ "$SERVICE_UP" == 1 ]]; then
    "$AGENTSVC" -stop >/dev/null 2>&1 7>&-
    "$AGENTSVC" -uninstall >/dev/null 2>&1 7>&-
  fi
  [[ -n "$WATCH_PID" ]] && kill "$WATCH_PID" 2>/dev/null
  exec 7>&- 2>/dev/null  # the peer serves until its standard input closes
  [[ -n "$PEER_PID" ]] && wait "$PEER_PID" 2>/dev/null
}
trap cleanup EXIT

echo "Client agent demo: working folder $WORK"

if [[ "$DEPS" == 1 ]]; then
  step "Installing the packages the build needs (scripts/install-deps.sh)"
  if [[ $EUID -eq 0 ]]; then "$ROOT/scripts/install-deps.sh" >"$WORK/install-deps.log" 2>&1 ||
    fail "install-deps.sh (see $WORK/install-deps.log)"
  else sudo "$ROOT/scripts/install-deps.sh" >"$WORK/install-deps.log" 2>&1 ||
    fail "install-deps.sh (see $WORK/install-deps.log)"
  fi
  ok "packages installed"
fi

if [[ -z "$BUILD" ]]; then
  step "Building the release configuration (build/release; a few minutes the first time)"
  (cd "$ROOT" && cmake --preset release && cmake --build --preset release -j"$(nproc)") >"$WORK/build.log" 2>&1 ||
    fail "the build (see $WORK/build.log)"
  BUILD="$ROOT/build/release"
  ok "built into $BUILD"
else
  step "Using the build in $BUILD"
  for f in tools/sysroot tools/mgmtpeer tools/agentlayout agent/agentsvc.exe agent/agentengine.dll system/svcmon; do
    [[ -e "$BUILD/$f" ]] || fail "$BUILD/$f is missing: build it first"
  done
  ok "its tools, agent folder and system libraries are there"
fi

step "Creating a simulated Windows machine (tools/sysroot, profile win10-pro-x64)"
"$BUILD/tools/sysroot" create "$MACHINE" --profile win10-pro-x64 >"$WORK/sysroot.log" 2>&1 ||
  fail "tools/sysroot (see $WORK/sysroot.log)"
ok "system root $MACHINE"
export AGENT_SYSROOT="$MACHINE"
# The machine's system libraries are the build's platform layer.
export LD_LIBRARY_PATH="$BUILD/system${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

step "Starting the management-server peer (tools/mgmtpeer)"
mkfifo "$WORK/peer.in"
# On one of this host's own addresses when it has one besides the loopback: the agent's address
# towards a server on the loopback would be 127.0.0.1, which it takes for "not yet known" and asks again.
"$BUILD/tools/mgmtpeer" --address host --folder "$PEER" --journal --inbox "$INBOX" <"$WORK/peer.in" >"$PEER_LOG" 2>&1 &
PEER_PID=$!
# Held open for the peer's life: it serves until its standard input closes. Nothing started from
# here on may keep a copy of it.
exec 7>"$WORK/peer.in"
for _ in $(seq 1 100); do
  grep -q "listening on" "$PEER_LOG" 2>/dev/null && break
  kill -0 "$PEER_PID" 2>/dev/null || fail "the peer ended (see $PEER_LOG)"
  sleep 0.1
done
LISTEN_LINE="$(grep -m1 "listening on" "$PEER_LOG")" || fail "the peer did not start (see $PEER_LOG)"
ADDRESS="$(sed -E 's/.*listening on ([0-9.]+):([0-9]+).*/\1/' <<<"$LISTEN_LINE")"
PORT="$(sed -E 's/.*listening on ([0-9.]+):([0-9]+).*/\2/' <<<"$LISTEN_LINE")"
CA="$(sed -E 's/.* ca=(.*)$/\1/' <<<"$LISTEN_LINE")"
ok "peer on https://$ADDRESS:$PORT, its CA in $CA"
if [[ "$ADDRESS" == 127.0.0.1 ]]; then
  # No address but the loopback: the agent asks for its own address seven times, 5 s apart, before
  # each document that carries it.
  echo "    (this host has no address besides the loopback: the agent's documents wait 35 s each)"
  REGISTER_WITHIN=$((REGISTER_WITHIN + 60))
  HEARTBEAT_WITHIN=$((HEARTBEAT_WITHIN + 120))
  ACK_WITHIN=$((ACK_WITHIN + 120))
fi
# From here on every request the peer gets is shown as it arrives.
# The watcher must not hold the peer's standard input (fd 7), or the peer would never see it close;
# it ends with this script.
{ tail --pid=$$ -n +1 -f "$PEER_LOG" 2>/dev/null | grep --line-buffered '^peer: ' | sed -u 's/^/    /'; } 7>&- &
WATCH_PID=$!

step "Laying the agent out as an installation would (tools/agentlayout)"
AGENT_BIN_DIR="$BUILD/agent" "$BUILD/tools/agentlayout" --address "$ADDRESS" --port "$PORT" --ca "$CA" --heartbeat 1 \
  >"$WORK/layout.log" 2>&1 7>&- || fail "tools/agentlayout (see $WORK/layout.log)"
AGENT_FOLDER="$MACHINE/c/Program Files/Vuzori/Agent"
AGENTSVC="$AGENT_FOLDER/agentsvc.exe"
ok "agent folder C:\\Program Files\\Vuzori\\Agent, settings pointing at the peer, protection product stand-ins"

step "Installing the agent's service (agentsvc.exe -install)"
"$AGENTSVC" -install 7>&- | sed 's/^/    /' || fail "agentsvc.exe -install exited with $?"
SERVICE_UP=1
ok "service installed"

step "Starting the service (agentsvc.exe -start)"
START_AT=$(date +%s.%N)
"$AGENTSVC" -start 7>&- || fail "agentsvc.exe -start exited with $? (see $MACHINE/svcmgr/*.log)"
ok "service running"

# Waits until the peer's record holds a line matching $1, within $2 seconds.
await() {
  local pattern="$1" limit="$2" what="$3" started
  started=$(date +%s)
  until grep -qE "$pattern" "$PEER_LOG"; do
    (($(date +%s) - started > limit)) && fail "no $what within $limit s"
    sleep 0.2
  done
}

step "Waiting for the agent to register"
await '^peer: .* regClient' "$REGISTER_WITHIN" "registration"
REGISTERED_AT=$(date +%s.%N)
ok "registered ($(awk -v a="$START_AT" -v b="$REGISTERED_AT" 'BEGIN { printf "%.1f", b - a }') s after the start command)"

step "Queuing a command at the peer for the agent's next heartbeat (command 201 of the system context)"
cat >"$INBOX/demo-command.json" <<'EOF'
[{"cmdLogActn": 1, "cmdGuid": "DEMO-COMMAND-0001",
  "cmdPayload": {"cmd": {"id": 201, "context": 3, "type": 1, "data": {}}}}]
EOF
ok "$INBOX/demo-command.json"

step "Waiting for the command's acknowledgement"
await '^peer: .*cmdAck.*DEMO-COMMAND-0001' "$ACK_WITHIN" "acknowledgement of DEMO-COMMAND-0001"
ok "$(grep -m1 -E '^peer: .*cmdAck.*DEMO-COMMAND-0001' "$PEER_LOG" | sed -E 's/.*(acknowledges.*)/\1/')"

step "Waiting for a heartbeat (the tenant's interval is a minute)"
await '^peer: .*heartbeat' "$HEARTBEAT_WITHIN" "heartbeat"
ok "heartbeat received"

if [[ "$KEEP_RUNNING" == 1 ]]; then
  step "The agent keeps running against the peer; Ctrl-C ends the demo"
  echo "    queue a command: put a JSON array of commands into $INBOX/<name>.json, e.g."
  echo '    [{"cmdLogActn":1,"cmdGuid":"MY-GUID","cmdPayload":{"cmd":{"id":201,"context":3,"type":1,"data":{}}}}]'
  echo "    the peer hands it out with its next answer (the next heartbeat)"
  trap 'echo; echo "    interrupted: stopping"' INT
  while kill -0 "$PEER_PID" 2>/dev/null; do sleep 1 || break; done || true
  trap - INT
fi

step "Stopping the service (agentsvc.exe -stop)"
STOP_AT=$(date +%s.%N)
"$AGENTSVC" -stop 7>&- || fail "agentsvc.exe -stop exited with $?"
STOPPED_AT=$(date +%s.%N)
ok "service stopped in $(awk -v a="$STOP_AT" -v b="$STOPPED_AT" 'BEGIN { printf "%.1f", b - a }') s"

step "Removing the service (agentsvc.exe -uninstall)"
"$AGENTSVC" -uninstall 7>&- || fail "agentsvc.exe -uninstall exited with $?"
SERVICE_UP=0
ok "service removed"

kill "$WATCH_PID" 2>/dev/null || true
WATCH_PID=""
exec 7>&-
wait "$PEER_PID" 2>/dev/null || true
PEER_PID=""

echo
echo "Summary: the agent registered, acknowledged command DEMO-COMMAND-0001 and sent its heartbeat;"
echo "the peer saw $(grep -c '^peer: [0-9]' "$PEER_LOG") requests. Logs:"
echo "  agent's trace log        $AGENT_FOLDER/eventlog/agentsvc.log"
echo "  server link's own log    $AGENT_FOLDER/eventlog/serverlink.log"
echo "  service manager's log    $(ls "$MACHINE"/svcmgr/*.log 2>/dev/null | head -1)"
echo "  the peer's record        $PEER_LOG"
