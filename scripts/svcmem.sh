#!/usr/bin/env bash
# Where a running process's resident memory comes from: its totals (RSS, PSS and their parts, from
# /proc/<pid>/smaps_rollup), then its mappings grouped by what they hold (each file, the heap, malloc
# arenas, thread stacks, other anonymous memory), largest resident first; and its CPU time.
#
#   scripts/svcmem.sh [--top N] [--all] [--cpu SECONDS] [--root DIR] [PID]
#
#   PID           the process to measure; without it, the running agent service (agentsvc.exe started
#                 by the service manager, found by its service-name variable; exactly one must run)
#   --root DIR    only the agent service of the simulated machine DIR (its AGENT_SYSROOT)
#   --top N       list the N largest groups (default 25)
#   --all         list every group
#   --cpu SECONDS also count the CPU ticks (user + system) the process uses over that many seconds
#
# Figures are kB as the kernel reports them. Run as the process's owner or root.
set -euo pipefail

TOP=25
CPU_SECONDS=0
PID=""
ROOT_DIR=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --top) TOP="$2"; shift ;;
    --all) TOP=0 ;;
    --cpu) CPU_SECONDS="$2"; shift ;;
    --root) ROOT_DIR="$(cd "$2" 2>/dev/null && pwd -P)" || { echo "svcmem: no folder $2" >&2; exit 2; }; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "svcmem: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) PID="$1" ;;
  esac
  shift
done

if [[ -z "$PID" ]]; then
  found=()
  for dir in /proc/[0-9]*; do
    exe="$(readlink "$dir/exe" 2>/dev/null)" || continue
    [[ "${exe##*/}" == agentsvc.exe ]] || continue
    environment="$(tr '\0' '\n' <"$dir/environ" 2>/dev/null)" || continue
    grep -q '^AGENT_SERVICE_NAME=' <<<"$environment" || continue
    if [[ -n "$ROOT_DIR" ]]; then
      root="$(sed -n 's/^AGENT_SYSROOT=//p' <<<"$environment")"
      [[ -n "$root" && "$(cd "$root" 2>/dev/null && pwd -P)" == "$ROOT_DIR" ]] || continue
    fi
    found+=("${dir#/proc/}")
  done
  if [[ ${#found[@]} -ne 1 ]]; then
    echo "svcmem: ${#found[@]} running agent services (${found[*]:-none}); name the PID" >&2
    exit 1
  fi
  PID="${found[0]}"
fi
[[ -r "/proc/$PID/smaps" ]] || { echo "svcmem: cannot read /proc/$PID/smaps" >&2; exit 1; }

printf 'pid %s: %s\n' "$PID" "$(tr '\0' ' ' <"/proc/$PID/cmdline")"
printf 'threads %s\n' "$(ls "/proc/$PID/task" | wc -l)"
awk '/^(Rss|Pss|Pss_Anon|Pss_File|Shared_Clean|Shared_Dirty|Private_Clean|Private_Dirty|Anonymous|Swap):/ {
       printf "%-14s %8d kB\n", $1, $2 }' "/proc/$PID/smaps_rollup"

# Groups: the file's path for file mappings; anonymous ones by their neighbours: a malloc arena is the
# usable start of a 64 MiB reservation whose inaccessible rest ends on a 64 MiB boundary, and glibc
# puts a thread's stack right above its inaccessible guard page.
awk -v top="$TOP" '
  /^[0-9a-f]+-[0-9a-f]+ / {
    n++
    split($1, range, "-"); start[n] = range[1]; end[n] = range[2]; perms[n] = $2
    path[n] = ""
    if (NF >= 6) { path[n] = $6; for (i = 7; i <= NF; i++) path[n] = path[n] " " $i }
    next
  }
  /^Size:/ { sz[n] = $2 }
  /^Rss:/ { rss[n] = $2 }
  /^Pss:/ { pss[n] = $2 }
  /^Private_(Clean|Dirty):/ { priv[n] += $2 }
  END {
    for (i = 1; i <= n; i++) {
      name = path[i]
      if (name == "") {
        inaccessible = perms[i] ~ /^---/
        nextNone = i < n && path[i + 1] == "" && perms[i + 1] ~ /^---/ && start[i + 1] == end[i]
        prevNone = i > 1 && path[i - 1] == "" && perms[i - 1] ~ /^---/ && end[i - 1] == start[i]
        if (inaccessible) name = "[reserved, inaccessible]"
        else if (nextNone && end[i + 1] ~ /[048c]000000$/) name = "[malloc arenas]"
        else if (prevNone) name = "[thread stacks]"
        else name = "[anonymous]"
      }
      gr[name] += rss[i]; gp[name] += pss[i]; gv[name] += priv[i]; gs[name] += sz[i]; gc[name]++
    }
    printf "\n%8s %8s %8s %8s %4s  %s\n", "RSS kB", "PSS kB", "priv kB", "size kB", "maps", "mapping"
    fflush()
    order = "sort -k1,1nr -k6" (top > 0 ? " | head -n " top : "")
    for (g in gr) printf "%8d %8d %8d %8d %4d  %s\n", gr[g], gp[g], gv[g], gs[g], gc[g], g | order
    close(order)
  }' "/proc/$PID/smaps"

if [[ "$CPU_SECONDS" -gt 0 ]]; then
  ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$PID/stat"; }
  before="$(ticks)"
  sleep "$CPU_SECONDS"
  after="$(ticks)"
  printf '\nCPU over %s s: %s ticks (%s per second)\n' "$CPU_SECONDS" "$((after - before))" "$(getconf CLK_TCK)"
fi
