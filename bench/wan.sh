#!/usr/bin/env bash
# Streaming over a far link: vrel send and vrel get of a file (1 GiB by
# default) through a link shaped to RATE (1 Gbit/s) with DELAY (25 ms) added
# each way, so every round trip costs 2 x DELAY. The script makes two
# network namespaces joined by a veth pair, shapes each direction with tc
# tbf, and runs the client in one and vrel-relay in the other, behind a
# small Python proxy that holds every chunk for DELAY before passing it on
# (netem is not needed). Each row is run with the relay offering its window
# of pieces in flight (--piece-window 4) and binary pieces, then with the
# window but no binary pieces (base64 in JSON, as toward a relay that does
# not offer them), then with neither (--piece-window 1, one request at a
# time as toward any relay that offers no window); it gives MB/s of
# original bytes (10^6), that rate as a share of the link, and the share of
# the link the wire carried (the request or answer bodies: what gzip
# leaves, and a third more in base64).
#
#   sudo bench/wan.sh [build-dir]      default: build
#   SIZE_MIB=1024   file size
#   KINDS="random text"
#   RATE=1gbit  DELAY_MS=25
#   RUNS=1          runs per row (median)
#
# Needs root (ip netns, tc), python3 and the vrel and vrel-relay targets.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
vrel=$build/vrel
relay_bin=$build/vrel-relay
size_mib=${SIZE_MIB:-1024}
kinds=${KINDS:-random text}
rate=${RATE:-1gbit}
delay_ms=${DELAY_MS:-25}
runs=${RUNS:-1}

for tool in "$vrel" "$relay_bin" /usr/bin/time; do
  [[ -x $tool ]] || { echo "missing $tool (build it first)" >&2; exit 1; }
done
[[ $(id -u) == 0 ]] || { echo "wan.sh needs root (ip netns, tc)" >&2; exit 1; }

# Link rate in bytes per second, from tc's notation.
link_bytes=$(awk -v r="$rate" 'BEGIN {
  n = r + 0; u = tolower(r); sub(/^[0-9.]+/, "", u)
  m = (u == "gbit") ? 1e9 : (u == "mbit") ? 1e6 : (u == "kbit") ? 1e3 : 1
  print n * m / 8 }')

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-wan.XXXXXX")
tag=$$
nsc=vrel-wan-c$tag
nsr=vrel-wan-r$tag
proxy_pid=
relay=$work/relay-in-ns
source "$here/local_relay.sh"
source "$here/bench_data.sh"
cleanup() {
  stop_relay
  [[ -n $proxy_pid ]] && { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
  ip netns del "$nsc" 2>/dev/null || true
  ip netns del "$nsr" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The link: client 10.77.0.1 <-> relay side 10.77.0.2, each egress shaped.
ip netns add "$nsc"
ip netns add "$nsr"
ip link add "vwc$tag" type veth peer name "vwr$tag"
ip link set "vwc$tag" netns "$nsc"
ip link set "vwr$tag" netns "$nsr"
ip -n "$nsc" addr add 10.77.0.1/24 dev "vwc$tag"
ip -n "$nsr" addr add 10.77.0.2/24 dev "vwr$tag"
for ns in "$nsc" "$nsr"; do ip -n "$ns" link set lo up; done
ip -n "$nsc" link set "vwc$tag" up
ip -n "$nsr" link set "vwr$tag" up
for pair in "$nsc vwc$tag" "$nsr vwr$tag"; do
  set -- $pair
  ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "$rate" burst 512kb latency 200ms
done

# vrel-relay runs on the relay side's loopback.
printf '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' "$nsr" "$relay_bin" >"$relay"
chmod +x "$relay"

# The proxy: every chunk read from one side is written to the other
# DELAY_MS after it arrived, in order, without holding back the reading.
cat >"$work/delay_proxy.py" <<'EOF'
import asyncio, sys, time
listen_host, listen_port, target_port, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]) / 1000

async def pump(reader, writer):
    queue = asyncio.Queue()
    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass
    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(1 << 20)
            if not data:
                break
            queue.put_nowait((time.monotonic() + delay, data))
    except OSError:
        pass
    queue.put_nowait((0, None))
    try:
        await sender
    except OSError:
        pass

async def handle(client_reader, client_writer):
    try:
        relay_reader, relay_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, relay_writer), pump(relay_reader, client_writer))
    client_writer.close()
    relay_writer.close()

async def main():
    server = await asyncio.start_server(handle, listen_host, listen_port, limit=1 << 22)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()

asyncio.run(main())
EOF

as() {
  local who=$1
  shift
  HOME=$work/$who/home VREL_HOME=$work/$who/vrel ip netns exec "$nsc" "$@"
}

# start <window> <on|off>: a fresh relay offering that window and binary
# pieces or not, behind a fresh proxy; alice and bob on it with the
# business plan.
start() {
  local window=$1 binary=$2
  [[ -n $proxy_pid ]] && { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
  start_relay --piece-window "$window" --binary-pieces "$binary"
  ip netns exec "$nsr" python3 "$work/delay_proxy.py" 10.77.0.2 8080 "$port" "$delay_ms" \
    >"$work/proxy.out" 2>"$work/proxy.err" &
  proxy_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/proxy.out" 2>/dev/null && break; sleep 0.05; done
  rm -rf "$work/alice" "$work/bob"
  for who in alice bob; do
    mkdir -p "$work/$who/home"
    as "$who" "$vrel" config set url http://10.77.0.2:8080 >/dev/null
    as "$who" "$vrel" config set download_dir "$work/$who/downloads" >/dev/null
    as "$who" "$vrel" init "$who" >/dev/null 2>&1
    "$relay_bin" --data "$data" set-plan "$who" business >/dev/null
  done
  as alice "$vrel" account status >/dev/null 2>&1
}

now() { date +%s.%N; }

echo "link: $rate each way, ${delay_ms} ms added each way ($((2 * delay_ms)) ms round trip); load: $(uptime | sed 's/.*load average: //')"
printf '%-44s %9s %9s %9s %9s\n' "run" "MB/s" "of link" "wire" "RSS MiB"
bytes=$((size_mib * 1048576))
for kind in $kinds; do
  file=$work/$kind.bin
  if [[ $kind == random ]]; then head -c "$bytes" /dev/urandom >"$file"; else make_text "$file" "$size_mib"; fi
  for mode in "4 on" "4 off" "1 off"; do
    read -r window binary <<<"$mode"
    start "$window" "$binary"
    rm -f "$work"/{send,get}.{rate,rss}
    stored=0
    for _ in $(seq "$runs"); do
      t0=$(now)
      as alice /usr/bin/time -f %M -o "$work/rss" "$vrel" send bob -f "$file" >"$work/out.txt" 2>"$work/err.txt" ||
        { cat "$work/err.txt" >&2; exit 1; }
      t1=$(now)
      cat "$work/rss" >>"$work/send.rss"
      awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { print b / 1e6 / (z - a) }' >>"$work/send.rate"
      stored=$(awk '/^Stored:/ { v = $2; u = $3; print (u == "GB") ? v * 1073741824 : (u == "MB") ? v * 1048576 : v }' "$work/out.txt")
      id=$(grep -o 'stream_[A-Za-z0-9_-]*' "$work/out.txt" | head -n1)
      t0=$(now)
      as bob /usr/bin/time -f %M -o "$work/rss" "$vrel" get "$id" >/dev/null 2>"$work/err.txt" ||
        { cat "$work/err.txt" >&2; exit 1; }
      t1=$(now)
      cat "$work/rss" >>"$work/get.rss"
      awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { print b / 1e6 / (z - a) }' >>"$work/get.rate"
      cmp -s "$file" "$work/bob/downloads/$(basename "$file")" || { echo "received file differs" >&2; exit 1; }
      rm -f "$work/bob/downloads/$(basename "$file")"
    done
    label=$([[ $window == 1 ]] && echo "one at a time, base64" || echo "window")
    [[ $window != 1 && $binary == off ]] && label="window, base64"
    expand=$([[ $binary == on ]] && echo 1 || echo 1.3333)
    for op in send get; do
      r=$(median <"$work/$op.rate")
      awk -v l="$op $kind ${size_mib} MiB, $label" -v r="$r" -v link="$link_bytes" -v b="$bytes" \
        -v s="$stored" -v x="$expand" -v m="$(sort -g "$work/$op.rss" | tail -n1)" 'BEGIN {
          wire = r * (s * x) / b
          printf "%-44s %9.0f %8.0f%% %8.0f%% %9.1f\n", l, r, 100 * r * 1e6 / link, 100 * wire * 1e6 / link, m / 1024
        }'
    done
  done
  rm -f "$file"
done
