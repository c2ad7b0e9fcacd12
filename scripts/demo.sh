#!/usr/bin/env bash
# Installs what is missing, builds vrel and vrel-relay, and shows the client
# at work in a throw-away private data directory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages
configure_and_build build "vrel vrel-relay" "${VREL_MAIN_OPTIONS[@]}"

VREL="$VREL_ROOT/build/vrel"
RELAY="$VREL_ROOT/build/vrel-relay"
DEMO_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vrel-demo.XXXXXX")"
RELAY_PID=""
cleanup() {
  if [ -n "$RELAY_PID" ]; then kill "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; fi
  rm -rf "$DEMO_DIR"
}
trap cleanup EXIT

# A local relay on a free loopback port; its first line is its address.
mkfifo "$DEMO_DIR/relay.out"
"$RELAY" --listen 127.0.0.1:0 --data "$DEMO_DIR/relay-data" >"$DEMO_DIR/relay.out" &
RELAY_PID=$!
exec 3<"$DEMO_DIR/relay.out"
read -r RELAY_URL <&3
printf 'Local relay listening at %s\n' "$RELAY_URL"

# Two users on this machine, each with its own private data directory.
ALICE="$DEMO_DIR/alice"
BOB="$DEMO_DIR/bob"
# One argument as a user would type it: bare when no character in it is
# special to the shell, otherwise quoted so that pasting it back gives the
# same argument ("Hello there", 'cost: $5', or bash's $'...' form for
# control characters).
shell_quote() {
  local arg="$1"
  if [[ $arg =~ ^[A-Za-z0-9_@%+=:,./-]+$ ]]; then
    printf '%s' "$arg"
  elif [[ $arg == *[[:cntrl:]]* ]]; then
    printf '%q' "$arg"
  elif [[ $arg != *[\"\$\`\\!]* ]]; then
    printf '"%s"' "$arg"
  elif [[ $arg != *\'* ]]; then
    printf "'%s'" "$arg"
  else
    printf '%q' "$arg"
  fi
}
# The command line, one quoted argument after another.
shell_words() {
  local sep="" arg
  for arg in "$@"; do
    printf '%s' "$sep"
    shell_quote "$arg"
    sep=" "
  done
}
as() {
  local home="$1"
  shift
  printf '\n[%s]$ %s\n' "$(basename "$home")" "$(shell_words vrel "$@")"
  VREL_HOME="$home" HOME="$DEMO_DIR" "$VREL" "$@"
}
for home in "$ALICE" "$BOB"; do
  VREL_HOME="$home" "$VREL" config set url "$RELAY_URL" >/dev/null
  VREL_HOME="$home" "$VREL" config set download_dir "$home/downloads" >/dev/null
done

printf '\n$ vrel --version\n'
"$VREL" --version
printf '\n$ vrel -buy-more\n'
"$VREL" -buy-more

as "$ALICE" init vexlo
as "$BOB" init tamrine
as "$ALICE" find tamrine
as "$ALICE" names
as "$ALICE" account status

printf 'Quarterly figures attached.\n' >"$DEMO_DIR/report.txt"
head -c 3000000 /dev/urandom >"$DEMO_DIR/picture.bin"
as "$ALICE" send tamrine -m "Hello from vexlo" -f "$DEMO_DIR/report.txt"
as "$ALICE" send tamrine -f "$DEMO_DIR/picture.bin"
as "$BOB" list
as "$BOB" get
cmp "$DEMO_DIR/picture.bin" "$BOB/downloads/picture.bin"
printf '\nThe streamed file arrived intact.\n'
as "$BOB" list
as "$BOB" status

printf '\nDemo finished.\n'
