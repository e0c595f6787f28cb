#!/usr/bin/env bash
# The one way to build and test: installs missing Debian packages, builds under ASan+UBSan with
# every core, runs every test, then a short fuzzing smoke. Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

build="${KOVRA_BUILD_DIR:-$root/build}"
jobs="${KOVRA_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

bash scripts/fuzz.sh "${KOVRA_FUZZ_SECONDS:-5}"
