# Sourced by the load scripts: one keldra on loopback with a throw-away data directory (also its
# working and home directory), stopped and removed when the script exits.
#
#   keldra_run_start BIN PORT [NAME=VALUE...]
#     Starts BIN on 127.0.0.1:PORT with only PATH and the given variables in its environment and
#     returns once the port answers (after at most 30 s; otherwise prints the log and fails).
#     Sets keldra_run_pid; keldra_run_dir holds the data directory and keldra.log.

keldra_run_dir="$(mktemp -d)"
keldra_run_pid=""

keldra_run_cleanup() {
  if [[ -n "$keldra_run_pid" ]] && kill -0 "$keldra_run_pid" 2>/dev/null; then
    kill -TERM "$keldra_run_pid" 2>/dev/null || true
    wait "$keldra_run_pid" 2>/dev/null || true
  fi
  rm -rf "$keldra_run_dir"
}
trap keldra_run_cleanup EXIT

keldra_run_start() {
  local bin="$1" port="$2"
  shift 2
  (cd "$keldra_run_dir" && exec env -i PATH="$PATH" HOME="$keldra_run_dir" \
    KELDRA_DATA_DIR="$keldra_run_dir" ADDR="127.0.0.1:$port" "$@" "$bin" \
    >"$keldra_run_dir/keldra.log" 2>&1) &
  keldra_run_pid=$!
  local _
  for _ in $(seq 1 300); do
    if ! kill -0 "$keldra_run_pid" 2>/dev/null; then break; fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "keldra did not start; its log:" >&2
  cat "$keldra_run_dir/keldra.log" >&2
  return 1
}
