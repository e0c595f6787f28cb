#!/usr/bin/env bash
# Side-by-side cost of pulling live RTSP video: N concurrent streams (1, 8, 32 by default) of a
# pre-encoded 1080p H.264 file, served over TCP by GStreamer's RTSP server on 127.0.0.1, pulled by
# the demo host (tools/kovra-demo, one process per stream), by ffmpeg and by gst-launch, one
# client kind after the other. Prints CPU seconds per 1000 frames and peak memory per stream.
# Run by hand (not part of CI): bench/rtsp_streams.sh [N ...]   (FRAMES=500 frames per stream)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
counts=("$@")
((${#counts[@]})) || counts=(1 8 32)
frames="${FRAMES:-500}"

bash scripts/install-deps.sh
build="${KOVRA_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_SANITIZE=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kovra-demo >/dev/null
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
for _ in $(seq 100); do
  grep -q '^READY' "$run/server.log" && break
  sleep 0.1
done
port="$(awk '/^READY/ {print $2; exit}' "$run/server.log")"
[[ -n "$port" ]] || { cat "$run/server.log" >&2; exit 1; }
url="rtsp://127.0.0.1:$port/file"

echo "$(nproc) cores, $(uname -r); $frames frames per stream; $(ffmpeg -version | head -1); $(gst-launch-1.0 --version | sed -n 2p)"
HOST="$host" URL="$url" FRAMES="$frames" /usr/bin/python3 - "${counts[@]}" <<'PYEOF'
import os, re, subprocess, sys, tempfile, time

host, url, frames = os.environ['HOST'], os.environ['URL'], int(os.environ['FRAMES'])
clients = [
    ('kovra-demo', [host, '--quiet', '--transport', 'tcp', '--frames', str(frames), url],
     lambda out: int(re.search(r'^total: (\d+) frames', out, re.M).group(1))),
    ('ffmpeg', ['ffmpeg', '-hide_banner', '-nostdin', '-loglevel', 'error', '-nostats', '-progress', 'pipe:1',
                '-rtsp_transport', 'tcp', '-i', url, '-c', 'copy', '-frames:v', str(frames), '-f', 'null', '-'],
     lambda out: int(re.findall(r'^frame=(\d+)', out, re.M)[-1])),
    # identity ends the stream after the frames (one buffer per access unit behind h264parse).
    ('gst-launch', ['gst-launch-1.0', '-q', 'rtspsrc', 'location=' + url, 'protocols=tcp', '!', 'rtph264depay',
                    '!', 'h264parse', '!', 'identity', 'eos-after=%d' % frames, '!', 'fakesink'],
     lambda out: frames),
]

def pull(argv, count, parse):
    """count processes at once; returns (cpu seconds, frames, peak rss kB per process list)."""
    procs = []
    for i in range(count):
        out = tempfile.TemporaryFile('w+')
        procs.append((subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT), out))
    cpu, got, rss = 0.0, 0, []
    for p, out in procs:
        _, status, usage = os.wait4(p.pid, 0)
        out.seek(0)
        text = out.read()
        out.close()
        # A client that failed counts neither its frames nor its CPU time.
        if status != 0:
            print('  %s exited with status %d: %s' % (argv[0], status, text[-400:]), file=sys.stderr)
            continue
        cpu += usage.ru_utime + usage.ru_stime
        rss.append(usage.ru_maxrss)
        got += parse(text)
    return cpu, got, rss

rows = []
for n in [int(a) for a in sys.argv[1:]]:
    for name, argv, parse in clients:
        started = time.time()
        cpu, got, rss = pull(argv, n, parse)
        rss = rss or [0]
        rows.append((n, name, cpu, got, sum(rss) / len(rss) / 1024.0, max(rss) / 1024.0, time.time() - started))
        print('  %2d x %-10s done in %.1f s' % (n, name, time.time() - started), file=sys.stderr)

print('| streams | client | CPU s / 1000 frames | peak RSS per stream (MB, mean / max) | frames |')
print('|---:|---|---:|---:|---:|')
for n, name, cpu, got, mean, top, wall in rows:
    per = cpu / got * 1000 if got else float('nan')
    print('| %d | %s | %.3f | %.1f / %.1f | %d |' % (n, name, per, mean, top, got))
PYEOF
