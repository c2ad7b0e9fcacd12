#!/usr/bin/env bash
# Streaming throughput against the one-core floor of the piece format, all
# in one run: a local vrel-relay on a free port, two profiles (the sender's
# plan raised with the relay's operator command), and for each size a
# random and a text-like file sent with `vrel send -f` and fetched with
# `vrel get`, the received file checked byte for byte. Each row is the
# median of RUNS runs: MB/s of original bytes (10^6), peak RSS from
# /usr/bin/time -v, and the ratio to the floor that bench/stream_floor
# measures on the same file in the same run. Last, the client CPU of an
# envelope send of a short message, measured with hyperfine when installed.
#
#   bench/throughput.sh [build-dir]      default: build
#   SIZES="256 1024"   file sizes in MiB (the default)
#   RUNS=3             runs per row (median)
#   TMPDIR=/dev/shm    where the files go (default /tmp)
#   KEEP=1             keep the work directory
#
# Installs nothing; needs the vrel, vrel-relay and bench/stream_floor
# targets built and /usr/bin/time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
vrel=$build/vrel
relay=$build/vrel-relay
floor=$build/bench/stream_floor
sizes=${SIZES:-256 1024}
runs=${RUNS:-3}
limit_kib=$((64 * 1024))

for tool in "$vrel" "$relay" "$floor" /usr/bin/time; do
  [[ -x $tool ]] || { echo "missing $tool (build it first)" >&2; exit 1; }
done

source "$here/local_relay.sh"
local_relay_setup vrel-throughput

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }

# timed <who> <vrel args...>: one run; leaves "<MB/s-seconds> <rss KiB>" in
# $work/last and the output in $work/out.txt.
timed() {
  local who=$1
  shift
  local t0 t1
  t0=$(now)
  as "$who" /usr/bin/time -v -o "$work/time.txt" "$vrel" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "vrel $* failed:" >&2
    cat "$work/err.txt" "$work/out.txt" >&2
    exit 1
  }
  t1=$(now)
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') $(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")" >"$work/last"
}

echo "load: $(uptime | sed 's/.*load average: //')   runs per row: $runs"
printf '%-22s %9s %9s %9s %9s\n' "run" "MB/s" "floor" "ratio" "RSS MiB"
worst=0
for mib in $sizes; do
  for kind in random text; do
    file=$work/$kind-$mib.bin
    if [[ $kind == random ]]; then
      head -c $((mib * 1048576)) /dev/urandom >"$file"
    else
      make_text "$file" "$mib"
    fi
    bytes=$((mib * 1048576))
    read -r floor_send floor_get < <("$floor" "$file" "$work" | awk '{ print $2, $4 }')
    : >"$work/send.rates"
    : >"$work/get.rates"
    send_rss=0
    get_rss=0
    for _ in $(seq "$runs"); do
      timed alice send bob -f "$file"
      read -r secs rss <"$work/last"
      awk -v b="$bytes" -v s="$secs" 'BEGIN { print b / 1e6 / s }' >>"$work/send.rates"
      ((rss > send_rss)) && send_rss=$rss
      id=$(grep -o 'stream_[A-Za-z0-9_-]*' "$work/out.txt" | head -n1)
      timed bob get "$id"
      read -r secs rss <"$work/last"
      awk -v b="$bytes" -v s="$secs" 'BEGIN { print b / 1e6 / s }' >>"$work/get.rates"
      ((rss > get_rss)) && get_rss=$rss
      got=$work/bob/downloads/$(basename "$file")
      cmp -s "$file" "$got" || { echo "received $kind file differs" >&2; exit 1; }
      rm -f "$got"
    done
    for op in send get; do
      rate=$(median <"$work/$op.rates")
      if [[ $op == send ]]; then f=$floor_send rss=$send_rss; else f=$floor_get rss=$get_rss; fi
      ((rss > worst)) && worst=$rss
      awk -v l="$op $kind $mib MiB" -v r="$rate" -v f="$f" -v m="$rss" \
        'BEGIN { printf "%-22s %9.0f %9.0f %9.2f %9.1f\n", l, r, f, r / f, m / 1024 }'
    done
    rm -f "$file"
  done
done
echo
if ((worst < limit_kib)); then
  echo "peak RSS $((worst / 1024)) MiB: under the 64 MiB bound"
else
  echo "peak RSS $((worst / 1024)) MiB: OVER the 64 MiB bound"
fi

if command -v hyperfine >/dev/null; then
  as alice hyperfine --warmup 3 --runs "${ENVELOPE_RUNS:-20}" -N --export-json "$work/envelope.json" \
    "$vrel send bob -m hello" >/dev/null 2>&1 || { echo "hyperfine run failed" >&2; exit 1; }
  awk '/"user"/ { gsub(/[",]/, ""); u = $2 } /"system"/ { gsub(/[",]/, ""); s = $2 }
    END { printf "envelope send of a short message: %.1f ms client CPU (user %.1f + system %.1f)\n", (u + s) * 1000, u * 1000, s * 1000 }' \
    "$work/envelope.json"
else
  echo "(hyperfine not installed: envelope send CPU not measured)"
fi
