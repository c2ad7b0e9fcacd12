#!/usr/bin/env bash
# The libFuzzer targets (fuzz/), built with clang-16 in build-fuzz/ under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   fuzz.sh smoke                   build, then run every target for a few
#                                   seconds over its committed corpus
#   fuzz.sh run <target> [seconds]  build, then fuzz one target longer
#                                   (default 600 s), keeping what it finds
#                                   in build-fuzz/corpus/<target>
#   fuzz.sh list                    the target names
#
# Runs read the committed corpus from a copy, so they never write into the
# repository. A crash leaves its input in build-fuzz/artifacts/ and fails
# the script.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FUZZ_TARGETS=(relay_answer base64 quote config profile gzip payload manifest)
FUZZ_SMOKE_SECONDS="${FUZZ_SMOKE_SECONDS:-10}"
FUZZ_DIR="$VREL_ROOT/build-fuzz"

usage() {
  echo "usage: fuzz.sh smoke | run <target> [seconds] | list" >&2
  exit 2
}

build_fuzz() {
  configure_and_build build-fuzz fuzz_targets -DCMAKE_CXX_COMPILER=clang++-16 \
    "${VREL_SANITIZE_OPTIONS[@]}" -DVREL_FUZZ=ON -DBUILD_TESTING=OFF -DVREL_BENCH=OFF
}

is_target() {
  local t
  for t in "${FUZZ_TARGETS[@]}"; do [ "$t" = "$1" ] && return 0; done
  return 1
}

# run_target <target> <seconds> <corpus dir> <log file>: libFuzzer's status.
run_target() {
  local target="$1" seconds="$2" corpus="$3" log="$4"
  mkdir -p "$FUZZ_DIR/artifacts"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$FUZZ_DIR/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
      -artifact_prefix="$FUZZ_DIR/artifacts/$target-" -print_final_stats=1 \
      "$corpus" >"$log" 2>&1
}

smoke() {
  local passed=0 failed=0 target status start
  FUZZ_WORK="$(mktemp -d)"
  trap 'rm -rf "$FUZZ_WORK"' EXIT
  local work="$FUZZ_WORK"
  for target in "${FUZZ_TARGETS[@]}"; do
    cp -r "$VREL_ROOT/fuzz/corpus/$target" "$work/$target"
    start=$SECONDS
    status=0
    run_target "$target" "$FUZZ_SMOKE_SECONDS" "$work/$target" "$work/$target.log" || status=$?
    if [ "$status" -eq 0 ]; then
      passed=$((passed + 1))
      log "fuzz_$target passed ($((SECONDS - start)) s, $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log") runs)"
    else
      failed=$((failed + 1))
      log "fuzz_$target FAILED (status $status); its output ends:"
      tail -n 60 "$work/$target.log" >&2
    fi
  done
  log "fuzz smoke: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

run_long() {
  local target="$1" seconds="${2:-600}"
  is_target "$target" || { echo "unknown target $target (try: fuzz.sh list)" >&2; exit 2; }
  local corpus="$FUZZ_DIR/corpus/$target"
  if [ ! -d "$corpus" ]; then
    mkdir -p "$corpus"
    cp -r "$VREL_ROOT/fuzz/corpus/$target/." "$corpus/"
  fi
  log "fuzzing fuzz_$target for $seconds s; corpus in $corpus, crashes in $FUZZ_DIR/artifacts"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$FUZZ_DIR/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
      -artifact_prefix="$FUZZ_DIR/artifacts/$target-" "$corpus"
}

case "${1:-}" in
  smoke)
    [ $# -eq 1 ] || usage
    install_packages
    build_fuzz
    smoke
    ;;
  run)
    [ $# -ge 2 ] && [ $# -le 3 ] || usage
    is_target "$2" || { echo "unknown target $2 (try: fuzz.sh list)" >&2; exit 2; }
    install_packages
    build_fuzz
    mkdir -p "$FUZZ_DIR/artifacts"
    run_long "$2" "${3:-600}"
    ;;
  list)
    printf '%s\n' "${FUZZ_TARGETS[@]}"
    ;;
  *) usage ;;
esac
