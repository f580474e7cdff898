# Sourced by the idle scripts: one measured process at a time, `pid` in its own directory `work`,
# stopped and removed by idle_stop (and when the script exits). Expects `bin` (the keldra
# executable) to be set before start_keldra is called.

work=""
pid=""
idle_stop() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  if [[ -n "$work" ]]; then rm -rf "$work"; fi
  pid=""
  work=""
}
trap idle_stop EXIT

# The process's CPU in nanoseconds, from the scheduler's own account of each thread: a clock tick
# is 10 ms, and an idle minute holds only a few of them. (Not "%d": mawk caps it at 2^31 - 1.)
sched_ns() { cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.0f", n}'; }
# A memory line of /proc/PID/status (or of the file named second), MiB.
mib() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$pid/${2:-status}"; }
# The process's CPU over the next `$1` seconds, % of one core.
idle_pct() {
  local n0 n1 t0 t1
  n0="$(sched_ns)"; t0="$(date +%s.%N)"
  sleep "$1"
  n1="$(sched_ns)"; t1="$(date +%s.%N)"
  awk -v a="$n0" -v b="$n1" -v s="$t0" -v e="$t1" 'BEGIN {printf "%.3f", 100 * (b - a) / 1e9 / (e - s)}'
}

# Starts keldra as a user would, in a fresh data directory `work` on a random loopback port, with
# the two token secrets a configured server has; waits for it to answer and registers the first
# account (its cookies in $work/jar), so collection runs. With `plain` it serves plain HTTP
# (KELDRA_TLS=off), else its default TLS. Sets `pid`, `work`, `port` and `url`.
start_keldra() {
  local scheme=https tls=() insecure=(-k)
  if [[ "${1:-}" == plain ]]; then scheme=http tls=(KELDRA_TLS=off) insecure=(); fi
  work="$(mktemp -d)"
  port=$((20000 + RANDOM % 20000))
  (cd "$work" && exec env -i PATH="$PATH" HOME="$work" KELDRA_DATA_DIR="$work" \
    ADDR="127.0.0.1:$port" "${tls[@]}" JWT_SECRET=bench-access-secret-0123456789abcdef \
    REFRESH_SECRET=bench-refresh-secret-0123456789abcdef "$bin" >"$work/keldra.log" 2>&1) &
  pid=$!
  url="$scheme://127.0.0.1:$port"
  for _ in $(seq 1 300); do
    if curl -fsS "${insecure[@]}" -o /dev/null "$url/api/v1/health" 2>/dev/null; then break; fi
    sleep 0.1
  done
  curl -fsS "${insecure[@]}" -c "$work/jar" -o /dev/null -H 'Content-Type: application/json' \
    -d '{"email":"bench@example.com","password":"benchpass1"}' "$url/api/v1/auth/register"
}
