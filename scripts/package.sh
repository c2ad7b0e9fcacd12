#!/usr/bin/env bash
# Makes the Debian packages vrel (the client) and vrel-relay (the relay
# server) in build-deb/. That build compiles only what goes into them: the
# two programs and their manual pages, no tests and no benchmarks.
# Needs the build dependencies (demo.sh or test.sh installs them).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

configure_and_build build-deb "" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DVREL_BENCH=OFF -DVREL_FUZZ=OFF
log "making the packages"
(cd "$VREL_ROOT/build-deb" && cpack -G DEB)
ls "$VREL_ROOT"/build-deb/*.deb
