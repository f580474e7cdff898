#!/usr/bin/env bash
# Health checks during a TLS-handshake flood: starts keldra on loopback with a throw-away data
# directory and a P-256 certificate, times health checks (each on a new TLS connection from
# 127.0.0.1) first on the idle server and then while SOURCES loopback addresses (127.0.0.2 and
# up) flood it with ClientHellos, and prints one line of figures for each (see tls_flood.cpp).
#
#   ./scripts/build keldra keldra_tls_flood
#   bench/tls_flood.sh                                  # build/keldra, 200 sources, 40 s
#   KELDRA_BIN=/tmp/old/keldra SOURCES=200 SECONDS_FLOOD=40 bench/tls_flood.sh
#   CPU_LIST=0-3 bench/tls_flood.sh                     # the server pinned to those cores
#
# Not part of ctest: figures depend on the machine and on what else runs on it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KELDRA_BIN:-$root/build/keldra}"
client="${KELDRA_FLOOD_CLIENT:-$root/build/bench/keldra_tls_flood}"
sources="${SOURCES:-200}"
flood_seconds="${SECONDS_FLOOD:-40}"
threads="${FLOOD_THREADS:-$((2 * sources))}"
port="${PORT:-18443}"
cpus="${CPU_LIST:-}"

for f in "$bin" "$client"; do
  if [[ ! -x "$f" ]]; then
    echo "no executable at $f (./scripts/build keldra keldra_tls_flood, or set KELDRA_BIN)" >&2
    exit 2
  fi
done
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"

source "$root/bench/keldra_run.sh"
work="$keldra_run_dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=localhost" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
keldra_run_start "$bin" "$port" KELDRA_TEST_TLS_CERT="$work/cert.pem" \
  KELDRA_TEST_TLS_KEY="$work/key.pem" || exit 1
server_pid="$keldra_run_pid"
if [[ -n "$cpus" ]]; then taskset -a -pc "$cpus" "$server_pid" >/dev/null; fi
sleep 2

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

idle="$("$client" "$port" "$sources" 0 | tail -n 1)"
echo "idle (10 s):   $idle"
t0="$(cpu_ticks)"
flood="$("$client" "$port" "$sources" "$flood_seconds" "$threads" | tail -n 1)"
t1="$(cpu_ticks)"
echo "flood ($sources sources, $flood_seconds s): $flood"
awk -v t="$((t1 - t0))" -v s="$flood_seconds" -v hz="$(getconf CLK_TCK)" \
  'BEGIN {printf "server CPU during the flood: %.2f cores\n", t / hz / s}'
echo "server log lines about refused handshakes: $(grep -c "TLS handshakes refused" "$work/keldra.log" || true)"
