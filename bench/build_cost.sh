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

# shellcheck disable=SC2086  # CMAKE_ARGS holds several arguments
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${CMAKE_ARGS:-} >/dev/null
before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date +%s.%N)
CCACHE_DISABLE=1 /usr/bin/time -f '%U %S' -o "$dir/cpu.txt" ninja -C "$dir" -j "$jobs" "$@" >/dev/null
end=$(date +%s.%N)
after=$(cut -d' ' -f1-3 /proc/loadavg)
read -r user sys <"$dir/cpu.txt"
steps=$(awk 'NR>1' "$dir/.ninja_log" | wc -l)
step_seconds=$(awk 'NR>1{s+=$2-$1} END{printf "%.0f", s/1000}' "$dir/.ninja_log")
printf 'targets: %s (%s)\njobs: %s\nwall: %.0f s\nsteps: %s (their wall times add up to %s s)\n' \
  "${*:-all}" "${CMAKE_ARGS:-defaults}" "$jobs" "$(echo "$end - $start" | bc)" "$steps" "$step_seconds"
printf 'cpu: %.0f s user + %.0f s system\nload average before: %s, after: %s\n' \
  "$user" "$sys" "$before" "$after"
