#!/usr/bin/env bash
# keldra side by side with the peers (node_exporter, netdata, glances) in one run of the shared
# ../shared/bench/peers.sh: idle memory and CPU, and the "current metrics" endpoint of each.
#
#   sudo bench/peers_keldra.sh                 # every installed peer, then keldra
#   sudo bench/peers_keldra.sh netdata keldra  # only these
#   sudo INSTALL_PEERS=1 bench/peers_keldra.sh # first installs node_exporter and netdata from
#                                              # Debian's packages (yardsticks only)
#
# Environment: KELDRA_BIN (default build/keldra), PEERS_SH (default ../shared/bench/peers.sh
# beside the checkout), PORT (8080); everything else peers.sh reads (WINDOW, NREQ, OUT, ...) is
# passed through. It runs peers.sh with PEERS_BRIDGE=1, so that keldra finds an interface with
# a MAC and an address inside peers.sh's isolated network namespace.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(readlink -f "${KELDRA_BIN:-$root/build/keldra}")"
peers="${PEERS_SH:-$root/../shared/bench/peers.sh}"
port="${PORT:-8080}"

if [[ $EUID -ne 0 ]]; then
  echo "peers_keldra.sh: run as root (peers.sh needs a network namespace)" >&2
  exit 1
fi
if [[ ! -x "$bin" ]]; then
  echo "no keldra executable at $bin (./scripts/build keldra, or set KELDRA_BIN)" >&2
  exit 2
fi
if [[ ! -f "$peers" ]]; then
  echo "no peers.sh at $peers (set PEERS_SH)" >&2
  exit 2
fi
if [[ "${INSTALL_PEERS:-0}" == 1 ]]; then
  apt-get install -y --no-install-recommends prometheus-node-exporter netdata >&2
  # The packages start their own services; peers.sh starts its own copies in isolation.
  systemctl stop prometheus-node-exporter netdata 2>/dev/null || true
fi

export PEERS_BRIDGE=1
export KELDRA_CMD="env ADDR=127.0.0.1:$port $bin"
export KELDRA_URL="http://127.0.0.1:$port/api/v1/metrics/current"
export KELDRA_INTERVAL="${KELDRA_INTERVAL:-1 s}"
export KELDRA_VERSION="${KELDRA_VERSION:-$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")}"
exec bash "$peers" "$@"
