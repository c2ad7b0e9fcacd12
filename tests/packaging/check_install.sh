#!/usr/bin/env bash
# check_install.sh <build dir> <source dir>
#
# Installs the build into a temporary prefix and builds the Debian package
# into a temporary directory, then checks what they hold: binaries, manual
# pages (which must render without warnings and name every command and
# option the programs' usage texts list), shell completion (syntax), the
# systemd unit and the package's dependencies. Temporary files are removed
# however the script ends. It expects a complete build, as ctest does: cpack
# first builds whatever of `all` is out of date.
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vrel-packaging.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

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
  share/doc/vrel/README.relay.md
  share/doc/vrel/vrel-relay.env.example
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

# --- cpack -G DEB ----------------------------------------------------------------

if ! (cd "$tmp" && cpack -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake") \
  >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack -G DEB failed"
  exit 1
fi
debs=("$tmp"/pkg/vrel_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "cpack made no single vrel_*.deb: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
dpkg-deb --contents "$deb" | awk '{print $NF}' >"$tmp/contents"
packaged=(
  ./usr/bin/vrel
  ./usr/bin/vrel-relay
  ./usr/share/man/man1/vrel.1.gz
  ./usr/share/man/man8/vrel-relay.8.gz
  ./usr/share/bash-completion/completions/vrel
  ./usr/share/zsh/vendor-completions/_vrel
  ./usr/share/fish/vendor_completions.d/vrel.fish
  ./usr/lib/systemd/system/vrel-relay.service
  ./usr/share/doc/vrel/README.md
  ./usr/share/doc/vrel/vrel-relay.env.example
)
for f in "${packaged[@]}"; do
  grep -qxF -- "$f" "$tmp/contents" || fail "not in $(basename "$deb"): $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
if [ -z "$depends" ]; then
  fail "$(basename "$deb") has no Depends"
elif ! grep -q 'libc6' <<<"$depends"; then
  fail "$(basename "$deb") Depends lacks libc6: $depends"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/vrel-relay.service |
  grep -q '^ExecStart=/usr/bin/vrel-relay ' || fail "packaged unit does not run /usr/bin/vrel-relay"
[ "$failures" -eq 0 ] && ok "$(basename "$deb") holds ${#packaged[@]} expected files; Depends: $depends"

if [ "$failures" -ne 0 ]; then
  printf '%d check(s) failed\n' "$failures" >&2
  exit 1
fi
echo "all packaging checks passed"
