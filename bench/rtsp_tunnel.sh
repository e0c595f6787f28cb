#!/usr/bin/env bash
# What the RTSP-over-HTTP tunnel costs: the demo host pulls the same pre-encoded 1080p H.264 file
# from GStreamer's RTSP server on 127.0.0.1 over TCP interleaved and through the tunnel (the
# server's own port answers both), one after the other, three runs each. Prints CPU seconds per
# 1000 frames (user + system of the host process, set-up included) with minimum and median.
# Run by hand (not part of CI): bench/rtsp_tunnel.sh   (FRAMES=1500 frames per run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source tests/peers/ready.sh
frames="${FRAMES:-1500}"

build="${KOVRA_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_SANITIZE=OFF >/dev/null
cmake --build "$build" --parallel 3 --target kovra-demo >/dev/null
host="$build/tools/kovra-demo"

media="$build/bench-media"
mkdir -p "$media"
file="$media/testsrc2-1080p25-4M.mp4"
if [[ ! -s "$file" ]]; then
  echo "encoding $file (60 s of 1080p25 H.264 at 4 Mbit/s, a key frame every 2 s)" >&2
  ffmpeg -hide_banner -loglevel error -y -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 60 \
    -c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -g 50 -pix_fmt yuv420p "$file.part.mp4"
  mv "$file.part.mp4" "$file"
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
# Every client gets its own pipeline, paced in real time from the start of the file.
/usr/bin/python3 tests/peers/gst-rtsp-server.py --port 0 --bind 127.0.0.1 --protocols tcp \
  --mount "/file=( filesrc location=$file ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )" \
  >"$run/server.log" 2>&1 &
server_pid=$!
port="$(peer_port "$run/server.log" "$server_pid" 100)"
[[ -n "$port" ]] || { cat "$run/server.log" >&2; exit 1; }
url="rtsp://127.0.0.1:$port/file"

echo "$(nproc) cores, $(uname -r); $frames frames per run"
HOST="$host" URL="$url" FRAMES="$frames" /usr/bin/python3 - <<'PYEOF'
import os, re, statistics, subprocess, sys, tempfile

host, url, frames = os.environ['HOST'], os.environ['URL'], int(os.environ['FRAMES'])

def pull(transport):
    out = tempfile.TemporaryFile('w+')
    p = subprocess.Popen([host, '--quiet', '--transport', transport, '--frames', str(frames), url],
                         stdout=out, stderr=subprocess.STDOUT)
    _, status, usage = os.wait4(p.pid, 0)
    out.seek(0)
    text = out.read()
    if status != 0:
        sys.exit('%s exited with %d: %s' % (transport, status, text[-400:]))
    got = int(re.search(r'^total: (\d+) frames', text, re.M).group(1))
    return (usage.ru_utime + usage.ru_stime) / got * 1000

results = {'tcp': [], 'rtspoverhttp': []}
for _ in range(3):
    # Interleaved, so that a change of the machine's load meets both kinds alike.
    for transport in results:
        results[transport].append(pull(transport))
print('| transport | CPU s / 1000 frames, min | median | runs |')
print('|---|---:|---:|---|')
for transport, values in results.items():
    print('| %s | %.3f | %.3f | %s |' % (transport, min(values), statistics.median(values),
                                         ' '.join('%.3f' % v for v in values)))
ratio = statistics.median(results['rtspoverhttp']) / statistics.median(results['tcp'])
print('tunnel / tcp (medians): %.2f' % ratio)
PYEOF
