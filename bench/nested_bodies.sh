#!/usr/bin/env bash
# Memory under deeply nested JSON bodies: starts keldra on loopback with a throw-away data
# directory, sends CLIENTS concurrent POSTs of a 1 MiB body of "[" to /api/v1/auth/login from
# SOURCES loopback addresses (127.0.0.2 and up, as many clients as the sign-in limiter lets each
# address burst), and prints one row: resident memory before, the peak while the bodies were
# read and answered (sampled every 20 ms, and VmHWM), and after 1, 5 and 10 s; then whether the
# server still answers. The row for a signed-in route goes beside it with TARGET.
#
#   ./scripts/build keldra
#   bench/nested_bodies.sh                                   # build/keldra, 48 clients, 5 sources
#   KELDRA_BIN=/tmp/old/keldra CLIENTS=48 SOURCES=5 bench/nested_bodies.sh
#
# Goals: peak under 256 MiB, back under 64 MiB within 10 s. Not part of ctest: figures depend on
# the machine and on what else runs on it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KELDRA_BIN:-$root/build/keldra}"
clients="${CLIENTS:-48}"
sources="${SOURCES:-5}"
port="${PORT:-18090}"
target="${TARGET:-/api/v1/auth/login}"

if [[ ! -x "$bin" ]]; then
  echo "no executable at $bin (./scripts/build keldra, or set KELDRA_BIN)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

source "$root/bench/keldra_run.sh"
work="$keldra_run_dir"
keldra_run_start "$bin" "$port" JWT_SECRET=bench-access-secret-0123456789abcdef \
  REFRESH_SECRET=bench-refresh-secret-0123456789abcdef || exit 1
pid="$keldra_run_pid"
sleep 2

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }

head -c $(((1 << 20) - 64)) /dev/zero | tr '\0' '[' > "$work/nested.json"
before="$(rss_kib)"

# Sampling runs until the clients are done.
peak="$before"
sampler() {
  local p="$before" now
  while [[ ! -e "$work/clients.done" ]]; do
    now="$(rss_kib)"
    ((now > p)) && p="$now"
    sleep 0.02
  done
  echo "$p" > "$work/peak"
}
sampler &
sampler_pid=$!

client_pids=()
statuses="$work/statuses"
: > "$statuses"
for ((i = 0; i < clients; i++)); do
  src="127.0.0.$((2 + i % sources))"
  curl -s -o /dev/null -w '%{http_code}\n' --interface "$src" --max-time 60 \
    -H 'Content-Type: application/json' --data-binary "@$work/nested.json" \
    "http://127.0.0.1:$port$target" >> "$statuses" &
  client_pids+=($!)
done
for p in "${client_pids[@]}"; do wait "$p" || true; done
touch "$work/clients.done"
wait "$sampler_pid"
peak="$(cat "$work/peak")"
hwm="$(hwm_kib)"

sleep 1
after1="$(rss_kib)"
sleep 4
after5="$(rss_kib)"
sleep 5
after10="$(rss_kib)"
health="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/api/v1/health")"
answers="$(sort "$statuses" | uniq -c | awk '{printf "%s%s x %s", (NR > 1 ? ", " : ""), $1, $2}')"

echo "| bodies | route | RSS before | peak (sampled / VmHWM) | after 1 s | after 5 s | after 10 s | answers | health after |"
echo "|---|---|---|---|---|---|---|---|---|"
echo "| $clients x 1 MiB nested, $sources sources | $target | $(mib "$before") MiB | $(mib "$peak") / $(mib "$hwm") MiB | $(mib "$after1") MiB | $(mib "$after5") MiB | $(mib "$after10") MiB | $answers | $health |"
