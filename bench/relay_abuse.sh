#!/usr/bin/env bash
# The attacks of bench/relay_abuse.py, each on a fresh relay on loopback,
# bounded in count and time (about three minutes in all). Prints one line
# of figures per attack, with the relay's peak RSS where memory is the
# point; run it on two binaries to compare them.
#
#   bench/relay_abuse.sh [relay-binary]   default: build/vrel-relay
#   ONLY="slow streams conns accounts accounts6 xff slow3 memory memory16 memory16v floor"
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
relay=${1:-$here/../build/vrel-relay}
only=${ONLY:-slow streams conns accounts accounts6 xff slow3 memory memory16 memory16v floor}
[[ -x $relay ]] || { echo "missing $relay" >&2; exit 1; }
py() { python3 "$here/relay_abuse.py" "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-relay-abuse.XXXXXX")
source "$here/local_relay.sh"
cleanup() {
  stop_relay
  rm -rf "$work"
}
trap cleanup EXIT

part() { [[ " $only " == *" $1 "* ]]; }

echo "relay: $relay; load: $(cut -d' ' -f1-3 /proc/loadavg)"
if part slow; then
  start_relay
  py slow "$port"
fi
if part slow3; then
  start_relay
  py slow "$port" 3
fi
if part streams; then
  start_relay
  py streams "$port" "$data" 20
fi
if part conns; then
  # A small cap keeps the count bounded; the share is the same at 4096.
  start_relay --max-connections 200
  py conns "$port" 200
fi
if part accounts; then
  start_relay
  py accounts "$port" 500
fi
if part accounts6; then
  start_relay --trust-forwarded-for
  py accounts6 "$port" 100
fi
if part xff; then
  start_relay --trust-forwarded-for
  py xff "$port"
  sleep 0.3
  line=$(grep -a "Health" "$work/relay.err" | tail -n1 || true)
  forged=$(grep -ac forged "$work/relay.err" || true)
  echo "forwarded address: log line of ${#line} bytes, $forged with the forged text: ${line:0:100}"
fi
if part memory; then
  start_relay
  py memory "$port" 16 140
  echo "relay peak RSS: $(peak_rss) (budget 512 MiB)"
fi
if part memory16; then
  # The same from 16 addresses, so that no address share refuses them.
  start_relay
  py memory "$port" 16 140 16
  echo "relay peak RSS: $(peak_rss) (budget 512 MiB); load: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
if part memory16v; then
  # With a real credential every body is parsed and decoded (the stream
  # does not exist, so nothing is stored).
  start_relay
  py memory "$port" 16 140 16 valid
  echo "relay peak RSS: $(peak_rss) (budget 512 MiB); load: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
if part floor; then
  # Free space measured with no relay data (nor its space.reserve) left.
  stop_relay
  rm -rf "$work/relay"
  free=$(df -B1 --output=avail "$work" | tail -n1)
  start_relay --min-free-space $((free - (4 << 20))) --space-reserve 0
  py floor "$port"
fi
