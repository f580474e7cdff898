#!/usr/bin/env bash
# What a cold build costs: configures a fresh build directory, builds the given targets (all by
# default) with ccache off, and prints the wall time, the build steps, the CPU time of everything
# the build ran, and the load average before and after (a busy machine stretches the wall time;
# the CPU time and the steps are what to compare then).
#   bench/build_cost.sh [TARGET ...]        JOBS, BUILD_DIR, CMAKE_ARGS (more -D settings)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${BUILD_DIR:-$(mktemp -d /tmp/keldra-build-cost.XXXXXX)}
jobs=${JOBS:-$(nproc)}

before=$(cut -d' ' -f1-3 /proc/loadavg)
configure_start=$(date +%s.%N)
# shellcheck disable=SC2086  # CMAKE_ARGS holds several arguments
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${CMAKE_ARGS:-} >/dev/null
start=$(date +%s.%N)
# The one-minute load average every ten seconds while it builds: its mean says how busy the
# machine was beside this build.
(while sleep 10; do cut -d' ' -f1 /proc/loadavg; done) >"$dir/load.txt" &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT
# A failed build says why (the end of its log) rather than printing figures of half a build.
if ! CCACHE_DISABLE=1 /usr/bin/time -f '%U %S' -o "$dir/cpu.txt" ninja -C "$dir" -j "$jobs" "$@" \
  >"$dir/build.log" 2>&1; then
  grep -A20 '^FAILED' "$dir/build.log" | head -40 >&2 || tail -40 "$dir/build.log" >&2
  echo "build_cost: the build failed (log: $dir/build.log)" >&2
  exit 1
fi
end=$(date +%s.%N)
after=$(cut -d' ' -f1-3 /proc/loadavg)
kill "$sampler" 2>/dev/null || true
mean_load=$(awk '{s+=$1; n++} END{if (n) printf "%.1f", s/n; else print "unknown"}' "$dir/load.txt")
read -r user sys < <(tail -1 "$dir/cpu.txt")
steps=$(awk 'NR>1' "$dir/.ninja_log" | wc -l)
step_seconds=$(awk 'NR>1{s+=$2-$1} END{printf "%.0f", s/1000}' "$dir/.ninja_log")
printf 'targets: %s (%s)\njobs: %s\nconfigure: %.0f s\nwall: %.0f s (building, after configuring)\n' \
  "${*:-all}" "${CMAKE_ARGS:-defaults}" "$jobs" "$(echo "$start - $configure_start" | bc)" \
  "$(echo "$end - $start" | bc)"
printf 'steps: %s (their wall times add up to %s s)\n' "$steps" "$step_seconds"
printf 'cpu: %.0f s user + %.0f s system\nload average before: %s, after: %s, mean while building: %s\n' \
  "$user" "$sys" "$before" "$after" "$mean_load"
