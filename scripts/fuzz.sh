#!/usr/bin/env bash
# Builds the fuzz/ targets with clang (libFuzzer + ASan + UBSan) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target] [target-name-filter]
# KOVRA_JOBS sets the build jobs and how many targets run at once (KOVRA_FUZZ_JOBS for the latter alone).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
filter="${2:-}"
build="${KOVRA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_FUZZ=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --parallel "${KOVRA_JOBS:-$(nproc)}"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# One target; its log is kept in the build folder, and a failure leaves a mark beside it.
run_target() {
  local target="$1" name corpus seeds=()
  name="$(basename "$target")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  [[ -d "fuzz/corpus/${name#fuzz_}" ]] && seeds=("fuzz/corpus/${name#fuzz_}")
  rm -f "$build/$name.failed"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$build/" "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1; then
    touch "$build/$name.failed"
  fi
}

# The targets run side by side, as many at once as there are jobs (each is one process).
parallel="${KOVRA_FUZZ_JOBS:-${KOVRA_JOBS:-$(nproc)}}"
names=()
for target in "$build"/fuzz/fuzz_*; do
  [[ -x "$target" ]] || continue
  name="$(basename "$target")"
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  names+=("$name")
  while (($(jobs -rp | wc -l) >= parallel)); do
    wait -n || true
  done
  echo "fuzz: $name for ${seconds}s"
  run_target "$target" &
done
wait
status=0
for name in "${names[@]}"; do
  if [[ -e "$build/$name.failed" ]]; then
    echo "fuzz: $name FAILED"; tail -50 "$build/$name.log"; status=1
  fi
done
exit $status
