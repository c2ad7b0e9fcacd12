#!/usr/bin/env bash
# Checks the includes of every library against the layers that
# cmake/layers.txt declares (the table CMake builds the libraries from):
# a file includes only headers of its own library and of the libraries it
# reaches through what it uses, and a library uses only libraries declared
# above it, so the arrows run one way. Every folder with sources under
# src/ and relay/ must belong to a declared library.
set -euo pipefail
root="${1:?usage: check_layers.sh <source root>}"
table="$root/cmake/layers.txt"

declare -A folder_of reach
order=()
status=0

while read -r line; do
  line="${line%%#*}"
  read -r -a fields <<<"$line" || true
  [ "${#fields[@]}" -eq 0 ] && continue
  lib="${fields[0]}" folder="${fields[1]:-}"
  if [ -z "$folder" ]; then
    echo "cmake/layers.txt: $lib has no folder"
    status=1
    continue
  fi
  folder_of[$lib]="$folder"
  uses=""
  for use in "${fields[@]:2}"; do
    [[ "$use" == *::* ]] && continue  # an outside package
    if [ -z "${reach[$use]+x}" ]; then
      echo "cmake/layers.txt: $lib uses $use, which is not declared above it"
      status=1
      continue
    fi
    uses+=" ${reach[$use]}"
  done
  # What a library may include: itself and everything it reaches.
  reach[$lib]="$(printf '%s\n' "$lib" $uses | sort -u | tr '\n' ' ')"
  order+=("$lib")
done <"$table"

# The library whose headers an include names: the longest declared folder
# (as rooted for includes) that the include path starts with.
owner_of() {
  local inc="$1" best="" best_len=0 lib prefix
  for lib in "${order[@]}"; do
    prefix="${folder_of[$lib]#src/}/"
    if [[ "$inc" == "$prefix"* ]] && [ "${#prefix}" -gt "$best_len" ]; then
      best="$lib" best_len="${#prefix}"
    fi
  done
  echo "$best"
}

check() {
  local lib="$1" file="$2" inc owner
  while IFS= read -r inc; do
    [ "$inc" = "${inc%%/*}" ] && continue  # a header without a folder is a system one
    owner="$(owner_of "$inc")"
    if [ -z "$owner" ]; then
      # Folders of the tree that no library declares (relay/foo.h).
      if [ -d "$root/src/${inc%%/*}" ] || [ "${inc%%/*}" = relay ]; then
        echo "${file#"$root"/}: $inc belongs to no declared library"
        status=1
      fi
      continue
    fi
    if [[ " ${reach[$lib]} " != *" $owner "* ]]; then
      echo "${file#"$root"/}: $lib must not include $inc"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
}

for lib in "${order[@]}"; do
  dir="$root/${folder_of[$lib]}"
  if [ ! -d "$dir" ]; then
    echo "cmake/layers.txt: $lib's folder ${folder_of[$lib]} does not exist"
    status=1
    continue
  fi
  for f in "$dir"/*.h "$dir"/*.cpp; do [ -e "$f" ] && check "$lib" "$f"; done
done

# Every folder holding sources belongs to a library.
while IFS= read -r dir; do
  rel="${dir#"$root"/}"
  [ "$rel" = src ] || [ "$rel" = relay ] && continue  # the programs' mains
  declared=0
  for lib in "${order[@]}"; do
    [ "${folder_of[$lib]}" = "$rel" ] && declared=1
  done
  if [ "$declared" -eq 0 ]; then
    echo "$rel: no layer is declared for this folder (cmake/layers.txt)"
    status=1
  fi
done < <(find "$root/src" "$root/relay" -name '*.h' -o -name '*.cpp' | xargs -r -n1 dirname | sort -u)

[ "$status" -eq 0 ] && echo "layering: every include points down"
exit "$status"
