#!/usr/bin/env bash
# Installs what is missing, builds vrel and vrel-relay, and shows the client
# at work in a throw-away private data directory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
configure_and_build build "vrel vrel-relay" "${VREL_MAIN_OPTIONS[@]}"

VREL="$VREL_ROOT/build/vrel"
DEMO_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vrel-demo.XXXXXX")"
trap 'rm -rf "$DEMO_DIR"' EXIT
export VREL_HOME="$DEMO_DIR/profile"

step() { printf '\n$ %s\n' "$*"; "$@"; }

step "$VREL" --version
step "$VREL"
step "$VREL" -buy-more
step "$VREL" config show
step "$VREL" config path

printf '\nDemo finished.\n'
