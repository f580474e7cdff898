# Sourced by the idle scripts: one measured process at a time, `pid` in its own directory `work`,
# stopped and removed by idle_stop (and when the script exits).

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
