#!/usr/bin/env bash
# Pieces stored per second on each relay storage backend: 8 MiB pieces
# through RelayService, one after another, on SQLite with files, PostgreSQL
# with files and PostgreSQL alone (BM_RelayPiece in bench/vrel_bench). The
# PostgreSQL server is private to the run (tests/relay/pg_cluster.sh) and,
# unlike the test cluster, flushes to disk like a production one.
#
#   bench/relay_pg_bench.sh [build-dir]     default: build
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bench=$build/bench/vrel_bench
[[ -x $bench ]] || { echo "missing $bench (configure with -DVREL_BENCH=ON)" >&2; exit 1; }

cluster=$(mktemp -d "${TMPDIR:-/tmp}/vrel-pg-bench.XXXXXX")
cleanup() { "$here/../tests/relay/pg_cluster.sh" stop "$cluster"; }
trap cleanup EXIT
"$here/../tests/relay/pg_cluster.sh" start "$cluster" durable

VREL_BENCH_PG_URL="postgresql:///postgres?host=$cluster&user=postgres" \
  "$bench" --benchmark_filter='BM_RelayPiece' --benchmark_counters_tabular=true
