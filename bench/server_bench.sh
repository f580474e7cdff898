#!/usr/bin/env bash
# The single-node server under load, measured on the real keldra executable over loopback:
#   1. GET /api/v1/cpu?hours=24 with a day of 10 s samples stored for one host: p50/p99 latency
#      at 1 and 8 concurrent kept-alive connections;
#   2. the live stream fanned out to many signed-in clients (default 1,000) while one snapshot a
#      second is collected and published: server CPU, VmRSS/VmHWM, threads, events delivered;
#   3. resident memory and CPU when idle with collection running (no clients), measured first;
#   4. GET /api/v1/metrics/current on CURRENT_CONNS (50) kept-alive connections: requests/s,
#      latency and server CPU per request;
#   5. a flood of FLOOD_CLIENTS (200) connections on /api/v1/cpu?hours=24 for FLOOD_SECONDS: the
#      collection cycles that still ran (one a second is the cadence), the longest gap between
#      two, peak threads and VmRSS, and VmRSS 15 s after the flood (memory that came back).
#      With ROWS=86400 the day holds 1 s samples (a 13 MB answer per request).
#   6. with MIXED_SECONDS set: MIXED_CURRENT (200) connections on /api/v1/metrics/current and
#      MIXED_HISTORY (8) on /api/v1/cpu?hours=24 at once: the history readers' latency beside
#      the flood (heavy reads must not starve behind light ones).
#   With FLEET_HOSTS=50 the day of samples is stored for 50 hosts, written interleaved oldest
#   first as 50 reporting hosts write them (hosts 2..50 registered beside this machine), and
#   section 1 reads host 1's day among them.
#   HISTORY_KIND (cpu) names the kind whose day sections 1, 5 and 6 read: memory, disk, network
#   or gpu instead (the network rows hold one interface).
#   With PG_DSN (a PostgreSQL server whose role may create databases, such as the one
#   scripts/pg-test-server starts) the server stores in a database of its own made there for the
#   run (and dropped after it), filled through psql instead of sqlite3.
# Prints one table at the end.
#
# It builds nothing: build keldra and the load client first, e.g.
#   KELDRA_JOBS=3 ./scripts/build keldra keldra_server_bench_client
#   bench/server_bench.sh
#   KELDRA_BIN=... GET_SECONDS=20 STREAM_CLIENTS=1000 STREAM_SECONDS=30 IDLE_SECONDS=60 bench/server_bench.sh
#   ROWS=86400 FLOOD_CLIENTS=200 FLOOD_SECONDS=30 bench/server_bench.sh   # the flood row
#   CURRENT_SECONDS=0 / FLOOD_SECONDS=0 / STREAM_SECONDS=0 leave a section out; FLOOD_AFTER
#   (15) is how long after the flood its memory and threads are read again.
#
# Setup: a fresh data directory, the first account registered with curl (so collection starts
# and this machine becomes host 1), the server stopped, every metric table given 8640 rows of
# host 1 spread over the last 24 hours (sqlite3), the server started again.
#
# Not part of ctest: figures depend on the machine and on what else runs on it (the load average
# is printed with the table).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${KELDRA_BIN:-}"
if [[ -z "$bin" ]]; then
  for candidate in "$root/build/keldra" "$root/build/src/cmd/server/keldra"; do
    if [[ -x "$candidate" ]]; then bin="$candidate"; break; fi
  done
fi
client="${KELDRA_BENCH_CLIENT:-$root/build/bench/keldra_server_bench_client}"
get_seconds="${GET_SECONDS:-15}"
stream_clients="${STREAM_CLIENTS:-1000}"
stream_seconds="${STREAM_SECONDS:-30}"
idle_seconds="${IDLE_SECONDS:-60}"
rows="${ROWS:-8640}"
current_conns="${CURRENT_CONNS:-50}"
current_seconds="${CURRENT_SECONDS:-$get_seconds}"
flood_clients="${FLOOD_CLIENTS:-200}"
flood_seconds="${FLOOD_SECONDS:-30}"
fleet_hosts="${FLEET_HOSTS:-1}"
flood_after="${FLOOD_AFTER:-15}"
mixed_seconds="${MIXED_SECONDS:-0}"
mixed_current="${MIXED_CURRENT:-200}"
mixed_history="${MIXED_HISTORY:-8}"
history_kind="${HISTORY_KIND:-cpu}"
history_path="/api/v1/$history_kind?hours=24"
pg_dsn="${PG_DSN:-}"
port="${PORT:-$((20000 + RANDOM % 20000))}"

store_tool=sqlite3
if [[ -n "$pg_dsn" ]]; then store_tool=psql; fi
for tool in curl "$store_tool"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed" >&2
    exit 2
  fi
done
if [[ -z "$bin" || ! -x "$bin" ]]; then
  echo "no keldra executable (build it with ./scripts/build keldra, or set KELDRA_BIN)" >&2
  exit 2
fi
if [[ ! -x "$client" ]]; then
  echo "no load client at $client (./scripts/build keldra_server_bench_client)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
server_pid=""
db_env=()
bench_db=""
if [[ -n "$pg_dsn" ]]; then
  bench_db="keldra_bench_$$_$RANDOM"
  psql "$pg_dsn" -qAt -c "CREATE DATABASE $bench_db" >/dev/null
  # The last of a repeated key counts.
  db_env=(DB_TYPE=postgres "DB_DSN=$pg_dsn dbname=$bench_db")
fi
store() {  # runs the SQL on stdin in the server's database
  if [[ -n "$pg_dsn" ]]; then
    psql "$pg_dsn dbname=$bench_db" -qAt -v ON_ERROR_STOP=1 >/dev/null
  else
    sqlite3 "$work/stats.db" >/dev/null
  fi
}
stop_server() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
cleanup() {
  stop_server
  if [[ -n "$bench_db" ]]; then
    psql "$pg_dsn" -qAt -c "DROP DATABASE IF EXISTS $bench_db" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

log_mark=1
start_server() {
  touch "$work/keldra.log"
  log_mark=$(($(wc -l <"$work/keldra.log") + 1))
  (cd "$work" && exec env -i PATH="$PATH" HOME="$work" KELDRA_DATA_DIR="$work" "${db_env[@]}" \
    ADDR="127.0.0.1:$port" KELDRA_TLS=off METRICS_INTERVAL=1s \
    JWT_SECRET=bench-access-secret-0123456789abcdef \
    REFRESH_SECRET=bench-refresh-secret-0123456789abcdef \
    "$bin" >>"$work/keldra.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 300); do
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "keldra did not start; its log:" >&2
  cat "$work/keldra.log" >&2
  exit 1
}

wait_for_log() {  # text, seconds
  for _ in $(seq 1 $(($2 * 10))); do
    if tail -n +"$log_mark" "$work/keldra.log" | grep -q "$1"; then return 0; fi
    sleep 0.1
  done
  echo "no \"$1\" in keldra's log after $2 s:" >&2
  tail -20 "$work/keldra.log" >&2
  exit 1
}

# The server's user+system CPU in clock ticks; its memory lines in MiB; its thread count.
ticks() { sed 's/^.*) //' "/proc/$server_pid/stat" | awk '{print $12 + $13}'; }
status_mib() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$server_pid/status"; }
now_s() { date +%s.%N; }
clk_tck="$(getconf CLK_TCK)"
cpu_pct() {  # ticks0 ticks1 t0 t1
  awk -v a="$1" -v b="$2" -v s="$3" -v e="$4" -v hz="$clk_tck" \
    'BEGIN {printf "%.2f", 100 * (b - a) / hz / (e - s)}'
}
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k {print $2}'; }

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
log "keldra: $bin, port $port, data in $work; load average $load_start on $(nproc) CPUs"

# --- Setup: first account, collection running, host 1 known.
start_server
wait_for_log "Setup mode" 10
curl -fsS -c "$work/jar" -H 'Content-Type: application/json' \
  -d '{"email":"bench@example.com","password":"benchpass1"}' \
  "http://127.0.0.1:$port/api/v1/auth/register" >/dev/null
wait_for_log "Metrics collected" 20
stop_server
# A browser sends the access cookie (path /) with every API request.
cookie="$(awk -F'\t' '$6 == "access_token" {print $6 "=" $7}' "$work/jar")"
if [[ -z "$cookie" ]]; then
  echo "no access_token cookie after registering" >&2
  exit 1
fi

# --- A day of samples: $rows rows per kind for each of $fleet_hosts hosts (host 1 is this
# machine), evenly spaced to 24 h back, written oldest first and host after host within each
# time, as reporting hosts write them.
now_us="$(date +%s%6N)"
step_us=$((86400 * 1000000 / rows))
log "filling $rows rows per metric kind for $fleet_hosts host(s)"
fleet_sql=""
if [[ -n "$pg_dsn" ]]; then
  mac="format('02:00:00:00:%s:%s', lpad(to_hex(H / 256), 2, '0'), lpad(to_hex(H % 256), 2, '0'))"
  rnd="floor(random() * N)"
  seq_sql="SELECT f.h, $now_us - 5000000 - s.i::bigint * $step_us AS ts
  FROM generate_series(0, $rows - 1) s(i) CROSS JOIN generate_series(1, $fleet_hosts) f(h)
  ORDER BY ts, h"
  order="ORDER BY ts, h"
  json="format('[{\"name\":\"eth0\",\"speed_kbps_sent\":%s,\"speed_kbps_recv\":%s}]',
               round(($(sed 's/N/1000000/' <<<"$rnd") / 10.0)::numeric, 1),
               round(($(sed 's/N/1000000/' <<<"$rnd") / 10.0)::numeric, 1))"
  begin="BEGIN;"
  finish="COMMIT; ANALYZE;"
else
  mac="printf('02:00:00:00:%02x:%02x', H / 256, H % 256)"
  rnd="(abs(random()) % N)"
  seq_sql="WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < $rows - 1),
                 f(h) AS (SELECT 1 UNION ALL SELECT h + 1 FROM f WHERE h < $fleet_hosts)
  SELECT h, $now_us - 5000000 - i * $step_us AS ts FROM s CROSS JOIN f ORDER BY ts, h"
  order="ORDER BY rowid"
  json="printf('[{\"name\":\"eth0\",\"speed_kbps_sent\":%.1f,\"speed_kbps_recv\":%.1f}]',
               $(sed 's/N/100000/' <<<"$rnd") / 10.0, $(sed 's/N/100000/' <<<"$rnd") / 10.0)"
  begin="PRAGMA journal_mode=WAL; BEGIN;"
  finish="COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"
fi
r() { sed "s/N/$1/" <<<"$rnd"; }
for h in $(seq 2 "$fleet_hosts"); do
  fleet_sql+="UPDATE fh SET id = $h, name = 'fleet-$h', mac_address = ${mac//H/$h};
INSERT INTO hosts SELECT * FROM fh;
"
done
store <<SQL
$begin
DELETE FROM cpu_metrics;
DELETE FROM memory_metrics;
DELETE FROM disk_metrics;
DELETE FROM network_metrics;
DELETE FROM gpu_metrics;
CREATE TEMP TABLE fh AS SELECT * FROM hosts WHERE id = 1;
$fleet_sql
CREATE TEMP TABLE seq AS $seq_sql;
INSERT INTO cpu_metrics (host_id, timestamp, usage, load_avg_1, load_avg_5, load_avg_15, temperature)
  SELECT h, ts, $(r 10000) / 100.0, $(r 800) / 100.0, $(r 800) / 100.0, $(r 800) / 100.0,
         40 + $(r 3000) / 100.0 FROM seq $order;
INSERT INTO memory_metrics (host_id, timestamp, usage_percent, used_bytes, total_bytes)
  SELECT h, ts, $(r 10000) / 100.0, $(r 17179869184), 17179869184 FROM seq $order;
INSERT INTO disk_metrics (host_id, timestamp, usage_percent, used_bytes, total_bytes)
  SELECT h, ts, $(r 10000) / 100.0, $(r 274877906944), 274877906944 FROM seq $order;
INSERT INTO network_metrics (host_id, timestamp, interfaces)
  SELECT h, ts, $json FROM seq $order;
INSERT INTO gpu_metrics (host_id, timestamp, usage_percent, memory_used, memory_total)
  SELECT h, ts, $(r 10000) / 100.0, $(r 8589934592), 8589934592 FROM seq $order;
$finish
SQL
start_server
wait_for_log "Metrics collected" 20
# --- 3. Idle: collection every second, nobody connected yet (so nothing any request left behind
# is counted).
log "idle for $idle_seconds s"
t0="$(now_s)"; k0="$(ticks)"
sleep "$idle_seconds"
t1="$(now_s)"; k1="$(ticks)"
idle_rss="$(status_mib VmRSS)"; idle_hwm="$(status_mib VmHWM)"; idle_threads="$(threads)"
idle_anon="$(status_mib RssAnon)"; idle_file="$(status_mib RssFile)"
idle_cpu="$(cpu_pct "$k0" "$k1" "$t0" "$t1")"

# After the idle figures: a day's answer leaves its memory with the allocator.
history_rows="$(curl -fsS -H "Cookie: $cookie" "http://127.0.0.1:$port$history_path" |
  grep -o '"timestamp"' | wc -l)"
log "GET $history_path answers with $history_rows samples (history and latest)"

# --- 1. History latency.
declare -A get_out get_cpu
for c in 1 8; do
  log "GET $history_path, $c connection(s), $get_seconds s"
  t0="$(now_s)"; k0="$(ticks)"
  get_out[$c]="$("$client" get "$port" "$cookie" "$history_path" "$c" "$get_seconds")"
  t1="$(now_s)"; k1="$(ticks)"
  get_cpu[$c]="$(cpu_pct "$k0" "$k1" "$t0" "$t1")"
  log "  ${get_out[$c]}"
done
after_get_rss="$(status_mib VmRSS)"

# --- 4. Current metrics under load.
current_out=""
if [[ "$current_seconds" != 0 ]]; then
  log "GET /api/v1/metrics/current, $current_conns connections, $current_seconds s"
  t0="$(now_s)"; k0="$(ticks)"
  current_out="$("$client" get "$port" "$cookie" "/api/v1/metrics/current" "$current_conns" \
    "$current_seconds")"
  t1="$(now_s)"; k1="$(ticks)"
  current_cpu="$(cpu_pct "$k0" "$k1" "$t0" "$t1")"
  current_ms_per_req="$(awk -v a="$k0" -v b="$k1" -v n="$(field requests "$current_out")" \
    -v hz="$clk_tck" 'BEGIN {if (n > 0) printf "%.3f", 1000 * (b - a) / hz / n; else print "n/a"}')"
  log "  $current_out"
fi

# --- 5. A flood of heavy reads while collection runs.
flood_out=""
if [[ "$flood_seconds" != 0 ]]; then
  log "flood: $flood_clients connections on $history_path, $flood_seconds s"
  flood_mark=$(($(wc -l <"$work/keldra.log") + 1))
  flood_threads0="$(threads)"; flood_threads_max="$flood_threads0"; flood_rss_max=0
  flood_rss0="$(status_mib VmRSS)"
  flood_t0="$(now_s)"
  "$client" get "$port" "$cookie" "$history_path" "$flood_clients" "$flood_seconds" 0 \
    >"$work/flood.out" &
  flood_pid=$!
  while kill -0 "$flood_pid" 2>/dev/null; do
    th="$(threads)"; r="$(status_mib VmRSS)"
    if ((th > flood_threads_max)); then flood_threads_max=$th; fi
    flood_rss_max="$(awk -v a="$flood_rss_max" -v b="$r" 'BEGIN {print (b > a) ? b : a}')"
    sleep 0.5
  done
  wait "$flood_pid" || true
  # The client ends once its last answers are in, which may be long after its time is up.
  flood_span="$(awk -v s="$flood_t0" -v e="$(now_s)" 'BEGIN {printf "%.0f", e - s}')"
  flood_out="$(cat "$work/flood.out")"
  flood_cycles="$(tail -n +"$flood_mark" "$work/keldra.log" | grep -c 'Metrics collected' || true)"
  flood_gap="$(tail -n +"$flood_mark" "$work/keldra.log" | grep 'Metrics collected' |
    awk '{split($2, t, /[T:Z]/); s = t[2] * 3600 + t[3] * 60 + t[4];
          if (NR > 1 && s - p > g) g = s - p; p = s} END {printf "%.1f", g}')"
  sleep "$flood_after"
  flood_rss_after="$(status_mib VmRSS)"; flood_threads_after="$(threads)"
  log "  $flood_out"
fi

# --- 6. Mixed load: a flood of current-metrics clients and a few history readers at once; the
# history readers' latency says whether the flood starves the heavy reads.
mixed_current_out=""; mixed_history_out=""
if [[ "$mixed_seconds" != 0 ]]; then
  log "mixed: $mixed_current connections on metrics/current and $mixed_history on" \
    "$history_kind?hours=24, $mixed_seconds s"
  "$client" get "$port" "$cookie" "/api/v1/metrics/current" "$mixed_current" \
    "$mixed_seconds" 0 >"$work/mixed_current.out" &
  mixed_pid=$!
  mixed_history_out="$("$client" get "$port" "$cookie" "$history_path" \
    "$mixed_history" "$mixed_seconds")"
  wait "$mixed_pid" || true
  mixed_current_out="$(cat "$work/mixed_current.out")"
  log "  history: $mixed_history_out"
  log "  current: $mixed_current_out"
fi

# --- 2. Live-stream fan-out.
stream_out=""
if [[ "$stream_seconds" != 0 ]]; then
  log "live stream: $stream_clients clients, $stream_seconds s"
  rss_before_stream="$(status_mib VmRSS)"
  "$client" stream "$port" "$cookie" "$stream_clients" "$stream_seconds" >"$work/stream.out" &
  client_pid=$!
  for _ in $(seq 1 600); do
    if grep -q '^READY' "$work/stream.out" || ! kill -0 "$client_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  t0="$(now_s)"; k0="$(ticks)"
  stream_rss_open="$(status_mib VmRSS)"; stream_threads="$(threads)"
  wait "$client_pid" || true
  t1="$(now_s)"; k1="$(ticks)"
  stream_rss="$(status_mib VmRSS)"; stream_hwm="$(status_mib VmHWM)"
  stream_cpu="$(cpu_pct "$k0" "$k1" "$t0" "$t1")"
  stream_out="$(grep -v '^READY' "$work/stream.out" || true)"
  log "  $stream_out"
fi
load_end="$(cut -d' ' -f1-3 /proc/loadavg)"

# --- Table.
collected="$(tail -n +"$log_mark" "$work/keldra.log" | grep -c 'Metrics collected' || true)"
echo
echo "keldra $(basename "$bin") over loopback, plain HTTP, METRICS_INTERVAL=1s, $(nproc) CPUs;" \
  "load average $load_start at start, $load_end at end"
printf '%-52s %s\n' "measure" "figure"
printf '%-52s %s\n' "----------------------------------------------------" "------------------------------"
printf '%-52s %s\n' "stored rows per kind and host ($fleet_hosts host(s), 24 h)" "$rows (host 1's answer holds $history_rows timestamps)"
for c in 1 8; do
  o="${get_out[$c]}"
  printf '%-52s %s\n' "GET $history_path, $c conn: p50 / p99 / max" \
    "$(field p50_ms "$o") / $(field p99_ms "$o") / $(field max_ms "$o") ms (target p99 < 20 ms)"
  printf '%-52s %s\n' "  requests/s, errors, body bytes, server CPU" \
    "$(field rps "$o"), $(field errors "$o"), $(field bytes "$o"), ${get_cpu[$c]} % of a core"
done
if [[ -n "$current_out" ]]; then
  printf '%-52s %s\n' "GET /api/v1/metrics/current, $current_conns conn: p50 / p99" \
    "$(field p50_ms "$current_out") / $(field p99_ms "$current_out") ms"
  printf '%-52s %s\n' "  requests/s, errors, server CPU per request" \
    "$(field rps "$current_out"), $(field errors "$current_out"), $current_ms_per_req ms ($current_cpu % of a core)"
fi
if [[ -n "$flood_out" ]]; then
  printf '%-52s %s\n' "flood $flood_clients conn on $history_kind?hours=24: requests/s, p50" \
    "$(field rps "$flood_out"), $(field p50_ms "$flood_out") ms, errors $(field errors "$flood_out")"
  printf '%-52s %s\n' "  collection cycles in the flood's ${flood_span} s, longest gap" \
    "$flood_cycles, $flood_gap s (cadence: 1 s)"
  printf '%-52s %s\n' "  threads idle / before / peak / ${flood_after} s after" \
    "$idle_threads / $flood_threads0 / $flood_threads_max / $flood_threads_after"
  printf '%-52s %s\n' "  VmRSS before / peak / ${flood_after} s after" \
    "$flood_rss0 / $flood_rss_max / $flood_rss_after MiB"
fi
if [[ -n "$mixed_history_out" ]]; then
  printf '%-52s %s\n' "mixed: $mixed_history conn on $history_kind?hours=24: p50 / p99 / max" \
    "$(field p50_ms "$mixed_history_out") / $(field p99_ms "$mixed_history_out") / $(field max_ms "$mixed_history_out") ms, $(field rps "$mixed_history_out") req/s, errors $(field errors "$mixed_history_out")"
  printf '%-52s %s\n' "  beside $mixed_current conn on metrics/current: p50 / p99" \
    "$(field p50_ms "$mixed_current_out") / $(field p99_ms "$mixed_current_out") ms, $(field rps "$mixed_current_out") req/s, errors $(field errors "$mixed_current_out")"
fi
if [[ -n "$stream_out" ]]; then
  printf '%-52s %s\n' "stream: clients connected / answered 200" \
    "$(field connected "$stream_out") / $(field status_ok "$stream_out") of $stream_clients"
  printf '%-52s %s\n' "stream: events delivered in ${stream_seconds} s" \
    "$(field events "$stream_out") (per client $(field min_events "$stream_out")..$(field max_events "$stream_out"), distinct $(field distinct "$stream_out"))"
  printf '%-52s %s\n' "stream: first-to-last client spread p50 / p99" \
    "$(field lag_p50_ms "$stream_out") / $(field lag_p99_ms "$stream_out") ms"
  printf '%-52s %s\n' "stream: server CPU while publishing" "$stream_cpu % of a core (idle: $idle_cpu %)"
  printf '%-52s %s\n' "stream: server threads (idle / streams open)" "$idle_threads / $stream_threads"
  printf '%-52s %s\n' "stream: VmRSS before / open / after, VmHWM" \
    "$rss_before_stream / $stream_rss_open / $stream_rss MiB, $stream_hwm MiB"
fi
printf '%-52s %s\n' "idle VmRSS after ${idle_seconds} s collecting (VmHWM)" \
  "$idle_rss MiB ($idle_hwm MiB) (target < 20 MiB)"
printf '%-52s %s\n' "  of which anonymous / file-backed (code, libraries)" "$idle_anon / $idle_file MiB"
printf '%-52s %s\n' "idle server CPU, collecting every second" "$idle_cpu % of a core"
printf '%-52s %s\n' "VmRSS after the history runs" "$after_get_rss MiB"
printf '%-52s %s\n' "collection cycles logged since the restart" "$collected"
