#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the optimised
# build (build/), then again under AddressSanitizer and UndefinedBehavior-
# Sanitizer (build-asan/), then a short pass of every fuzz target
# (build-fuzz/, see fuzz.sh). Exits non-zero on the first failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages

configure_and_build build "" "${VREL_MAIN_OPTIONS[@]}"
log "running tests in build/"
ctest --test-dir "$VREL_ROOT/build" --output-on-failure -j"$VREL_JOBS"

configure_and_build build-asan "" "${VREL_SANITIZE_OPTIONS[@]}" -DVREL_WERROR=ON \
  -DVREL_SANITIZE=ON -DVREL_BENCH=OFF
log "running tests in build-asan/"
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
  ctest --test-dir "$VREL_ROOT/build-asan" --output-on-failure -j"$VREL_JOBS"

bash "$VREL_ROOT/scripts/fuzz.sh" smoke

log "all tests passed"
