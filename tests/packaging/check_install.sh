#!/usr/bin/env bash
# check_install.sh <build dir> <source dir>
#
# Installs the build into a temporary prefix and builds the Debian packages
# (vrel and vrel-relay) into a temporary directory, then checks what they
# hold: binaries, manual pages (which must render without warnings and name
# every command and option the programs' usage texts list), shell completion
# (syntax, and bash's run for real against a local relay on loopback), the
# systemd unit, each package's files, dependencies and copyright, lintian's
# verdict, and what dpkg keeps after removing and purging them (in a scratch
# dpkg database under the temporary directory). Temporary files are removed
# and the relay stopped however the script ends. It expects a complete
# build, as ctest does: cpack first builds whatever of `all` is out of date.
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vrel-packaging.XXXXXX")
relay_pid=
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
ok() { printf 'ok: %s\n' "$*"; }

# --- cmake --install into a temporary prefix ---------------------------------

prefix=$tmp/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  fail "cmake --install failed"
  exit 1
fi

expected=(
  bin/vrel
  bin/vrel-relay
  share/man/man1/vrel.1.gz
  share/man/man8/vrel-relay.8.gz
  share/bash-completion/completions/vrel
  share/zsh/vendor-completions/_vrel
  share/fish/vendor_completions.d/vrel.fish
  lib/systemd/system/vrel-relay.service
  share/doc/vrel/README.md
  share/doc/vrel-relay/README.md
  share/doc/vrel-relay/vrel-relay.env.example
)
for f in "${expected[@]}"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for f in bin/vrel bin/vrel-relay; do
  [ -x "$prefix/$f" ] || fail "not executable: $f"
done
"$prefix/bin/vrel" --version >/dev/null || fail "installed vrel does not run"
grep -qxF "ExecStart=$prefix/bin/vrel-relay --listen \${VREL_RELAY_LISTEN} --data %S/vrel-relay \$VREL_RELAY_ARGS" \
  "$prefix/lib/systemd/system/vrel-relay.service" ||
  fail "installed unit does not run $prefix/bin/vrel-relay"
[ "$failures" -eq 0 ] && ok "cmake --install puts ${#expected[@]} files in place"

# --- Manual pages --------------------------------------------------------------

render() { MANWIDTH=80 man --warnings -E UTF-8 -l "$1" 2>"$tmp/man.err"; }
for page in "$build/man/vrel.1" "$build/man/vrel-relay.8"; do
  if ! render "$page" >"$tmp/page.txt" || [ -s "$tmp/man.err" ]; then
    cat "$tmp/man.err" >&2
    fail "man reports problems in $(basename "$page")"
  elif ! cmp -s <(gzip -dc "$prefix/share/man/man${page##*.}/$(basename "$page").gz") "$page"; then
    fail "installed $(basename "$page").gz differs from the generated page"
  else
    ok "$(basename "$page") renders without warnings"
  fi
done

# Every command and option a usage text lists appears, as a word, in the
# rendered page: the words before the description column, without the
# placeholders (<file>, [id]) and commas.
covers() { # covers <rendered page> <program> <usage lines...>
  local page=$1 program=$2 line word words missing=0
  shift 2
  for line in "$@"; do
    read -ra words <<<"$line"
    for word in "${words[@]}"; do
      word=${word%,}
      [[ $word == '[-'* ]] && word=${word#[}   # an optional option: [--tls-cert
      # Placeholders: <file>, [id], FILE], HOST:PORT.
      [[ $word == '<'* || $word == '['* || $word == *']' || $word =~ ^[A-Z:]+$ ]] && continue
      if ! grep -qE -- "(^|[^[:alnum:]_-])$(printf '%s' "$word" | sed 's/[.[\*^$]/\\&/g')([^[:alnum:]_-]|$)" "$page"; then
        fail "$program: '$word' from the usage text is not in its manual page"
        missing=1
      fi
    done
  done
  [ "$missing" -eq 0 ] && ok "$program's manual page names every command and option of its usage text"
  return 0
}
# Wide enough that no word is hyphenated at the end of a line.
plain() { MANWIDTH=1000 man -E UTF-8 -l "$1" 2>/dev/null | col -b; }
plain "$build/man/vrel.1" >"$tmp/vrel.txt"
# Command and option lines of `vrel help`: two-space indent, description
# from column 28; the examples are left out.
mapfile -t usage < <("$build/vrel" help | sed -n '/^Transfer Commands:/,/^Examples:/p' |
  grep '^  ' | cut -c3-26)
covers "$tmp/vrel.txt" vrel "${usage[@]}"
plain "$build/man/vrel-relay.8" >"$tmp/relay.txt"
# `vrel-relay --help`: options and operator commands after "vrel-relay".
mapfile -t usage < <("$build/vrel-relay" --help | grep '^  vrel-relay ' |
  sed 's/^  vrel-relay //')
covers "$tmp/relay.txt" vrel-relay "${usage[@]}"

# --- Shell completion ----------------------------------------------------------

bash -n "$source_dir/completions/vrel.bash" && ok "bash completion parses" ||
  fail "bash completion has syntax errors"
if command -v zsh >/dev/null; then
  zsh -n "$source_dir/completions/_vrel" && ok "zsh completion parses" ||
    fail "zsh completion has syntax errors"
else
  echo "skipped: zsh is not installed"
fi
if command -v fish >/dev/null; then
  fish -n "$source_dir/completions/vrel.fish" && ok "fish completion parses" ||
    fail "fish completion has syntax errors"
else
  echo "skipped: fish is not installed"
fi

# Two users of a local relay: alice has pinned bob's key with `find`.
mkfifo "$tmp/relay.out"
"$build/vrel-relay" --listen 127.0.0.1:0 --data "$tmp/relay-data" >"$tmp/relay.out" \
  2>"$tmp/relay.err" &
relay_pid=$!
exec 3<"$tmp/relay.out"
read -r relay_url <&3 || true
as() { # as <user> <vrel arguments...>
  local home=$tmp/$1
  shift
  VREL_HOME=$home HOME=$tmp "$build/vrel" "$@"
}
for user in alice bob; do
  as "$user" config set url "$relay_url" >/dev/null
  as "$user" init "$user" >/dev/null || fail "vrel init $user against $relay_url failed"
done
as alice find bob >/dev/null || fail "vrel find bob failed"

# What bash offers after the words given (the last one being completed).
complete_bash() { # complete_bash <user> <words...>
  local user=$1
  shift
  VREL_HOME=$tmp/$user HOME=$tmp bash -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vrel
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' _ "$source_dir/completions/vrel.bash" "$@"
}
# The commands and subcommands `vrel help` lists, for `vrel <TAB>` and
# `vrel <command> <TAB>`.
mapfile -t usage_commands < <("$build/vrel" help | sed -n '/^Transfer Commands:/,/^Send Options:/p' |
  grep '^  [a-z]' | awk '{print $1}' | sort -u)
expect_completion() { # expect_completion <expected> <user> <words...>
  local expected=$1 got
  shift
  got=$(complete_bash "$@")
  if [ "$got" = "$expected" ]; then
    ok "bash completes '${*:2}' to: $got"
  else
    fail "bash completes '${*:2}' to '$got', expected '$expected'"
  fi
}
# status, help and version work as commands too, though the usage text
# lists only the options -h and -v.
expect_completion "$(printf '%s\n' "${usage_commands[@]}" status help version | sort -u | tr '\n' ' ')" \
  alice "$build/vrel" ''
for command in "${usage_commands[@]}"; do
  subs=$("$build/vrel" help | awk -v c="$command" '$1 == c && $2 ~ /^[a-z]/ {print $2}' | sort -u |
    tr '\n' ' ')
  [ -n "$subs" ] && expect_completion "$subs" alice "$build/vrel" "$command" ''
done
expect_completion "keys " alice "$build/vrel" k
# Names: pinned ones for find, keys show, verify and forget and the
# recipient; your own for names default and -s.
expect_completion "bob " alice "$build/vrel" find ''
expect_completion "bob " alice "$build/vrel" keys forget ''
expect_completion "bob " alice "$build/vrel" keys show ''
expect_completion "bob " alice "$build/vrel" keys verify ''
expect_completion "tofu verified " alice "$build/vrel" config set trust ''
expect_completion "bob " alice "$build/vrel" send ''
expect_completion "alice " alice "$build/vrel" names default ''
expect_completion "alice " alice "$build/vrel" send bob -s ''
expect_completion "" bob "$build/vrel" find ''
# list and get: their options, and your own names after -n.
expect_completion "--help -all -h -help -json -n " alice "$build/vrel" list -
expect_completion "--help -h -help -json -n -o -retry-for " alice "$build/vrel" get some-id -
expect_completion "--help -h -help -json " alice "$build/vrel" status -
expect_completion "-json " alice "$build/vrel" send bob -j
expect_completion "alice " alice "$build/vrel" get -n ''
expect_completion "-name " alice "$build/vrel" send bob -na
# fish, when installed: the same table, so two cases suffice.
if command -v fish >/dev/null; then
  for case in "find |bob " "keys |forget show verify "; do
    got=$(VREL_HOME=$tmp/alice HOME=$tmp fish --no-config -c \
      'source $argv[1]; complete -C "$argv[2]"' "$source_dir/completions/vrel.fish" \
      "$build/vrel ${case%%|*}" | cut -f1 | sort | tr '\n' ' ')
    [ "$got" = "${case#*|}" ] && ok "fish completes 'vrel ${case%%|*}' to: $got" ||
      fail "fish completes 'vrel ${case%%|*}' to '$got', expected '${case#*|}'"
  done
fi

# --- The systemd unit (informational: needs a running systemd to be exact) ----

if command -v systemd-analyze >/dev/null; then
  if MANPATH="$prefix/share/man" systemd-analyze verify \
    "$prefix/lib/systemd/system/vrel-relay.service" >"$tmp/verify.log" 2>&1; then
    ok "systemd-analyze verify accepts the unit"
  else
    echo "note: systemd-analyze verify complained (not counted as a failure here):"
    sed 's/^/  /' "$tmp/verify.log"
  fi
fi

# --- cpack -G DEB: the packages vrel and vrel-relay ----------------------------

if ! (cd "$tmp" && cpack -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake") \
  >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
  exit 1
fi
package_file() { # package_file <package>: its single .deb
  local debs=("$tmp/pkg/$1"_*.deb)
  if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single $1_*.deb: $(cd "$tmp/pkg" && echo *.deb)"
    exit 1
  fi
  printf '%s\n' "${debs[0]}"
}
client_deb=$(package_file vrel)
relay_deb=$(package_file vrel-relay)

# Each package holds exactly these files; Depends must name these libraries.
client_files=(
  ./usr/bin/vrel
  ./usr/share/man/man1/vrel.1.gz
  ./usr/share/bash-completion/completions/vrel
  ./usr/share/zsh/vendor-completions/_vrel
  ./usr/share/fish/vendor_completions.d/vrel.fish
  ./usr/share/doc/vrel/README.md
  ./usr/share/doc/vrel/copyright
  ./usr/share/doc/vrel/changelog.Debian.gz
)
relay_files=(
  ./usr/bin/vrel-relay
  ./usr/share/man/man8/vrel-relay.8.gz
  ./usr/lib/systemd/system/vrel-relay.service
  ./usr/share/doc/vrel-relay/README.md
  ./usr/share/doc/vrel-relay/vrel-relay.env.example
  ./usr/share/doc/vrel-relay/copyright
  ./usr/share/doc/vrel-relay/changelog.Debian.gz
)
check_package() { # check_package <deb> <libraries in Depends> -- <files...>
  local deb=$1 name depends lib libs=() contents
  shift
  while [ "$1" != -- ]; do libs+=("$1"); shift; done
  shift
  name=$(basename "$deb")
  contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
  if [ "$contents" != "$(printf '%s\n' "$@" | sort)" ]; then
    fail "$name holds other files than expected:"
    diff <(printf '%s\n' "$@" | sort) <(printf '%s\n' "$contents") >&2 || true
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  for lib in "${libs[@]}"; do
    grep -q "\b$lib\b" <<<"$depends" || fail "$name Depends lacks $lib: $depends"
  done
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$(printf '%s\n' "$@" | grep '/copyright$')" |
    head -1 | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name: copyright is not in the machine-readable format"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$(printf '%s\n' "$@" | grep '/changelog.Debian.gz$')" |
    gzip -dc | head -1 | grep -qF "($(dpkg-deb -f "$deb" Version))" ||
    fail "$name: the changelog's first entry is not for version $(dpkg-deb -f "$deb" Version)"
  [ "$failures" -eq 0 ] && ok "$name holds its $# files; Depends: $depends"
}
check_package "$client_deb" libc6 libcurl4 -- "${client_files[@]}"
check_package "$relay_deb" libc6 libsqlite3-0 libpq5 -- "${relay_files[@]}"
dpkg-deb --fsys-tarfile "$relay_deb" | tar -xOf - ./usr/lib/systemd/system/vrel-relay.service |
  grep -q '^ExecStart=/usr/bin/vrel-relay ' || fail "packaged unit does not run /usr/bin/vrel-relay"
# The relay's files were in the vrel package before the split.
for field in Breaks Replaces; do
  [ "$(dpkg-deb -f "$relay_deb" "$field")" = "vrel (<< 1.0.1-1)" ] ||
    fail "$(basename "$relay_deb") lacks $field: vrel (<< 1.0.1-1)"
done

# lintian: errors fail; warnings and notes are shown.
if command -v lintian >/dev/null; then
  for deb in "$client_deb" "$relay_deb"; do
    if lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1; then
      ok "lintian reports no errors on $(basename "$deb")"
      sed 's/^/  /' "$tmp/lintian.log"
    else
      cat "$tmp/lintian.log" >&2
      fail "lintian reports errors on $(basename "$deb")"
    fi
  done
else
  fail "lintian is not installed (scripts/common.sh lists it)"
fi

# --- dpkg: install, remove, purge, in a scratch root and database -------------

# DPKG_ROOT tells the maintainer scripts to work under the scratch root and
# leave this machine's systemd alone.
root=$tmp/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
dpkg_scratch() {
  dpkg --root="$root" --admindir="$admin" --force-script-chrootless --force-not-root \
    --force-depends --force-unsafe-io --log=/dev/null "$@" >>"$tmp/dpkg.log" 2>&1
}
# A purged package is gone from the database: not-installed too.
status_of() {
  dpkg-query --admindir="$admin" -W -f='${db:Status-Status}' "$1" 2>/dev/null ||
    echo not-installed
}
if dpkg_scratch --install "$client_deb" "$relay_deb"; then
  [ -x "$root/usr/bin/vrel" ] && [ -x "$root/usr/bin/vrel-relay" ] ||
    fail "dpkg --install put no programs in place"
  # What the running service and `systemctl enable` would have made.
  mkdir -p "$root/var/lib/private/vrel-relay" "$root/etc/systemd/system/multi-user.target.wants"
  ln -s private/vrel-relay "$root/var/lib/vrel-relay"
  ln -s /usr/lib/systemd/system/vrel-relay.service \
    "$root/etc/systemd/system/multi-user.target.wants/vrel-relay.service"
  dpkg_scratch --remove vrel vrel-relay || fail "dpkg --remove failed"
  # The client has nothing to purge; the relay keeps its data until purged.
  [ "$(status_of vrel)" = not-installed ] ||
    fail "vrel is '$(status_of vrel)' after removal, not not-installed"
  [ "$(status_of vrel-relay)" = config-files ] ||
    fail "vrel-relay is '$(status_of vrel-relay)' after removal, not config-files"
  [ -d "$root/var/lib/private/vrel-relay" ] || fail "removing vrel-relay deleted its data"
  dpkg_scratch --purge vrel-relay || fail "dpkg --purge failed"
  [ "$(status_of vrel-relay)" = not-installed ] ||
    fail "vrel-relay is '$(status_of vrel-relay)' after purge, not not-installed"
  left=$(cd "$root" && find . -mindepth 1 \( -path ./var/lib/dpkg -prune \) -o \! -type d -print)
  [ -z "$left" ] || fail "left behind after purge: $left"
  [ "$failures" -eq 0 ] && ok "dpkg removes vrel completely and purges vrel-relay with its data"
else
  cat "$tmp/dpkg.log" >&2
  fail "dpkg --install of both packages failed"
fi

if [ "$failures" -ne 0 ]; then
  printf '%d check(s) failed\n' "$failures" >&2
  exit 1
fi
echo "all packaging checks passed"
