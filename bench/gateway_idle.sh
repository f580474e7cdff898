#!/usr/bin/env bash
# The real server holding N gateway routes, as a user runs it: a fresh data directory, default
# settings (plain HTTP on loopback), the first account registered, then N routes imported through
# the API in one document (the two token secrets set, as a configured server has them). For each N given (default 10 and 10000), in a server of its own:
#   import   seconds of the import request
#   idle     the server's CPU while nothing changes, % of one core, over WINDOW s after SETTLE s
#            (from the scheduler's per-thread nanoseconds: an idle minute holds only a few clock
#            ticks)
#   rss      resident memory at the end of the idle window, MiB
#   get      one whole GET /api/v1/gateway: bytes, ms; the resident memory right after it and
#            AFTER s later, MiB
#
#   bench/gateway_idle.sh [N ...]        (KELDRA_BIN, WINDOW=60, SETTLE=20, AFTER=15)
# Not part of ctest.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(readlink -f "${KELDRA_BIN:-$root/build/keldra}")"
window="${WINDOW:-60}"
settle="${SETTLE:-20}"
after="${AFTER:-15}"
counts=("$@")
((${#counts[@]})) || counts=(10 10000)
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done

source "$root/bench/idle_window.sh"

# An import envelope of n routes, each with its own host name and upstream.
envelope() {
  python3 - "$1" <<'EOF'
import json, sys
n = int(sys.argv[1])
doc = "routes:\n" + "".join(
    "- {domain: r%d.example.org, target_host: 10.%d.%d.%d, target_port: 8080}\n"
    % (i, i // 62500 % 250, i // 250 % 250, i % 250 + 1) for i in range(n))
print(json.dumps({"yaml": doc}))
EOF
}

printf '%-8s %10s %10s %9s %12s %9s %10s %10s %s\n' routes import_s idle_pct rss_mib \
  get_bytes get_ms rss_get rss_after load
for n in "${counts[@]}"; do
  start_keldra plain
  envelope "$n" >"$work/import.json"
  t0="$(date +%s.%N)"
  curl -fsS -b "$work/jar" -o /dev/null -H 'Content-Type: application/json' \
    --data-binary "@$work/import.json" "$url/api/v1/gateway/import"
  import_s="$(awk -v s="$t0" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}')"
  sleep "$settle"
  idle="$(idle_pct "$window")"
  rss_idle="$(mib VmRSS)"
  got="$(curl -fsS -b "$work/jar" -o /dev/null -w '%{size_download} %{time_total}' \
    "$url/api/v1/gateway")"
  get_bytes="${got% *}"
  get_ms="$(awk -v t="${got#* }" 'BEGIN {printf "%.0f", 1000 * t}')"
  rss_get="$(mib VmRSS)"
  sleep "$after"
  printf '%-8s %10s %10s %9s %12s %9s %10s %10s %s\n' "$n" "$import_s" "$idle" "$rss_idle" \
    "$get_bytes" "$get_ms" "$rss_get" "$(mib VmRSS)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  idle_stop
done
