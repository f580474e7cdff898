#!/usr/bin/env bash
# Load test of the cheapest endpoint: starts keldra on loopback with a throw-away data directory,
# runs wrk against GET /api/v1/health over plain HTTP for a bounded time, and prints requests per
# second, the 99th percentile latency and the server's resident memory when idle after start and
# after the run.
#
#   bench/health_wrk.sh                     # build/keldra, 10 s, 2 threads, 50 connections
#   KELDRA_BIN=build-srv/keldra DURATION=30s CONNECTIONS=200 bench/health_wrk.sh
#
# Not part of ctest: figures depend on the machine and on what else runs on it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KELDRA_BIN:-$root/build/keldra}"
duration="${DURATION:-10s}"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-50}"
port="${PORT:-18089}"
settle="${SETTLE_SECONDS:-3}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk is not installed; on Debian: sudo apt-get install -y wrk" >&2
  exit 2
fi
if [[ ! -x "$bin" ]]; then
  echo "no keldra executable at $bin (build it, or set KELDRA_BIN)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

source "$root/bench/keldra_run.sh"
keldra_run_start "$bin" "$port" || exit 1
work="$keldra_run_dir"
server_pid="$keldra_run_pid"

rss() { awk '/^VmRSS:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$server_pid/status"; }

sleep "$settle"
idle_rss="$(rss)"

url="http://127.0.0.1:$port/api/v1/health"
out="$(wrk --latency -t"$threads" -c"$connections" -d"$duration" "$url")"
loaded_rss="$(rss)"

echo "$out"
echo
rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
errors="$(awk '/Non-2xx or 3xx responses:|Socket errors:/' <<<"$out")"
echo "keldra GET /api/v1/health, plain HTTP, $threads threads, $connections connections, $duration"
echo "  requests/s:            $rps"
echo "  p99 latency:           $p99"
echo "  RSS idle after start:  $idle_rss"
echo "  RSS after the run:     $loaded_rss"
if [[ -n "$errors" ]]; then echo "  $errors"; fi
