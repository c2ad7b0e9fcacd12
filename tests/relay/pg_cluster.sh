#!/bin/sh
# A private PostgreSQL 15 cluster for the relay tests and benchmark:
#   pg_cluster.sh start DIR [durable]   initdb into DIR and start a server
#                                       listening only on a Unix socket in DIR
#   pg_cluster.sh stop DIR              stop it and remove DIR
# Connect with postgresql:///postgres?host=DIR&user=postgres. Without
# "durable" the server skips fsync: test data need not survive a power cut,
# and the tests only kill relays, never the database.
# PostgreSQL refuses to run as root, so as root the server runs as the
# postgres user; otherwise as the current user. When PostgreSQL 15 is not
# installed, start says so and succeeds, and the PostgreSQL tests skip.
set -eu

cmd=${1:-}
dir=${2:-}
mode=${3:-}
bin=${VREL_PG_BIN:-/usr/lib/postgresql/15/bin}

if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR [durable]" >&2
  exit 2
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_server() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start)
    if [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
      echo "PostgreSQL 15 is not installed ($bin): the PostgreSQL relay tests will be skipped"
      stop_server
      exit 0
    fi
    # A cluster left by an interrupted run goes first.
    stop_server
    mkdir -p "$dir"
    chmod 700 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    if ! as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-sync \
        >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      exit 1
    fi
    opts="-c listen_addresses='' -c unix_socket_directories='$dir' -c max_connections=400"
    if [ "$mode" != "durable" ]; then
      opts="$opts -c fsync=off -c full_page_writes=off"
    fi
    if ! as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "$opts" -w -t 60 start >/dev/null; then
      cat "$dir/server.log" >&2
      exit 1
    fi
    echo "PostgreSQL test cluster running: postgresql:///postgres?host=$dir&user=postgres"
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop DIR [durable]" >&2
    exit 2
    ;;
esac
