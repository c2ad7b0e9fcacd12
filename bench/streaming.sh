#!/usr/bin/env bash
# Streaming transfers, every figure from one run: a local vrel-relay on a
# free port, two profiles, alice and bob (the sender's plan raised with the
# relay's operator command), and for each size a random and a text-like
# file sent with `vrel send -f` and fetched with `vrel get`, the received
# file checked byte for byte. Each row covers RUNS runs: the median MB/s of
# original bytes (10^6), its ratio to the one-core floor bench/stream_floor
# measures on the same file (when built; for a send, the slower of the
# piece work and the relay's durable write of each stored piece, a new file
# written and synced, both shown under the row), the peak RSS of the runs from
# /usr/bin/time -v, and the median CPU seconds of vrel and of the relay
# (on one machine they share the cores). Then the worst peak RSS against
# the 64 MiB bound, the client CPU of an envelope send of a short message
# (with hyperfine, when installed), and the piece primitives alone
# (SHA-256, gzip attempt, AES-GCM, base64, the whole piece path) over the
# largest files (when bench/vrel_bench was built: cmake -DVREL_BENCH=ON).
#
#   bench/streaming.sh [build-dir]      default: build
#   SIZES="256 1024"   file sizes in MiB (the default)
#   RUNS=3             runs per row (median)
#   TMPDIR=/dev/shm    where the files go (default /tmp)
#   KEEP=1             keep the work directory
#
# When age, igzip (Debian's isal), nginx and curl are installed, each file
# also goes through the reference pipeline, in the same run: sent with
# `igzip -1 | age -r | curl -T` to a WebDAV PUT on a loopback nginx, and
# fetched with `curl | age -d | igzip -d`; a last table gives its median
# MB/s beside vrel's.
#
# Installs nothing; needs the vrel and vrel-relay targets built and
# /usr/bin/time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
vrel=$build/vrel
relay=$build/vrel-relay
floor=$build/bench/stream_floor
bench=$build/bench/vrel_bench
sizes=${SIZES:-256 1024}
runs=${RUNS:-3}
limit_kib=$((64 * 1024))

for tool in "$vrel" "$relay" /usr/bin/time; do
  [[ -x $tool ]] || { echo "missing $tool (build it first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-streaming.XXXXXX")
source "$here/local_relay.sh"
source "$here/bench_data.sh"
stop_nginx() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
cleanup() {
  stop_relay
  stop_nginx
  [[ ${KEEP:-0} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# as <who> <command...>: runs a command as that profile.
as() {
  local who=$1
  shift
  HOME=$work/$who/home VREL_HOME=$work/$who/vrel "$@"
}

start_relay

# The reference pipeline's server, when its tools are here.
reference=0
nginx_pid=
if command -v age >/dev/null && command -v age-keygen >/dev/null && command -v igzip >/dev/null &&
  command -v curl >/dev/null && [[ -x /usr/sbin/nginx ]]; then
  reference=1
  mkdir -p "$work/www/up" "$work/nginx-tmp"
  nport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<EOF
daemon off;
$( (($(id -u) == 0)) && echo "user root;")
pid $work/nginx.pid;
error_log $work/nginx.err;
worker_processes 1;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location /up/ { dav_methods PUT; }
  }
}
EOF
  /usr/sbin/nginx -c "$work/nginx.conf" &
  nginx_pid=$!
  age-keygen -o "$work/age.key" 2>/dev/null
  age_recipient=$(age-keygen -y "$work/age.key")
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nport/" && break
    sleep 0.05
  done
fi

for who in alice bob; do
  mkdir -p "$work/$who/home"
  as "$who" "$vrel" config set url "$url" >/dev/null
  as "$who" "$vrel" config set download_dir "$work/$who/downloads" >/dev/null
  as "$who" "$vrel" init "$who" >/dev/null
  "$relay" --data "$data" set-plan "$who" business >/dev/null
done
as alice "$vrel" account status >/dev/null  # the stored limits follow the plan

ticks=$(getconf CLK_TCK)
relay_cpu() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$relay_pid/stat"; }

now() { date +%s.%N; }

# timed <op> <bytes> <who> <vrel args...>: one measured run; appends its
# MB/s, vrel CPU and relay CPU to $work/<op>.{rate,cpu,relay} and its RSS
# (KiB) to $work/<op>.rss, and leaves the output in $work/out.txt.
timed() {
  local op=$1 bytes=$2 who=$3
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
  awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { print b / 1e6 / (z - a) }' >>"$work/$op.rate"
  awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/time.txt" >>"$work/$op.cpu"
  awk -v a="$c0" -v z="$c1" 'BEGIN { print z - a }' >>"$work/$op.relay"
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt" >>"$work/$op.rss"
}

echo "load: $(uptime | sed 's/.*load average: //')   runs per row: $runs"
printf '%-22s %9s %9s %9s %9s %9s %9s\n' "run" "MB/s" "floor" "ratio" "RSS MiB" "vrel CPU" "relay CPU"
worst=0
declare -A vrel_rate ref_rate
largest=
for mib in $sizes; do
  for kind in random text; do
    file=$work/$kind-$mib.bin
    if [[ $kind == random ]]; then
      head -c $((mib * 1048576)) /dev/urandom >"$file"
    else
      make_text "$file" "$mib"
    fi
    bytes=$((mib * 1048576))
    floor_send=0
    floor_get=0
    floor_work=0
    floor_store=0
    if [[ -x $floor ]]; then
      read -r floor_work floor_get floor_store < <("$floor" "$file" "$work" | awk '{ print $2, $4, $6 }')
      floor_send=$(awk -v a="$floor_work" -v b="$floor_store" 'BEGIN { print (a < b ? a : b) }')
    fi
    rm -f "$work"/{send,get}.{rate,cpu,relay,rss}
    for _ in $(seq "$runs"); do
      timed send "$bytes" alice send bob -f "$file"
      id=$(grep -o 'stream_[A-Za-z0-9_-]*' "$work/out.txt" | head -n1)
      timed get "$bytes" bob get "$id"
      got=$work/bob/downloads/$(basename "$file")
      cmp -s "$file" "$got" || { echo "received $kind file differs" >&2; exit 1; }
      rm -f "$got"
    done
    for op in send get; do
      if [[ $op == send ]]; then f=$floor_send; else f=$floor_get; fi
      rss=$(sort -g "$work/$op.rss" | tail -n1)
      ((rss > worst)) && worst=$rss
      awk -v l="$op $kind $mib MiB" -v r="$(median <"$work/$op.rate")" -v f="$f" -v m="$rss" \
        -v c="$(median <"$work/$op.cpu")" -v rc="$(median <"$work/$op.relay")" \
        'BEGIN {
          if (f > 0) printf "%-22s %9.0f %9.0f %9.2f", l, r, f, r / f
          else printf "%-22s %9.0f %9s %9s", l, r, "-", "-"
          printf " %9.1f %9.2f %9.2f\n", m / 1024, c, rc
        }'
      vrel_rate[$op-$kind-$mib]=$(median <"$work/$op.rate")
      if [[ $op == send && $floor_store != 0 ]]; then
        awk -v w="$floor_work" -v s="$floor_store" \
          'BEGIN { printf "  (send floor: piece work %.0f, relay durable write %.0f MB/s)\n", w, s }'
      fi
    done
    if ((reference)); then
      rm -f "$work"/ref-{send,get}.rate
      for _ in $(seq "$runs"); do
        t0=$(now)
        igzip -1 -c "$file" | age -r "$age_recipient" |
          curl -sS -f -T - "http://127.0.0.1:$nport/up/$kind.age" >/dev/null
        t1=$(now)
        curl -sS -f "http://127.0.0.1:$nport/up/$kind.age" | age -d -i "$work/age.key" |
          igzip -d -c >"$work/ref.out"
        t2=$(now)
        cmp -s "$file" "$work/ref.out" || { echo "reference pipeline: received file differs" >&2; exit 1; }
        rm -f "$work/ref.out" "$work/www/up/$kind.age"
        awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { print b / 1e6 / (z - a) }' >>"$work/ref-send.rate"
        awk -v b="$bytes" -v a="$t1" -v z="$t2" 'BEGIN { print b / 1e6 / (z - a) }' >>"$work/ref-get.rate"
      done
      for op in send get; do
        ref_rate[$op-$kind-$mib]=$(median <"$work/ref-$op.rate")
      done
    fi
    if [[ $mib == "${sizes##* }" ]]; then
      largest+=" $file"
    else
      rm -f "$file"
    fi
  done
done
if ((reference)); then
  echo
  echo "against the reference pipeline (age + igzip -1 + curl through nginx), median MB/s:"
  printf '%-22s %9s %9s %9s\n' "run" "vrel" "reference" "ratio"
  for mib in $sizes; do
    for kind in random text; do
      for op in send get; do
        awk -v l="$op $kind $mib MiB" -v v="${vrel_rate[$op-$kind-$mib]}" -v r="${ref_rate[$op-$kind-$mib]}" \
          'BEGIN { printf "%-22s %9.0f %9.0f %9.2f\n", l, v, r, v / r }'
      done
    done
  done
fi
echo
if ((worst < limit_kib)); then
  echo "peak RSS $((worst / 1024)) MiB: under the 64 MiB bound"
else
  echo "peak RSS $((worst / 1024)) MiB: OVER the 64 MiB bound"
fi
[[ -x $floor ]] || echo "($floor not built: no floor figures)"

if command -v hyperfine >/dev/null; then
  as alice hyperfine --warmup 3 --runs "${ENVELOPE_RUNS:-20}" -N --export-json "$work/envelope.json" \
    "$vrel send bob -m hello" >/dev/null 2>&1 || { echo "hyperfine run failed" >&2; exit 1; }
  awk '/"user"/ { gsub(/[",]/, ""); u = $2 } /"system"/ { gsub(/[",]/, ""); s = $2 }
    END { printf "envelope send of a short message: %.1f ms client CPU (user %.1f + system %.1f)\n", (u + s) * 1000, u * 1000, s * 1000 }' \
    "$work/envelope.json"
else
  echo "(hyperfine not installed: envelope send CPU not measured)"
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
