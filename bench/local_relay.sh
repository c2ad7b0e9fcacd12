#!/usr/bin/env bash
# Sourced by the streaming benchmarks: a local vrel-relay on a free port
# with its data in a fresh work directory, and two profiles, alice and bob,
# on the Business plan. `local_relay_setup <name>` sets work, relay_pid and
# url; `as <who> <command...>` runs a command as that profile. The work
# directory goes on exit (KEEP=1 keeps it). Needs $vrel and $relay.

local_relay_cleanup() {
  if [[ -n $relay_pid ]]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  [[ ${KEEP:-0} == 1 ]] && echo "kept $work" || rm -rf "$work"
}

as() {
  local who=$1
  shift
  HOME=$work/$who/home VREL_HOME=$work/$who/vrel "$@"
}

local_relay_setup() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  relay_pid=
  trap local_relay_cleanup EXIT

  "$relay" --listen 127.0.0.1:0 --data "$work/relay" >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  url=
  for _ in $(seq 200); do
    url=$(head -n1 "$work/relay.out" 2>/dev/null || true)
    [[ $url == http* ]] && break
    sleep 0.05
  done
  [[ $url == http* ]] || { echo "vrel-relay did not start" >&2; cat "$work/relay.err" >&2; exit 1; }

  for who in alice bob; do
    mkdir -p "$work/$who/home" "$work/$who/vrel"
    chmod 700 "$work/$who/vrel"
    printf '[server]\nurl = "%s"\n\ndownload_dir = "%s"\nfree_server = "127.0.0.1"\npaid_server = "127.0.0.1"\n' \
      "$url" "$work/$who/downloads" >"$work/$who/vrel/vrel.toml"
  done
  as alice "$vrel" init alice >/dev/null
  as bob "$vrel" init bob >/dev/null
  for who in alice bob; do "$relay" --data "$work/relay" set-plan "$who" business >/dev/null; done
  as alice "$vrel" account status >/dev/null  # the stored limits follow the plan
}

# Writes `mib` MiB of log-like text: an 8 MiB block of varied lines,
# repeated (gzip's 32 KiB window never sees the repetition).
make_text() {
  local file=$1 mib=$2
  awk 'BEGIN {
    srand(7)
    split("GET POST PUT DELETE", verb, " ")
    split("200 200 200 201 204 301 404 500", code, " ")
    while (bytes < 8388608) {
      line = sprintf("2025-03-%02d %02d:%02d:%02d.%03d INFO request id=%08x %s /api/v1/items/%d?page=%d status=%s bytes=%d user=u%05d\n",
        1 + int(rand() * 28), int(rand() * 24), int(rand() * 60), int(rand() * 60), int(rand() * 1000),
        int(rand() * 2147483647), verb[1 + int(rand() * 4)], int(rand() * 100000), int(rand() * 50),
        code[1 + int(rand() * 8)], int(rand() * 1000000), int(rand() * 20000))
      if (bytes + length(line) > 8388608) line = substr(line, 1, 8388608 - bytes)
      printf "%s", line
      bytes += length(line)
    }
  }' >"$work/block.txt"
  : >"$file"
  for _ in $(seq $((mib / 8))); do cat "$work/block.txt" >>"$file"; done
  head -c $(((mib % 8) * 1048576)) "$work/block.txt" >>"$file"
}
