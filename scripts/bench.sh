#!/usr/bin/env bash
# Builds optimised (no sanitizers) and runs every benchmark program; prints the figures.
# Usage: scripts/bench.sh [benchmark-name-filter] [extra google-benchmark flags...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
filter="${1:-}"
shift || true
build="${KOVRA_BENCH_BUILD_DIR:-$root/build-bench}"
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_SANITIZE=OFF >/dev/null
cmake --build "$build" --parallel "${KOVRA_JOBS:-$(nproc)}"
for exe in "$build"/bench/bench_*; do
  [[ -x "$exe" ]] || continue
  [[ -z "$filter" || "$(basename "$exe")" == *"$filter"* ]] || continue
  echo "== $(basename "$exe")"
  "$exe" "$@"
done
