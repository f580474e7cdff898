#!/usr/bin/env bash
# End-to-end delay of the metric stream on two real keldra nodes over loopback: node A collects
# every second and posts its batch; node B publishes it on its live stream. For SAMPLES events of
# A's machine read from B's /api/v1/stream, the delay is the event's arrival at the reader minus
# the batch's time stamp (taken on A as the collection cycle ends; one clock, one box). Prints the
# median, 90th and 99th percentile and the largest delay in milliseconds.
#
# B runs with the test library that shows it another MAC (so each node is a machine of its own):
# build it and keldra first, e.g.
#   ./scripts/build keldra keldra_testing_othernic
#   bench/stream_delay.sh                      # SAMPLES=60 KELDRA_BIN=build/keldra
# Not part of ctest: figures depend on the machine and on what else runs on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keldra=$(realpath "${KELDRA_BIN:-$root/build/keldra}")
othernic=$(realpath "${OTHERNIC:-$root/build/src/testing/libkeldra_testing_othernic.so}")
samples=${SAMPLES:-60}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

read -r port_a raft_a port_b raft_b < <(python3 -c 'import socket
s=[socket.socket() for _ in range(4)]
[x.bind(("127.0.0.1",0)) for x in s]
print(*[x.getsockname()[1] for x in s])')
secret() { od -An -N32 -tx1 /dev/urandom | tr -d ' \n'; }
mkdir -p "$work/a" "$work/b" "$work/etc-b"
echo delay-b >"$work/etc-b/hostname"
echo 7b2c3d4e5f60718293a4b5c6d7e8f901 >"$work/etc-b/machine-id"
cp /etc/os-release "$work/etc-b/"

(cd "$work/a" && exec env KELDRA_TLS=off ADDR="127.0.0.1:$port_a" KELDRA_DATA_DIR="$work/a" \
  KELDRA_ENV_FILE="$work/a/.env" JWT_SECRET="$(secret)" REFRESH_SECRET="$(secret)" \
  METRICS_INTERVAL=1s METRICS_PERSIST_INTERVAL=1s RAFT_ENABLED=true RAFT_CLUSTER_ID=delay \
  RAFT_NODE_ID=a RAFT_BIND_ADDR="127.0.0.1:$raft_a" RAFT_BOOTSTRAP=true "$keldra") \
  >"$work/a.log" 2>&1 &
pids+=($!)
(cd "$work/b" && exec env KELDRA_TLS=off ADDR="127.0.0.1:$port_b" KELDRA_DATA_DIR="$work/b" \
  KELDRA_ENV_FILE="$work/b/.env" JWT_SECRET="$(secret)" REFRESH_SECRET="$(secret)" \
  METRICS_INTERVAL=1s METRICS_PERSIST_INTERVAL=1s LD_PRELOAD="$othernic" \
  KELDRA_TEST_NIC_MAC=52:54:00:3a:7c:02 HOST_ETC="$work/etc-b" "$keldra") \
  >"$work/b.log" 2>&1 &
pids+=($!)
a=http://127.0.0.1:$port_a
b=http://127.0.0.1:$port_b
for _ in $(seq 200); do
  curl -sf "$a/api/v1/health" >/dev/null && curl -sf "$b/api/v1/health" >/dev/null && break
  sleep 0.1
done

jar=$work/cookies
curl -sf -c "$jar" -H 'Content-Type: application/json' \
  -d '{"email":"bench@example.com","password":"benchpass1"}' "$a/api/v1/auth/register" >/dev/null
token=$(curl -sf -b "$jar" -H 'Content-Type: application/json' -d '{"ttl_minutes":30}' \
  "$a/api/v1/raft/join-token" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
curl -sf -H 'Content-Type: application/json' "$b/api/v1/setup/join-raft-cluster" -d \
  "{\"peer_url\":\"$a\",\"token\":\"$token\",\"node_id\":\"b\",\"bind_addr\":\"127.0.0.1:$raft_b\",\"advertise_addr\":\"127.0.0.1:$raft_b\",\"advertise_url\":\"$b\"}" \
  >/dev/null

# A's machine on B: the row whose live events carry A's batches.
id=
for _ in $(seq 240); do
  id=$(curl -sf -b "$jar" "$b/api/v1/hosts" 2>/dev/null | python3 -c 'import json,sys
hosts=json.load(sys.stdin)["hosts"]
print(next((h["id"] for h in hosts if h["id"]!=1 and h["name"]!="delay-b"), ""))' 2>/dev/null || true)
  [[ -n $id ]] && break
  sleep 0.5
done
[[ -n $id ]] || { echo "B never listed A's machine; logs in $work" >&2; cat "$work/b.log" >&2; exit 1; }

# Each event of A's machine: arrival (ns) minus its time stamp.
curl -sN -b "$jar" "$b/api/v1/stream" | python3 -c '
import sys, time, json, datetime
want, n, out = int(sys.argv[1]), int(sys.argv[2]), []
for line in sys.stdin:
    if not line.startswith("data: "):
        continue
    now = time.time_ns()
    m = json.loads(line[6:])
    if m.get("collecting_host_id") != want:
        continue
    ts = m["timestamp"].replace("Z", "")
    whole, _, frac = ts.partition(".")
    t = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
    stamp = int(t.timestamp()) * 10**9 + int((frac + "000000000")[:9])
    out.append((now - stamp) / 1e6)
    if len(out) >= n:
        break
out.sort()
pick = lambda q: out[min(len(out) - 1, int(q * len(out)))]
print(f"events {len(out)}  delay ms: p50 {pick(0.5):.1f}  p90 {pick(0.9):.1f}  p99 {pick(0.99):.1f}  max {out[-1]:.1f}")
' "$id" "$samples"
