#!/usr/bin/env bash
# What an idle keldra costs while it collects every second, for one or more executables side by
# side in one run (say, before and after a change):
#   CPU (% of a core from clock ticks and, finer, from the scheduler's per-thread nanoseconds;
#   CPU time per collection cycle), VmRSS split into anonymous and
#   file-backed memory, threads, and the threads created per minute (clone/clone3 calls, counted
#   with strace in a window of its own so that the CPU figures are not disturbed by it).
#
#   bench/idle_cost.sh                                  # build/keldra
#   bench/idle_cost.sh /tmp/keldra-before build/keldra  # side by side
#   WINDOW=60 CLONE_WINDOW=30 CPU_LIST=3 bench/idle_cost.sh ...
#   TLS=on bench/idle_cost.sh ...                      # as installed (TLS on), plain by default
#
# CPU_LIST pins the server to those CPUs (taskset) so that a busy machine disturbs it less.
# Each executable gets a fresh data directory and its first account, so collection runs.
# Not part of ctest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
window="${WINDOW:-60}"
clone_window="${CLONE_WINDOW:-30}"
bins=("$@")
if [[ ${#bins[@]} -eq 0 ]]; then bins=("$root/build/keldra"); fi
for tool in curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
pin=()
if [[ -n "${CPU_LIST:-}" ]]; then pin=(taskset -c "$CPU_LIST"); fi
clk_tck="$(getconf CLK_TCK)"
scheme=http
if [[ "${TLS:-off}" != off ]]; then scheme=https; fi

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
work=""
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT

ticks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'; }
# The same in nanoseconds, from the scheduler's own account of each thread: a tick is 10 ms, and
# an idle minute holds only a few of them, so the tick figure alone is coarse.
sched_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f", n}'; }
mib() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

rows=()
for bin in "${bins[@]}"; do
  bin="$(readlink -f "$bin")"
  work="$(mktemp -d)"
  port=$((20000 + RANDOM % 20000))
  (cd "$work" && exec env -i PATH="$PATH" HOME="$work" KELDRA_DATA_DIR="$work" \
    ADDR="127.0.0.1:$port" KELDRA_TLS="${TLS:-off}" METRICS_INTERVAL=1s \
    JWT_SECRET=bench-access-secret-0123456789abcdef \
    REFRESH_SECRET=bench-refresh-secret-0123456789abcdef \
    "${pin[@]}" "$bin" >"$work/keldra.log" 2>&1) &
  pid=$!
  for _ in $(seq 1 100); do
    if curl -fsS -k -o /dev/null "$scheme://127.0.0.1:$port/api/v1/health" 2>/dev/null; then break; fi
    sleep 0.1
  done
  curl -fsS -k -o /dev/null -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.com","password":"benchpass1"}' \
    "$scheme://127.0.0.1:$port/api/v1/auth/register"
  log "$bin: warming up"
  sleep 10
  k0="$(ticks)"; n0="$(sched_ns)"; t0="$(date +%s.%N)"
  sleep "$window"
  k1="$(ticks)"; n1="$(sched_ns)"; t1="$(date +%s.%N)"
  sched="$(awk -v a="$n0" -v b="$n1" -v s="$t0" -v e="$t1" \
    'BEGIN {printf "%.3f", 100 * (b - a) / 1e9 / (e - s)}')"
  cpu="$(awk -v a="$k0" -v b="$k1" -v s="$t0" -v e="$t1" -v hz="$clk_tck" \
    'BEGIN {printf "%.2f", 100 * (b - a) / hz / (e - s)}')"
  per_cycle="$(awk -v a="$k0" -v b="$k1" -v s="$t0" -v e="$t1" -v hz="$clk_tck" \
    'BEGIN {printf "%.0f", 1e6 * (b - a) / hz / (e - s)}')"
  rss="$(mib VmRSS)"; anon="$(mib RssAnon)"; file="$(mib RssFile)"
  threads="$(awk '$1 == "Threads:" {print $2}' "/proc/$pid/status")"
  clones="n/a"
  if command -v strace >/dev/null; then
    strace -f -qq -c -e trace=clone,clone3 -o "$work/strace" -p "$pid" &
    spid=$!
    sleep "$clone_window"
    kill -INT "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    clones="$(awk '$NF == "clone" || $NF == "clone3" {n += $4} END {printf "%d", n * 60 / '"$clone_window"'}' \
      "$work/strace")"
  fi
  rows+=("$(printf '%-40s %6s %7s %8s %7s %6s %6s %4s %8s' "$(basename "$(dirname "$bin")")/$(basename "$bin")" \
    "$cpu" "$sched" "$per_cycle" "$rss" "$anon" "$file" "$threads" "$clones")")
  cleanup
  pid=""; work=""
done

printf '\nidle, collecting every second, %s s window; load average %s on %s CPUs\n' \
  "$window" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"
printf '%-40s %6s %7s %8s %7s %6s %6s %4s %8s\n' executable "CPU%" "sched%" "us/cycle" "RSS MiB" anon \
  file thr clones/min
for r in "${rows[@]}"; do echo "$r"; done
