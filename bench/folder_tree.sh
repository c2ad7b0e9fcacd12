#!/usr/bin/env bash
# A sent folder of many small files, end to end: a local vrel-relay on a
# free port, two profiles, alice and bob, and a tree of FILES files of
# 1 KiB (random bytes, 100 to a folder) sent with `vrel send -f DIR` and
# fetched with `vrel get`, the received tree compared with `diff -r`.
# Prints the wall time of the send and of the get, and the relay's requests
# per operation from its access log (one line per request).
#
#   bench/folder_tree.sh [build-dir]    default: build
#   FILES=10000        files in the tree (the most one transfer holds)
#   TMPDIR=/dev/shm    where the tree and both profiles go (default /tmp)
#   KEEP=1             keep the work directory
#
# Installs nothing; needs the vrel and vrel-relay targets built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
vrel=$build/vrel
relay=$build/vrel-relay
files=${FILES:-10000}

for tool in "$vrel" "$relay"; do
  [[ -x $tool ]] || { echo "missing $tool (build it first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vrel-folder.XXXXXX")
source "$here/local_relay.sh"
cleanup() {
  stop_relay
  [[ ${KEEP:-0} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

as() {
  local who=$1
  shift
  HOME=$work/$who/home VREL_HOME=$work/$who/vrel "$@"
}

start_relay

for who in alice bob; do
  mkdir -p "$work/$who/home"
  as "$who" "$vrel" config set url "$url" >/dev/null
  as "$who" "$vrel" config set download_dir "$work/$who/downloads" >/dev/null
  as "$who" "$vrel" init "$who" >/dev/null
done

tree=$work/src/tree
left=$files
n=0
while ((left > 0)); do
  in_dir=$((left < 100 ? left : 100))
  mkdir -p "$tree/d$(printf %03d $n)"
  head -c $((in_dir * 1024)) /dev/urandom | split -b 1024 -d -a 3 - "$tree/d$(printf %03d $n)/f"
  left=$((left - in_dir))
  n=$((n + 1))
done

now() { date +%s.%N; }
lines_before=$(wc -l <"$work/relay.err")
t0=$(now)
as alice "$vrel" send bob -f "$tree" >"$work/send.out" 2>"$work/send.err"
t1=$(now)
id=$(sed -n 's/^Transfer ID: \(stream_[^ ]*\)$/\1/p' "$work/send.out" | head -n1)
as bob "$vrel" get "$id" >"$work/get.out" 2>"$work/get.err"
t2=$(now)
diff -r "$tree" "$work/bob/downloads/tree" >/dev/null || { echo "received tree differs" >&2; exit 1; }

log=$(tail -n +"$((lines_before + 1))" "$work/relay.err")
printf 'folder of %d files of 1 KiB, one transfer\n' "$files"
printf '  send  %6.1f s\n' "$(echo "$t1 - $t0" | bc)"
printf '  get   %6.1f s\n' "$(echo "$t2 - $t1" | bc)"
printf '  relay requests: %d\n' "$(printf '%s\n' "$log" | grep -c .)"
for op in StartStreamTransfer GetStreamStatus StoreStreamChunk CompleteStreamTransfer \
  GetStreamTransfer GetStreamChunk AcknowledgeStreamTransfer FindVrelName; do
  printf '    %-26s %d\n' "$op" "$(printf '%s\n' "$log" | grep -c -w "$op" || true)"
done
