#!/usr/bin/env bash
# Every row of the performance table in one run, one after another on one machine, so that the
# figures can be compared: keldra beside node_exporter and netdata, then keldra's own benchmarks
# on SQLite and on a throw-away PostgreSQL. Each step's output goes to its own log under OUT; the
# tables the benchmarks print are gathered at the end into OUT/summary.txt.
#
#   sudo bench/all_rows.sh                    # about 25 minutes
#   sudo INSTALL_PEERS=1 bench/all_rows.sh    # first installs the two peers from Debian's packages
#   sudo OUT=/tmp/rows bench/all_rows.sh peers history   # only these steps
#
# Steps: peers, idle, cycle, cycle-links, history, fleet, mixed, burst, postgres, raft, raft-pg,
# raft-ns, replicated-write, startup, backup, tracker, follower, gateway, gateway-server, bodies
# (default: all). Root is needed for the network namespaces of peers and idle, the namespaced
# clusters of raft-ns and replicated-write and the links of cycle-links; the other steps run as
# the caller would. Build first:
#   ./scripts/build keldra keldra_server_bench_client keldra_collect_bench \
#     keldra_raft_commit_bench keldra_raft_node keldra_tracker_burst_bench keldra_fleet_write_bench \
#     keldra_gateway_scale_bench
# Not part of ctest: the figures depend on the machine and on what else runs on it; the load
# average is logged before each step.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${OUT:-/tmp/keldra-rows.$(date -u +%Y%m%dT%H%M%S)}"
mkdir -p "$out"
steps=("$@")
all_steps=(peers idle cycle cycle-links history fleet mixed burst postgres raft raft-pg raft-ns
  replicated-write startup backup tracker follower gateway gateway-server bodies)
((${#steps[@]})) || steps=("${all_steps[@]}")

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" | tee -a "$out/summary.txt" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# One throw-away PostgreSQL for the steps that need it, started here (not in a subshell) so that
# the exit stops it.
pg_dir=""
PG_DSN_VALUE=""
if [[ " ${steps[*]} " == *" postgres "* || " ${steps[*]} " == *" raft-pg "* ]]; then
  pg_dir="$(mktemp -d -t keldra-rows-pg.XXXXXX)"
  PG_DSN_VALUE="$("$root/scripts/pg-test-server" start "$pg_dir")"
fi
cleanup() { [[ -z "$pg_dir" ]] || "$root/scripts/pg-test-server" stop "$pg_dir" > /dev/null 2>&1 || true; }
trap cleanup EXIT

# The collection cycle in a network namespace of its own holding 58 links, of which only one has
# an IPv4 address (as on a host of many containers, whose veths the node does not report).
cycle_links() {
  local ns="keldra-rows-links-$$" i
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add eth0 type bridge
  ip -n "$ns" addr add 10.77.0.2/24 dev eth0
  ip -n "$ns" link set eth0 up
  for i in $(seq 1 28); do
    ip -n "$ns" link add "veth$(printf '%07x' "$i")" type veth peer name "veth$(printf '%07x' $((i + 100)))"
  done
  local status=0
  ip netns exec "$ns" taskset -c "$(($(nproc) - 1))" "$root/build/bench/keldra_collect_bench" \
    --benchmark_filter='BM_FullCollection|BM_Network|BM_FileReadFloor' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true || status=$?
  ip netns del "$ns"
  return "$status"
}

# Runs the command in a network namespace of its own holding a loopback and one addressed
# interface (an end of a veth pair), as on a machine whose network stays put: on a shared
# machine other work adds and removes bridges all the time, and the server then issues itself a
# certificate for each new address, which is work (and resident code) an idle server on a
# machine of its own does not have.
isolated() {
  local ns="keldra-rows-idle-$$" status=0
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add eth0 type veth peer name eth1
  ip -n "$ns" addr add 10.78.0.2/24 dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set eth1 up
  ip netns exec "$ns" "$@" || status=$?
  ip netns del "$ns"
  return "$status"
}

# Sections of server_bench.sh a step does not need are left out.
only_history=(STREAM_SECONDS=0 CURRENT_SECONDS=0 FLOOD_SECONDS=0 IDLE_SECONDS=10)

run() { # run NAME COMMAND... : logs the load, runs, keeps the output, copies its table
  local name=$1; shift
  log "step $name (load $(load)): $*"
  if "$@" > "$out/$name.txt" 2> "$out/$name.log"; then
    cat "$out/$name.txt" >> "$out/summary.txt"
  else
    log "step $name failed (exit $?); its log ends:"
    tail -5 "$out/$name.log" | tee -a "$out/summary.txt" >&2
  fi
}

for step in "${steps[@]}"; do
  case $step in
    peers) run peers "$root/bench/peers_keldra.sh" node_exporter netdata keldra ;;
    # the real server idle with its defaults, beside node_exporter when Debian's package is in,
    # both in a namespace whose network does not change under them
    idle) run idle isolated "$root/bench/idle_beside.sh" ;;
    # pinned to one core: unpinned, the mount guard's wake-ups land on other cores and cost more
    cycle) run cycle taskset -c "$(($(nproc) - 1))" "$root/build/bench/keldra_collect_bench" \
      --benchmark_filter='BM_FullCollection|BM_FileReadFloor' --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true ;;
    cycle-links) run cycle-links cycle_links ;;
    history) run history env "${only_history[@]}" "$root/bench/server_bench.sh" ;;
    fleet) run fleet env "${only_history[@]}" FLEET_HOSTS=50 HISTORY_KIND=network "$root/bench/server_bench.sh" ;;
    mixed) run mixed env "${only_history[@]}" GET_SECONDS=5 MIXED_SECONDS=15 "$root/bench/server_bench.sh" ;;
    burst) run burst env STREAM_SECONDS=0 CURRENT_SECONDS=0 IDLE_SECONDS=30 GET_SECONDS=5 \
      FLOOD_CLIENTS=200 FLOOD_SECONDS=30 FLOOD_AFTER=60 "$root/bench/server_bench.sh" ;;
    postgres) run postgres env "${only_history[@]}" PG_DSN="$PG_DSN_VALUE" "$root/bench/server_bench.sh" ;;
    raft) run raft "$root/build/bench/keldra_raft_commit_bench" 300 ;;
    raft-pg) run raft-pg env PG_DSN="$PG_DSN_VALUE" "$root/build/bench/keldra_raft_commit_bench" 300 ;;
    raft-ns) run raft-ns "$root/build/bench/keldra_fleet_write_bench" --gtest_brief=1 ;;
    # the write alone at the API: three real servers with TLS in namespaces of their own beside
    # the same server with the cluster off, rounds alternating; p50/p99, the 8-writer rate, and
    # CPU and thread switches per write on the leader and on each follower
    replicated-write) run replicated-write env TOKENS=0 ROUNDS="${ROUNDS:-4}" \
      "$root/build/bench/keldra_fleet_write_bench" --gtest_brief=1 ;;
    # beside node_exporter when Debian's package is installed
    startup) run startup env RUNS=11 "$root/bench/startup_cost.sh" \
      $(command -v prometheus-node-exporter || true) "$root/build/keldra" ;;
    backup) run backup "$root/bench/backup_vs_restic.sh" ;;
    tracker) run tracker "$root/build/bench/keldra_tracker_burst_bench" ;;
    # a lone sequential writer through a follower beside the same writer on the leader
    follower) run follower "$root/bench/follower_writes.sh" ;;
    # the gateway at 10 to 10,000 routes: import, idle CPU, one change rendered, answer, memory
    gateway) run gateway "$root/build/bench/keldra_gateway_scale_bench" 10 100 1000 10000 ;;
    # the same on the real server through its API: idle with 10 and 10,000 routes, one whole
    # overview and the memory after it
    gateway-server) run gateway-server "$root/bench/gateway_idle.sh" 10 10000 ;;
    # 48 concurrent 1 MiB nested bodies to the sign-in: peak and returned memory
    bodies) run bodies "$root/bench/nested_bodies.sh" ;;
    *) echo "unknown step: $step (${all_steps[*]})" >&2; exit 2 ;;
  esac
done
log "done; logs in $out"
