#!/usr/bin/env bash
# Instructions per packet of the H.264 chain (bench/h264_rtp_to_frames.cpp: RTP filter, depacketiser,
# splitter) on x86-64 under callgrind and on aarch64 under qemu-user's own log, both optimised
# builds. Each is the difference of two runs over different packet counts, so start-up and the
# warm-up rounds cancel out.
# Usage: scripts/instructions-per-packet.sh [packets-in-the-short-run] [packets-in-the-long-run]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
short="${1:-2000}"
long="${2:-6000}"
jobs="${KOVRA_JOBS:-$(nproc)}"
x86="${KOVRA_BENCH_BUILD_DIR:-$root/build-bench}"
arm="${KOVRA_AARCH64_BENCH_BUILD_DIR:-$root/build-aarch64-bench}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

bash scripts/install-deps.sh
bash scripts/install-cross-deps.sh
bash scripts/install-deps.sh scripts/debian-packages-arm64-bench.txt
cmake -S . -B "$x86" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$x86" --parallel "$jobs" --target bench_h264_rtp_to_frames
cmake -S . -B "$arm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >/dev/null
cmake --build "$arm" --parallel "$jobs" --target bench_h264_rtp_to_frames

# The stream is made once, natively, by the x86-64 program; the aarch64 one reads the same file.
"$x86/bench/bench_h264_rtp_to_frames" --packets=1 >/dev/null
mkdir -p "$arm/bench-media"
cp "$x86/bench-media/bench-1080p.rtp" "$arm/bench-media/"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
callgrind() {
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$x86/bench/bench_h264_rtp_to_frames" \
    --packets="$1" >/dev/null 2>&1
  awk '/^(summary|totals):/ {print $2; exit}' "$work/cg.out"
}
qemu() {
  # The program runs on the multiarch C library with its own loader (see cmake/aarch64-linux-gnu.cmake).
  qemu-aarch64-static -d in_asm,exec,nochain -D "$work/qemu.log" \
    "$arm/bench/bench_h264_rtp_to_frames" --packets="$1" >/dev/null
  python3 bench/qemu_instructions.py "$work/qemu.log"
  rm -f "$work/qemu.log"
}
per_packet() { # total-short total-long
  awk -v a="$1" -v b="$2" -v n=$((long - short)) 'BEGIN {printf "%.0f", (b - a) / n}'
}
x_short="$(callgrind "$short")"; x_long="$(callgrind "$long")"
a_short="$(qemu "$short")"; a_long="$(qemu "$long")"
echo "x86-64  (callgrind): $(per_packet "$x_short" "$x_long") instructions per packet ($x_short / $x_long for $short / $long packets)"
echo "aarch64 (qemu log):  $(per_packet "$a_short" "$a_long") instructions per packet ($a_short / $a_long for $short / $long packets)"
