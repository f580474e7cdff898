#!/usr/bin/env bash
# An idle keldra as a user runs it beside an idle node_exporter (Debian's
# prometheus-node-exporter, when installed), one after the other on loopback: keldra with its
# defaults (TLS on, collection every 10 s once the first account exists), node_exporter with
# its own. For each: CPU over WINDOW s after WARMUP s, % of one core (from the scheduler's
# per-thread nanoseconds, since an idle minute holds only a few clock ticks), and resident and
# proportional memory at the end, MiB; then both again LATE s after the start (default 160: after
# keldra's second release of its code pages at 130 s, which gives back the code that ran once
# shortly after start-up, such as the first update check's TLS client). LATE=0 leaves it out.
#
#   bench/idle_beside.sh        (KELDRA_BIN, NODE_EXPORTER, WINDOW=60, WARMUP=20, LATE=160)
# Not part of ctest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(readlink -f "${KELDRA_BIN:-$root/build/keldra}")"
node_exporter="${NODE_EXPORTER:-$(command -v prometheus-node-exporter || true)}"
window="${WINDOW:-60}"
warmup="${WARMUP:-20}"
late="${LATE:-160}"
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }

source "$root/bench/idle_window.sh"

# Measures the process $pid, started at `$2` (seconds since the epoch): name, then the row.
measure() {
  sleep "$warmup"
  local cpu rss pss late_rss=- late_pss=- wait_s
  cpu="$(idle_pct "$window")"
  rss="$(mib VmRSS)"
  pss="$(mib Pss smaps_rollup)"
  if ((late > 0)); then
    wait_s=$((late - ($(date +%s) - $2)))
    ((wait_s <= 0)) || sleep "$wait_s"
    late_rss="$(mib VmRSS)"
    late_pss="$(mib Pss smaps_rollup)"
  fi
  printf '%-14s %9s %9s %9s %9s %9s %s\n' "$1" "$cpu" "$rss" "$pss" "$late_rss" "$late_pss" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

printf '%-14s %9s %9s %9s %9s %9s %s\n' server idle_pct rss_mib pss_mib late_rss late_pss load
started="$(date +%s)"
start_keldra
measure keldra "$started"
idle_stop

if [[ -n "$node_exporter" ]]; then
  work="$(mktemp -d)"
  port=$((20000 + RANDOM % 20000))
  started="$(date +%s)"
  "$node_exporter" --web.listen-address="127.0.0.1:$port" >"$work/node_exporter.log" 2>&1 &
  pid=$!
  measure node_exporter "$started"
  idle_stop
fi
