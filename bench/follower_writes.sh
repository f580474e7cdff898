#!/usr/bin/env bash
# Replicated writes as one HTTP client sees them on a two-node cluster of the real keldra
# executable over loopback: a lone sequential writer on the leader and through the follower,
# paced under the leader's limit for the follower's forwarded writes (RATE, default 40 writes a
# second; the limit is 50 a second with bursts of 100), then the same writer through the follower
# without a pause: the writes past the burst are refused (429) rather than held back, and the
# figures of those that went through are printed beside the count of refusals.
#
#   KELDRA_JOBS=3 ./scripts/build keldra && bench/follower_writes.sh
#   N=400 RATE=40 bench/follower_writes.sh
#
# Each write is one POST /api/v1/raft/join-token on a new connection (curl's time_total). TLS is
# off: the nodes forward over plain HTTP on loopback. Not part of ctest: figures depend on the
# machine and on what else runs on it (the load average is printed with the table).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KELDRA_BIN:-$root/build/keldra}"
[[ -x "$bin" ]] || bin="$root/build/src/cmd/server/keldra"
n="${N:-300}"
rate="${RATE:-40}"
for tool in curl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 2; }
done
[[ -x "$bin" ]] || { echo "no keldra executable (./scripts/build keldra, or set KELDRA_BIN)" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pa=$(port); pb=$(port); ra=$(port); rb=$(port)
wait_port() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "http://127.0.0.1:$1/api/v1/raft/ping" && return 0
    sleep 0.1
  done
  echo "node on port $1 never answered" >&2
  exit 1
}
member() {  # name http_port [VAR=value ...]: starts a node in its own directory
  local name=$1 http=$2
  shift 2
  mkdir -p "$work/$name"
  (cd "$work/$name" && exec env KELDRA_DATA_DIR="$work/$name" ADDR="127.0.0.1:$http" KELDRA_TLS=off \
    "$@" "$bin" >"$work/$name.log" 2>&1) &
  pids+=($!)
  wait_port "$http"
}
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

member a "$pa" JWT_SECRET=bench-a-access-secret-0123456789abcdef \
  REFRESH_SECRET=bench-a-refresh-secret-0123456789abcdef RAFT_ENABLED=true RAFT_CLUSTER_ID=c1 \
  RAFT_NODE_ID=a RAFT_BIND_ADDR="127.0.0.1:$ra" RAFT_BOOTSTRAP=true
jar="$work/cookies"
curl -s -c "$jar" -o /dev/null -H 'Content-Type: application/json' \
  -d '{"email":"admin@example.com","password":"adminpass1"}' "http://127.0.0.1:$pa/api/v1/auth/register"
token=$(curl -s -b "$jar" -X POST -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$pa/api/v1/raft/join-token" | json '["token"]')
member b "$pb"
curl -s -o /dev/null -H 'Content-Type: application/json' -d "{\"peer_url\":\"http://127.0.0.1:$pa\",
  \"token\":\"$token\",\"node_id\":\"b\",\"bind_addr\":\"127.0.0.1:$rb\",
  \"advertise_addr\":\"127.0.0.1:$rb\",\"advertise_url\":\"http://127.0.0.1:$pb\"}" \
  "http://127.0.0.1:$pb/api/v1/setup/join-raft-cluster"
for _ in $(seq 1 600); do
  [[ "$(curl -s -b "$jar" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$pb/api/v1/raft/status")" == 200 ]] && break
  sleep 0.1
done

# writes PORT COUNT PAUSE_SECONDS: one "status seconds" line per write.
writes() {
  for _ in $(seq 1 "$2"); do
    curl -s -b "$jar" -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' \
      -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$1/api/v1/raft/join-token"
    [[ "$3" == 0 ]] || sleep "$3"
  done
}
summary() {  # label: reads the lines of writes on stdin
  python3 -c '
import sys
label = sys.argv[1]
rows = [l.split() for l in sys.stdin if l.strip()]
ok = sorted(float(t) * 1000 for s, t in rows if s == "200")
refused = sum(1 for s, _ in rows if s == "429")
other = len(rows) - len(ok) - refused
pct = lambda p: ok[min(len(ok) - 1, int(p * (len(ok) - 1)))] if ok else float("nan")
print(f"| {label} | {len(ok)} | {refused} | {other} | {pct(0.5):.2f} | {pct(0.9):.2f} | {pct(0.99):.2f} |")
' "$1"
}
pause=$(python3 -c "print(1 / $rate)")
sleep 2  # let the join's own writes settle and the follower's budget refill
echo "| writer | 200 | 429 | other | p50 ms | p90 ms | p99 ms |"
echo "|---|---|---|---|---|---|---|"
writes "$pa" "$n" "$pause" | summary "leader, $rate/s"
sleep 3
writes "$pb" "$n" "$pause" | summary "through the follower, $rate/s"
sleep 3
writes "$pb" "$n" 0 | summary "through the follower, unpaced"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
