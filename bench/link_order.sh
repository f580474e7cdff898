#!/usr/bin/env bash
# Writes src/cmd/server/keldra.order, the order in which the server's link lays out functions:
# first those an idle server runs in every collection cycle, then those only start-up runs, then
# those that answer the dashboard's usual reads. It runs build/keldra under callgrind (valgrind)
# on a fresh data directory: start-up and the first account (dump 1), IDLE_SECONDS of idle
# collection (dump 2), a few reads (dump 3), and lists the executable's functions each phase ran.
#
#   ./scripts/build keldra && bench/link_order.sh && ./scripts/build keldra
#
# Run it after larger changes to the collection loop; a stale list only costs memory (functions
# that are not listed are placed after the listed ones), never correctness.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(readlink -f "${KELDRA_BIN:-$root/build/keldra}")"
out="${OUT:-$root/src/cmd/server/keldra.order}"
idle_seconds="${IDLE_SECONDS:-60}"
for tool in valgrind callgrind_control curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  if [[ -z "${KEEP:-}" ]]; then rm -rf "$work"; else echo "kept $work" >&2; fi
}
trap cleanup EXIT
log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

port=$((20000 + RANDOM % 20000))
base="http://127.0.0.1:$port/api/v1"
(cd "$work" && exec env -i PATH="$PATH" HOME="$work" KELDRA_DATA_DIR="$work" \
  ADDR="127.0.0.1:$port" KELDRA_TLS=off METRICS_INTERVAL=1s \
  JWT_SECRET=order-access-secret-0123456789abcdef \
  REFRESH_SECRET=order-refresh-secret-0123456789abcdef \
  valgrind --tool=callgrind --dump-instr=no --compress-strings=no --compress-pos=no \
  --demangle=no --callgrind-out-file="$work/callgrind.out" "$bin" >"$work/keldra.log" 2>&1) &
pid=$!
for _ in $(seq 1 300); do
  if curl -fsS -o /dev/null "$base/health" 2>/dev/null; then break; fi
  sleep 0.5
done
curl -fsS -o /dev/null -c "$work/jar" -H 'Content-Type: application/json' \
  -d '{"email":"order@example.com","password":"orderpass1"}' "$base/auth/register"
log "start-up done; waiting for the first cycles"
sleep 15
callgrind_control -d "$pid" >/dev/null
log "idle for $idle_seconds s"
sleep "$idle_seconds"
callgrind_control -d "$pid" >/dev/null
log "reads"
for path in metrics/current hosts "cpu?hours=1" "memory?hours=1" "disk?hours=1" \
  "network?hours=1" users/me; do
  curl -fsS -o /dev/null -b "$work/jar" "$base/$path" || true
done
kill -TERM "$pid"
wait "$pid" || true
pid=""

# callgrind.out.1 is start-up, .2 idle, and callgrind.out, written as the server exits, the reads.
for _ in $(seq 1 60); do
  if [[ -s "$work/callgrind.out" ]]; then break; fi
  sleep 0.5
done
dumps=("$work/callgrind.out.1" "$work/callgrind.out.2")
final="$work/callgrind.out"
functions() {
  awk -v exe="$bin" '
    /^ob=/ { ob = substr($0, 4) }
    /^fn=/ { if (ob == exe) { fn = substr($0, 4); sub(/'"'"'[0-9]+$/, "", fn); print fn } }' "$1" |
    grep -v -e '^0x' -e '^(below main)$' | sort -u
}
functions "${dumps[1]}" >"$work/idle"
functions "${dumps[0]}" | comm -23 - "$work/idle" >"$work/start"
functions "$final" | sort -u | comm -23 - <(sort -u "$work/idle" "$work/start") >"$work/reads"
cat "$work/idle" "$work/start" "$work/reads" >"$out"
log "$(wc -l <"$work/idle") idle, $(wc -l <"$work/start") start-up, $(wc -l <"$work/reads") read functions -> $out"
