#!/usr/bin/env bash
# Peak memory and throughput of streaming transfers: a local vrel-relay, two
# profiles, and for each size a random and a text file sent and fetched
# again (checked byte for byte). Peak RSS comes from /usr/bin/time -v. The
# relay's CPU time is shown next to each run, since on one machine the relay
# and the client share the cores. Then the piece primitives alone (SHA-256,
# gzip attempt, AES-GCM, base64, and the whole piece path) run over the
# largest files, when bench/vrel_bench was built (cmake -DVREL_BENCH=ON).
#
#   bench/stream_memory.sh [build-dir]        default: build
#   SIZES="64 1024"   file sizes in MiB (the default)
#   KEEP=1            keep the work directory
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
vrel=$build/vrel
relay=$build/vrel-relay
bench=$build/bench/vrel_bench
sizes=${SIZES:-64 1024}
limit_kib=$((64 * 1024))

for tool in "$vrel" "$relay" /usr/bin/time; do
  [[ -x $tool ]] || { echo "missing $tool" >&2; exit 1; }
done

source "$here/local_relay.sh"
local_relay_setup vrel-stream-bench

ticks=$(getconf CLK_TCK)
relay_cpu() { awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$relay_pid/stat"; }
now() { date +%s.%N; }

rows=()
worst=0
# run <label> <who> <size MiB> <vrel args...>: one measured run of vrel.
run() {
  local label=$1 who=$2 mib=$3
  shift 3
  local c0 t0 t1 c1
  c0=$(relay_cpu)
  t0=$(now)
  as "$who" /usr/bin/time -v -o "$work/time.txt" "$vrel" "$@" >"$work/out.txt" 2>"$work/err.txt" || {
    echo "vrel $* failed:" >&2
    cat "$work/err.txt" "$work/out.txt" >&2
    exit 1
  }
  t1=$(now)
  c1=$(relay_cpu)
  local rss user sys
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  user=$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")
  sys=$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")
  ((rss > worst)) && worst=$rss
  rows+=("$(awk -v l="$label" -v r="$rss" -v m="$mib" -v t0="$t0" -v t1="$t1" -v u="$user" -v s="$sys" -v c0="$c0" -v c1="$c1" \
    'BEGIN { e = t1 - t0; printf "%-26s %9.1f %9.1f %9.1f %10.2f %10.2f", l, r / 1024, e, m / e, u + s, c1 - c0 }')")
  echo "${rows[-1]}"
}

printf '%-26s %9s %9s %9s %10s %10s\n' "run" "RSS MiB" "seconds" "MiB/s" "vrel CPU" "relay CPU"
largest=
for mib in $sizes; do
  for kind in random text; do
    file=$work/$kind-$mib.bin
    if [[ $kind == random ]]; then
      head -c $((mib * 1048576)) /dev/urandom >"$file"
    else
      make_text "$file" "$mib"
    fi
    run "send $kind ${mib} MiB" alice "$mib" send bob -f "$file"
    id=$(grep -o 'stream_[A-Za-z0-9_-]*' "$work/out.txt" | head -n1)
    run "get  $kind ${mib} MiB" bob "$mib" get "$id"
    cmp -s "$file" "$work/bob/downloads/$(basename "$file")" || { echo "received $kind file differs" >&2; exit 1; }
    rm -f "$work/bob/downloads/$(basename "$file")"
    if [[ $mib == "${sizes##* }" ]]; then
      largest+=" $file"
    else
      rm -f "$file"
    fi
  done
done
echo
if ((worst < limit_kib)); then
  echo "peak RSS $((worst / 1024)) MiB: under the 64 MiB bound"
else
  echo "peak RSS $((worst / 1024)) MiB: OVER the 64 MiB bound"
fi

if [[ -x $bench ]]; then
  for file in $largest; do
    echo
    echo "primitives over $(basename "$file") (8 MiB pieces, bytes of file content per second):"
    VREL_BENCH_FILE=$file "$bench" --benchmark_filter=BM_Stream --benchmark_min_time=0.5 2>/dev/null |
      awk '/^BM_Stream/ {
        name = $1; sub(/^BM_Stream/, "", name); sub(/\/real_time$/, "", name)
        rate = ""; ratio = ""
        for (i = 2; i <= NF; i++) {
          if ($i ~ /^bytes_per_second=/) { rate = $i; sub(/bytes_per_second=/, "", rate) }
          if ($i ~ /^stored_ratio=/) { ratio = $i; sub(/stored_ratio=/, " stored/original=", ratio) }
        }
        printf "  %-20s %12s%s\n", name, rate, ratio
      }'
  done
else
  echo
  echo "($bench not built: configure with -DVREL_BENCH=ON for the primitive figures)"
fi
