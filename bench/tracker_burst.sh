#!/usr/bin/env bash
# A burst of access-log lines through the gateway's connection tracker while it cuts its own
# file at the size cap: every line written must be counted.
#   bench/tracker_burst.sh               # 300,000 lines
#   LINES=1000000 bench/tracker_burst.sh
# Not part of ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
KELDRA_JOBS="${KELDRA_JOBS:-3}" "$root/scripts/build" keldra_tracker_burst_bench >/dev/null
exec "$root/build/bench/keldra_tracker_burst_bench"
