#!/usr/bin/env bash
# Checks that every library under src/ includes headers only from itself and
# the libraries below it, and that the relay server uses only the shared
# lower libraries. The table is the layering the CMake targets state.
set -euo pipefail
root="${1:?usage: check_layers.sh <source root>}"

declare -A allowed=(
  [base]="base"
  [crypto]="base crypto"
  [storage]="base crypto storage"
  [wire]="base crypto wire"
  [relay_client]="base crypto wire relay_client"
  [transfer]="base crypto wire transfer"
  [context]="base crypto storage wire relay_client context"
  [account]="base crypto storage wire account"
  [identity]="base crypto storage wire identity"
  [send]="base crypto storage wire relay_client transfer context account identity send"
  [receive]="base crypto storage wire relay_client transfer context account identity receive"
  [cli]="base crypto storage wire relay_client transfer context account identity send receive cli"
  [relay]="base crypto wire relay"
)

status=0
check() {
  local lib="$1" file="$2" inc dir
  while IFS= read -r inc; do
    dir="${inc%%/*}"
    [ "$dir" = "$inc" ] && continue  # a header without a folder is a system one
    [ -d "$root/src/$dir" ] || [ "$dir" = relay ] || continue
    if [[ " ${allowed[$lib]} " != *" $dir "* ]]; then
      echo "$file: $lib must not include $inc"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
}

for dir in "$root"/src/*/; do
  lib="$(basename "$dir")"
  if [ -z "${allowed[$lib]+x}" ]; then
    echo "src/$lib: no layer is declared for this library"
    status=1
    continue
  fi
  for f in "$dir"*.h "$dir"*.cpp; do [ -e "$f" ] && check "$lib" "$f"; done
done
for f in "$root"/relay/*.h "$root"/relay/*.cpp; do [ -e "$f" ] && check relay "$f"; done

[ "$status" -eq 0 ] && echo "layering: every include points down"
exit "$status"
