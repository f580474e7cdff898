#!/usr/bin/env bash
# What a start costs, for one or more executables measured in turn (say, before and after a
# change, or beside node_exporter): the wall time from exec to the port accepting and to the
# first answer (200 to GET /api/v1/health; node_exporter's /metrics), and the CPU time all of
# the process's threads spent until that answer (the sum of /proc/PID/task/*/schedstat, in
# nanoseconds, so that the figure is finer than clock ticks). Each start gets a fresh data
# directory, plain HTTP, and is stopped once it has answered; RUNS rounds, the executables
# alternating within each round, and the medians are printed.
#
#   bench/startup_cost.sh /tmp/keldra-before build/keldra
#   bench/startup_cost.sh /usr/bin/prometheus-node-exporter build/keldra
#   RUNS=9 CPU_LIST=3 bench/startup_cost.sh ...
#
# Not part of ctest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${RUNS:-7}"
bins=("$@")
if [[ ${#bins[@]} -eq 0 ]]; then bins=("$root/build/keldra"); fi
# Each start runs in its own directory: a relative path is taken from here.
for i in "${!bins[@]}"; do [[ "${bins[$i]}" != */* ]] || bins[$i]="$(realpath "${bins[$i]}")"; done
pin=()
if [[ -n "${CPU_LIST:-}" ]]; then pin=(taskset -c "$CPU_LIST"); fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() {  # every thread's CPU time so far
  local total=0 t v
  for t in /proc/"$pid"/task/*/schedstat; do
    read -r v _ <"$t" 2>/dev/null || continue
    total=$((total + v))
  done
  echo "$total"
}

answers() {  # port path: true when GET path answers 200
  local status
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  read -r _ status _ <&3 || status=""
  exec 3<&-
  [[ "$status" == 200 ]]
}

one_start() {  # bin -> "port_ms answer_ms cpu_ms"
  local bin="$1" dir port t0 t1 t2 cpu path args=()
  dir="$(mktemp -d -p "$work")"
  port=$((20000 + RANDOM % 20000))
  path=/api/v1/health
  if [[ "$(basename "$bin")" == *node*exporter* ]]; then
    path=/metrics
    args=(--web.listen-address="127.0.0.1:$port")
  fi
  t0="$(date +%s%N)"
  (cd "$dir" && exec env -i PATH="$PATH" HOME="$dir" KELDRA_DATA_DIR="$dir" \
    ADDR="127.0.0.1:$port" KELDRA_TLS=off "${pin[@]}" "$bin" "${args[@]}" >"$dir/keldra.log" 2>&1) &
  pid=$!
  t1=""
  for _ in $(seq 1 3000); do
    if [[ -z "$t1" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      t1="$(date +%s%N)"
    fi
    if [[ -n "$t1" ]] && answers "$port" "$path" 2>/dev/null; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$bin did not start:" >&2
      cat "$dir/keldra.log" >&2
      exit 1
    fi
    [[ -n "$t1" ]] || sleep 0.005
  done
  t2="$(date +%s%N)"
  cpu="$(cpu_ns)"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  rm -rf "$dir"
  awk -v p=$((t1 - t0)) -v w=$((t2 - t0)) -v c="$cpu" \
    'BEGIN {printf "%.1f %.1f %.1f\n", p / 1e6, w / 1e6, c / 1e6}'
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A ports walls cpus
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) before"
for _ in $(seq 1 "$runs"); do
  for bin in "${bins[@]}"; do
    read -r p w c < <(one_start "$bin")
    ports[$bin]+="$p "
    walls[$bin]+="$w "
    cpus[$bin]+="$c "
  done
done

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) after, $runs starts each, medians"
printf '%-50s %14s %18s %10s\n' "executable" "to port (ms)" "to answer (ms)" "CPU (ms)"
for bin in "${bins[@]}"; do
  printf '%-50s %14s %18s %10s\n' "$bin" "$(tr ' ' '\n' <<<"${ports[$bin]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${walls[$bin]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${cpus[$bin]}" | grep . | median)"
done
