#!/usr/bin/env bash
# Shows live video through the library: builds the demo host (tools/kovra-demo) optimised and
# pulls a stream with it, printing one status line per second.
#   scripts/demo.sh                 starts GStreamer's RTSP server on 127.0.0.1 with a live H.264
#                                   test pattern and pulls it for ten seconds
#   scripts/demo.sh URL [OPTIONS]   pulls URL until Ctrl-C (options: kovra-demo --help)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source tests/peers/ready.sh

bash scripts/install-deps.sh
build="${KOVRA_DEMO_BUILD_DIR:-$root/build-release}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_SANITIZE=OFF -DKOVRA_TESTS=OFF \
  -DKOVRA_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "${KOVRA_JOBS:-$(nproc)}" --target kovra-demo
host="$build/tools/kovra-demo"

if (($# > 0)); then
  exec "$host" "$@"
fi

run="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

live='videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=640,height=360,framerate=25/1'
live+=' ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25'
live+=' ! rtph264pay name=pay0 pt=96 config-interval=-1'
/usr/bin/python3 tests/peers/gst-rtsp-server.py --port 0 --bind 127.0.0.1 --mount "/live=( $live )" \
  >"$run/server.log" 2>&1 &
server_pid=$!
port="$(peer_port "$run/server.log" "$server_pid" 100)"
if [[ -z "$port" ]]; then
  echo "the RTSP test server did not start:" >&2
  cat "$run/server.log" >&2
  exit 1
fi

url="rtsp://127.0.0.1:$port/live"
echo "GStreamer RTSP server with a live H.264 test pattern at $url; pulling it for ten seconds"
# Ctrl-C after ten seconds; the host then reports success only if frames arrived.
timeout --preserve-status --signal=INT --kill-after=20 10 "$host" "$url"
