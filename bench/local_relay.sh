# Sourced by the benchmark scripts: a vrel-relay on a free loopback port.
# The script sets `relay` (the binary) and `work` (its temporary directory)
# before it starts one, and calls stop_relay from its exit trap.
#
#   start_relay [args...]   a fresh relay on a fresh data directory: $data
#                           (RELAY_DATA, else $work/relay); sets relay_pid,
#                           url and port
#   stop_relay              ends it, if one runs
#   peak_rss                the running relay's peak resident memory

relay_pid=
stop_relay() {
  if [[ -n $relay_pid ]]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
  fi
}

start_relay() {
  stop_relay
  data=${RELAY_DATA:-$work/relay}
  rm -rf "$data" "$work/relay.out" "$work/relay.err"
  "$relay" --listen 127.0.0.1:0 --data "$data" "$@" >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  url=
  for _ in $(seq 400); do
    url=$(head -n1 "$work/relay.out" 2>/dev/null || true)
    [[ $url == http* ]] && break
    sleep 0.05
  done
  [[ $url == http* ]] || { echo "vrel-relay did not start" >&2; cat "$work/relay.err" >&2; exit 1; }
  port=${url##*:}
}

peak_rss() { awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' "/proc/$relay_pid/status"; }
