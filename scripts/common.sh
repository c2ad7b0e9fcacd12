# Shared by demo.sh and test.sh: install missing Debian packages, then
# configure and build. Sourced, not run.

VREL_PACKAGES=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev libfmt-dev libsimdjson-dev libisal-dev
  libutf8proc-dev libcpp-httplib-dev libsqlite3-dev libpq-dev postgresql-15
  libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine time gzip zlib1g-dev
  clang-16 libclang-rt-16-dev
  scdoc man-db bsdextrautils dpkg-dev lintian
)

VREL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VREL_JOBS=2

log() { printf '==> %s\n' "$*" >&2; }

is_installed() {
  dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed$'
}

# Installs only what is missing; apt-get update runs only in that case.
install_packages() {
  local missing=() pkg
  for pkg in "${VREL_PACKAGES[@]}"; do
    is_installed "$pkg" || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    log "all required Debian packages are installed"
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      log "missing packages: ${missing[*]}"
      log "run this script as root (sudo) so they can be installed"
      return 1
    fi
  fi
  log "installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure_and_build <build dir> <targets: "" for all> [cmake options...]
configure_and_build() {
  local dir="$1" targets="$2"
  shift 2
  local launcher=()
  # A compiler cache, when the machine has one, makes rebuilds of the three
  # trees cheap; nothing depends on it.
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  log "configuring $dir"
  cmake -S "$VREL_ROOT" -B "$VREL_ROOT/$dir" "${launcher[@]}" "$@"
  log "building $dir"
  if [ -n "$targets" ]; then
    # shellcheck disable=SC2086
    cmake --build "$VREL_ROOT/$dir" -j"$VREL_JOBS" --target $targets
  else
    cmake --build "$VREL_ROOT/$dir" -j"$VREL_JOBS"
  fi
}

# The main build: optimised, warnings are errors.
VREL_MAIN_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DVREL_WERROR=ON -DVREL_BENCH=ON)

# The sanitizer builds (build-asan/, build-fuzz/): -O1, as the sanitizers
# are documented with, and line tables only, which their stack traces
# need. -O2 with full debug information took nearly three times as long to
# compile the relay's HTTP server under the sanitizers.
VREL_SANITIZE_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
