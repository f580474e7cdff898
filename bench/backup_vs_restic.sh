#!/usr/bin/env bash
# The product's backup beside plain `restic backup` of the same data into a local repository:
# a first backup into a fresh (initialised) repository, then incremental ones after a small
# change. The product's side is the job the helper container runs (`keldra appjob`), with a
# stand-in `docker` that does nothing, so what is timed is restic plus what the job adds around
# it. Rounds alternate which side goes first, so load drifts hit both alike.
#
#   bench/backup_vs_restic.sh                     # 256 MB, 3 rounds of first + 2 incremental
#   DATA_MB=64 ROUNDS=5 bench/backup_vs_restic.sh
#   RESTIC=/usr/bin/restic KELDRA_BIN=build/keldra bench/backup_vs_restic.sh
#
# Each restic keeps its cache in one directory for the whole run, as an administrator's restic
# does. The last column is the product's job with an empty cache every time, as a helper
# container without a kept cache would run it (FRESH_CACHE=0 leaves it out).
# Not part of ctest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
KELDRA_BIN="${KELDRA_BIN:-$root/build/keldra}"
RESTIC="${RESTIC:-/usr/bin/restic}"
DATA_MB="${DATA_MB:-256}"
ROUNDS="${ROUNDS:-3}"
INCREMENTS="${INCREMENTS:-2}"
FRESH_CACHE="${FRESH_CACHE:-1}"
HOST=bench-node

work="$(mktemp -d -t keldra-backup-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/app/data" "$work/kdata/app-jobs" "$work/cache" "$work/runs"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/docker"
chmod +x "$work/bin/docker"
printf 'services:\n  web:\n    image: nginx:1.27\n' > "$work/app/compose.yml"
echo -n benchpass > "$work/password"

# The data: real files (libraries, text) copied until DATA_MB, so that chunking and
# deduplication see what an application's volume holds rather than one kind of bytes.
find /usr/lib /usr/share -xdev -type f -size +4k -size -16M -printf '%s %p\n' 2>/dev/null |
  sort -k2 > "$work/candidates" || true
awk -v want=$((DATA_MB * 1024 * 1024)) \
  '{ print substr($0, index($0, " ") + 1); have += $1; if (have >= want) exit }' \
  "$work/candidates" > "$work/files"
tar -cf - -T "$work/files" 2>/dev/null | tar -xf - -C "$work/app/data"
n=$(wc -l < "$work/files")
have=$(du -sb "$work/app/data" | cut -f1)
echo "data: $n files, $((have / 1048576)) MiB; restic $("$RESTIC" version | cut -d' ' -f2); load $(cut -d' ' -f1-3 /proc/loadavg)"

restic_env=(env -u RESTIC_PASSWORD -u RESTIC_REPOSITORY RESTIC_PASSWORD_FILE="$work/password"
  XDG_CACHE_HOME="$work/cache")

# Times one command: prints "wall user+sys" in seconds.
timed() {
  local out="$work/time.$$"
  /usr/bin/time -f '%e %U %S' -o "$out" "$@" > "$work/last.out" 2> "$work/last.err" ||
    { echo "failed: $*" >&2; tail -5 "$work/last.err" >&2; exit 1; }
  awk '{printf "%.2f %.2f", $1, $2 + $3}' "$out"
}

plain() { # plain REPO
  timed "${restic_env[@]}" "$RESTIC" -r "$1" backup --host "$HOST" -- "$work/app/compose.yml" "$work/app/data"
}

job_no=0
product() { # product REPO [CACHE_DIR]
  job_no=$((job_no + 1))
  local id job
  id=$(printf '%016x' "$job_no")
  job="$work/kdata/app-jobs/$id.json"
  cat > "$job" << EOF
{"id":"$id","kind":"backup","project":"app","project_dir":"$work/app",
 "compose_files":["$work/app/compose.yml"],"paths":[{"source":"$work/app/data"}],
 "repo":{"url":"$1","env":{"RESTIC_PASSWORD":"benchpass"}},
 "created_at":"2026-12-16T00:00:00Z","host":"$HOST"}
EOF
  timed env -u RESTIC_PASSWORD -u RESTIC_REPOSITORY PATH="$work/bin:$PATH" \
    XDG_CACHE_HOME="${2:-$work/cache}" KELDRA_RESTIC_BINARY="$RESTIC" KELDRA_DATA_DIR="$work/kdata" \
    KELDRA_LOG_LEVEL=error "$KELDRA_BIN" appjob "$job" "$work/kdata/app-jobs/$id.result.json"
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(1 if r.get("error") or not r.get("snapshot_id") else 0)' \
    "$work/kdata/app-jobs/$id.result.json" ||
    { echo "job failed: $(cat "$work/kdata/app-jobs/$id.result.json")" >&2; exit 1; }
}

fresh_cache() { local d; d="$(mktemp -d -p "$work" cache.XXXX)"; echo "$d"; }

# The latest snapshot of a repository names the one before it as its parent: the incremental
# backup found what it builds on.
parent_found() { # REPO
  "${restic_env[@]}" "$RESTIC" -r "$1" snapshots --json --no-lock --latest 2 |
    python3 -c 'import json,sys; s=sorted(json.load(sys.stdin), key=lambda x: x["time"]); print("yes" if len(s) < 2 or s[-1].get("parent") == s[-2]["id"] else "NO")'
}

change_data() { # a few files rewritten, one added: about 1 % of the data
  local i=0 f
  while IFS= read -r f; do
    ((i++ % 97 == 0)) || continue
    head -c 4096 /dev/urandom >> "$work/app/data$f"
  done < "$work/files"
  head -c 1048576 /dev/urandom > "$work/app/data/new.$RANDOM$RANDOM"
}

printf '%-6s %-12s %-8s %-22s %-22s %-22s %s\n' round backup load "restic wall/cpu s" \
  "keldra wall/cpu s" "keldra, new cache" "ratio wall, parent found"
for ((r = 1; r <= ROUNDS; r++)); do
  a="$work/runs/restic-$r" b="$work/runs/keldra-$r" c="$work/runs/fresh-$r"
  for repo in "$a" "$b" "$c"; do "${restic_env[@]}" "$RESTIC" -r "$repo" init -q > /dev/null; done
  for ((i = 0; i <= INCREMENTS; i++)); do
    ((i == 0)) || change_data
    load=$(cut -d' ' -f1 /proc/loadavg)
    if ((r % 2)); then
      tp=$(plain "$a"); tk=$(product "$b")
    else
      tk=$(product "$b"); tp=$(plain "$a")
    fi
    tf="-"
    ((FRESH_CACHE)) && tf=$(product "$c" "$(fresh_cache)")
    ratio=$(awk -v k="${tk% *}" -v p="${tp% *}" 'BEGIN{printf "%.2f", k / p}')
    what=first
    ((i == 0)) || what="incremental"
    parents="-"
    ((i == 0)) || parents="restic $(parent_found "$a"), keldra $(parent_found "$b")"
    printf '%-6s %-12s %-8s %-22s %-22s %-22s %s\n' "$r" "$what" "$load" "$tp" "$tk" "$tf" "$ratio, $parents"
  done
done
