#!/usr/bin/env bash
# The relay alone on loopback, driven by bench/relay_load (built with
# -DVREL_BENCH=ON): piece uploads (MB/s of piece bodies in, and the relay's
# peak RSS), FindVrelName from 8, 256 and 1000 kept-alive connections, a
# probe's answer time while 500 slow-header and 500 slow-body connections
# are open, a Free-account flood from one address, and 16 unauthenticated
# 140 MiB bodies at once (peak RSS). With wrk installed, the lookups are also
# run with wrk.
#
#   bench/relay_bench.sh [build-dir] [relay-binary]   default: build, build/vrel-relay
#   PIECES=96 PIECE_MIB=8 CONNS=4   piece upload shape
#   ONLY="pieces lookups slow accounts bodies"   which parts to run
#   DATA=/path                      data directory (default: a temporary one)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
relay=${2:-$build/vrel-relay}
load=$build/bench/relay_load
only=${ONLY:-pieces lookups slow accounts bodies}
for tool in "$relay" "$load"; do
  [[ -x $tool ]] || { echo "missing $tool (configure with -DVREL_BENCH=ON)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-relay-bench.XXXXXX")
source "$here/local_relay.sh"
RELAY_DATA=${DATA:-}
cleanup() {
  stop_relay
  rm -rf "$work"
}
trap cleanup EXIT

# Accounts through the API, then a plan that allows the volume.
account() {
  local cred
  cred=$("$load" account "$port" "$1")
  "$relay" --data "$data" set-plan "$1" business >/dev/null
  echo "$cred"
}
# The old relay knows none of the new flags.
new_flags() { "$relay" --help | grep -q -- "$1"; }

if [[ " $only " == *" pieces "* ]]; then
  start_relay
  alice=$(account alice)
  account bob >/dev/null
  echo "== pieces: ${PIECES:-96} x ${PIECE_MIB:-8} MiB from ${CONNS:-4} connections"
  "$load" pieces "$port" "$alice" alice bob "${CONNS:-4}" "${PIECES:-96}" "${PIECE_MIB:-8}"
  echo "relay peak RSS: $(peak_rss)"
fi

if [[ " $only " == *" lookups "* ]]; then
  start_relay
  account carol >/dev/null
  for c in 8 256 1000; do
    echo "== FindVrelName from $c kept-alive connections, 5 s"
    "$load" lookups "$port" carol "$c" 5
  done
  if command -v wrk >/dev/null; then
    for c in 8 256 1000; do
      echo "== wrk: FindVrelName, $c connections, 2 threads, 5 s"
      wrk -t2 -c"$c" -d5s "$url/v1/vrel-names/carol" | grep -E "Latency|Requests/sec|Socket errors|Non-2xx" || true
    done
  else
    echo "(wrk is not installed: apt-get install wrk for a second opinion)"
  fi
fi

if [[ " $only " == *" slow "* ]]; then
  start_relay
  echo "== probe answer time while 500 slow-header and 500 slow-body connections are open"
  "$load" slow "$port" 500 500 20
fi

if [[ " $only " == *" accounts "* ]]; then
  start_relay
  echo "== 200 Free accounts from one address"
  "$load" accounts "$port" 200
fi

if [[ " $only " == *" bodies "* ]]; then
  start_relay
  echo "== 16 unauthenticated 140 MiB bodies at once"
  "$load" bodies "$port" 16 140
  echo "relay peak RSS: $(peak_rss)"
fi
