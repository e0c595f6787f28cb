#!/usr/bin/env bash
# The one way to build and test: installs missing Debian packages, then runs four phases side by side,
# each in its own build folder, and exits non-zero if any fails:
#   asan     ASan+UBSan build, every test
#   tsan     ThreadSanitizer build, every test (tests/tsan.supp names the uninstrumented libraries)
#   aarch64  cross build for 64-bit Arm Linux, its unit tests under qemu-user and the export table
#   fuzz     the fuzz targets built with clang, then a short smoke of each (scripts/fuzz.sh)
# KOVRA_JOBS (default: every core) is shared out among the phases; KOVRA_PHASES picks some of them
# (e.g. "asan tsan"). Each phase's output goes to build-logs/<phase>.log, its time to the summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

phases="${KOVRA_PHASES:-asan tsan aarch64 fuzz}"
bash scripts/install-deps.sh
[[ " $phases " == *" aarch64 "* ]] && bash scripts/install-cross-deps.sh

jobs="${KOVRA_JOBS:-$(nproc)}"
# Each phase builds with half the jobs: while all four compile, every core has two compilers (memory
# allows it), and a phase left alone still has half the machine (a fixed split by the phases' sizes
# left the fuzz build on one job for half an hour once the others were done). The tests mostly wait
# on sockets and timers, so each suite runs with every job.
share() { # share N: N/8 of the jobs (at least 1)
  local n=$((jobs * $1 / 8))
  ((n >= 1)) || n=1
  echo "$n"
}
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}"
# Line tables only: sanitizer reports still name file and line, and the four build folders take a
# quarter of the disk that full debug information needs (a CI machine ran out of it once).
flags=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1")

asan_build="${KOVRA_BUILD_DIR:-$root/build}"
tsan_build="${KOVRA_TSAN_BUILD_DIR:-$root/build-tsan}"
aarch64_build="${KOVRA_AARCH64_BUILD_DIR:-$root/build-aarch64}"
fuzz_build="${KOVRA_FUZZ_BUILD_DIR:-$root/build-fuzz}"

phase_asan() {
  cmake -S . -B "$asan_build" "${flags[@]}" -DKOVRA_SANITIZE=ON
  cmake --build "$asan_build" --parallel "$(share 4)"
  ctest --test-dir "$asan_build" --output-on-failure --parallel "$jobs" --timeout 600
}

phase_tsan() {
  cmake -S . -B "$tsan_build" "${flags[@]}" -DKOVRA_TSAN=ON -DKOVRA_BENCH=OFF
  cmake --build "$tsan_build" --parallel "$(share 4)"
  ctest --test-dir "$tsan_build" --output-on-failure --parallel "$jobs" --timeout 900
}

# Every test executable runs under emulation (peers are the build machine's own programs); the
# tests written as scripts that drive the demo host are left to the native phases, the export table
# is read from the aarch64 library.
phase_aarch64() {
  cmake -S . -B "$aarch64_build" "${flags[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DKOVRA_BENCH=OFF
  cmake --build "$aarch64_build" --parallel "$(share 4)"
  [[ "$(readelf -h "$aarch64_build/Kovra/libKovra.so")" == *"Machine:"*"AArch64"* ]] \
    || { echo "libKovra.so of $aarch64_build is not an aarch64 library"; return 1; }
  # Left to the native phases: the script tests, which run the build's programs directly; the
  # avahi browser test, which sets a multicast socket option that qemu-user does not emulate
  # ("Protocol not available"); and the playback test against GStreamer, whose pause, seek and
  # speed changes race the server's pipeline at the speed of emulation.
  local skip='^(.*\.demo_host.*|http\.no-client-certificate|repository\.schema|ServiceBrowserAvahi\..*'
  skip+='|GstPeerPlayback\.PlayPauseSeekSpeedAndTeardown'
  # The file logger's child-process tests start their aarch64 executable anew, which only the
  # kernel's binfmt entry for qemu can run; where the machine has none, they are left to the
  # native phases, and this says so.
  if [[ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]]; then
    echo "aarch64: no binfmt_misc entry for qemu here: InitFileLogger.* run in the native phases only"
    skip+='|InitFileLogger\..*'
  fi
  # Emulation stretches the tests' waits by a factor that changes with the machine's load, so a
  # test that fails here runs once more; its first output stays in the log, and the native phases,
  # which run every test once, remain the judges of timing and races.
  ctest --test-dir "$aarch64_build" --output-on-failure --parallel "$jobs" --timeout 900 -E "$skip)\$" \
    --repeat until-pass:2
}

phase_fuzz() {
  KOVRA_JOBS="$(share 4)" KOVRA_FUZZ_JOBS="$(share 4)" KOVRA_FUZZ_BUILD_DIR="$fuzz_build" \
    bash scripts/fuzz.sh "${KOVRA_FUZZ_SECONDS:-5}"
}

logs="${KOVRA_LOG_DIR:-$root/build-logs}"
mkdir -p "$logs"
# The builds and the compiler cache need several gigabytes; a full disk shows as compile errors in
# every phase, so say up front how much there is.
free_kb=$(df -Pk "$root" | awk 'NR==2 {print $4}')
echo "free disk space at $root: $((free_kb / 1024 / 1024)) GiB"
((free_kb >= 6 * 1024 * 1024)) || echo "warning: the builds of all four phases need about 6 GiB of free disk"
declare -A pid log
start_all=$SECONDS
for phase in $phases; do
  declare -F "phase_$phase" >/dev/null || { echo "unknown phase $phase"; exit 2; }
  log[$phase]="$logs/$phase.log"
  rm -f "${log[$phase]%.log}.seconds"
  echo "phase $phase: started, output in ${log[$phase]}"
  ( set -e; begin=$(date +%s); "phase_$phase"; echo $(($(date +%s) - begin)) >"${log[$phase]%.log}.seconds" ) \
    >"${log[$phase]}" 2>&1 &
  pid[$phase]=$!
done

status=0
summary=()
for phase in $phases; do
  if wait "${pid[$phase]}"; then
    result="passed in $(cat "${log[$phase]%.log}.seconds") s"
  else
    result=FAILED; status=1
    echo "===== phase $phase FAILED; the end of ${log[$phase]}:"
    tail -150 "${log[$phase]}"
  fi
  summary+=("phase $phase: $result")
done
printf '%s\n' "${summary[@]}"
echo "all phases: $((SECONDS - start_all)) s"
exit $status
