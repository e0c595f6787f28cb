#!/usr/bin/env bash
# Side-by-side cost of pulling live RTSP video: N concurrent streams (1, 8, 32 by default) of a
# pre-encoded 1080p H.264 file, served over TCP by GStreamer's RTSP server on 127.0.0.1, pulled by
# the demo host (tools/kovra-demo, one process per stream), by ffmpeg and by gst-launch, one
# client kind after the other. Prints CPU seconds per 1000 frames and peak memory per stream.
# Run by hand (not part of CI): bench/rtsp_streams.sh [N ...]   (FRAMES=500 frames per stream)
#
# STEADY=1 bench/rtsp_streams.sh [N ...] measures the steady state instead: every client pulls N
# streams at once, its CPU time read from /proc over a WINDOW (default 60 s) after a WARMUP
# (default 15 s), apart from start-up and connection set-up; frames are the file's 25 per second
# per stream, as the server paces it. The demo host pulls its N streams in one process
# (--streams N, one shared stream per channel), as a driver holds a site's cameras; so does the
# floor (bench/rtsp_floor: the handshake, then only read() of each socket); ffmpeg and gst-launch
# run one process per stream. Three rounds; minimum and median CPU per frame, its ratio to the
# floor, and resident memory per stream. CLIENTS="floor kovra-demo" runs only those (at 256 streams
# the peers' one process per stream would measure the machine, not the clients);
# BASELINE=path/to/kovra-demo adds another build of the demo host to the same run, so a change is
# measured side by side with what it replaces. TRANSPORT=udp pulls over UDP instead (the floor then
# reads the RTP socket of a UDP port pair).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source tests/peers/ready.sh
counts=("$@")
((${#counts[@]})) || counts=(1 8 32)
frames="${FRAMES:-500}"

bash scripts/install-deps.sh
build="${KOVRA_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_SANITIZE=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kovra-demo kovra-rtsp-floor >/dev/null
host="$build/tools/kovra-demo"
floor="$build/bench/kovra-rtsp-floor"
warmup="${WARMUP:-15}"
window="${WINDOW:-60}"
seconds=60
[[ -z "${STEADY:-}" ]] || seconds=$((warmup + window + 15))

media="$build/bench-media"
mkdir -p "$media"
file="$media/testsrc2-1080p25-4M-${seconds}s.mp4"
if [[ ! -s "$file" ]]; then
  echo "encoding $file ($seconds s of 1080p25 H.264 at 4 Mbit/s, a key frame every 2 s)" >&2
  ffmpeg -hide_banner -loglevel error -y -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=25 -t "$seconds" \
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
/usr/bin/python3 tests/peers/gst-rtsp-server.py --port 0 --bind 127.0.0.1 --protocols tcp,udp \
  --mount "/file=( filesrc location=$file ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )" \
  >"$run/server.log" 2>&1 &
server_pid=$!
port="$(peer_port "$run/server.log" "$server_pid" 100)"
[[ -n "$port" ]] || { cat "$run/server.log" >&2; exit 1; }
url="rtsp://127.0.0.1:$port/file"

if [[ -n "${STEADY:-}" ]]; then
  echo "$(nproc) cores, $(uname -r); ${TRANSPORT:-tcp}; steady state: ${window} s after ${warmup} s; $(ffmpeg -version | head -1); $(gst-launch-1.0 --version | sed -n 2p)"
  HOST="$host" FLOOR="$floor" URL="$url" WARMUP="$warmup" WINDOW="$window" CLIENTS="${CLIENTS:-}" \
    BASELINE="${BASELINE:-}" TRANSPORT="${TRANSPORT:-tcp}" /usr/bin/python3 - "${counts[@]}" <<'PYEOF'
import os, signal, statistics, subprocess, sys, time

host, floor, url = os.environ['HOST'], os.environ['FLOOR'], os.environ['URL']
warmup, window = float(os.environ['WARMUP']), float(os.environ['WINDOW'])
chosen, baseline, transport = os.environ['CLIENTS'].split(), os.environ['BASELINE'], os.environ['TRANSPORT']

def clients(n):
    """(name, [argv of each process]) for n streams."""
    floor_argv = [floor, '--streams', str(n)] + (['--udp'] if transport == 'udp' else []) + [url]
    every = [
        ('floor', [floor_argv]),
        ('kovra-demo', [[host, '--quiet', '--transport', transport, '--streams', str(n), url]]),
        ('ffmpeg', [['ffmpeg', '-hide_banner', '-nostdin', '-loglevel', 'error', '-nostats', '-rtsp_transport', transport,
                     '-i', url, '-c', 'copy', '-f', 'null', '-']] * n),
        ('gst-launch', [['gst-launch-1.0', '-q', 'rtspsrc', 'location=' + url, 'protocols=' + transport, '!',
                         'rtph264depay', '!', 'h264parse', '!', 'fakesink']] * n),
    ]
    if baseline:
        every.insert(2, ('kovra-demo (baseline)',
                         [[baseline, '--quiet', '--transport', transport, '--streams', str(n), url]]))
    # The floor is what the others are measured against, so it always runs.
    return [c for c in every if not chosen or c[0] == 'floor' or c[0].split()[0] in chosen]

def cpu(pid):
    """CPU seconds of the process's threads, to the nanosecond (the scheduler's own account;
    /proc/PID/stat counts in ticks of 10 ms, too coarse for a window of a few hundred frames)."""
    total = 0
    for task in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/schedstat' % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended between the listing and the read
    return total / 1e9

def rss(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024.0
    return 0.0

def steady(argvs, n):
    procs = [subprocess.Popen(a, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for a in argvs]
    try:
        time.sleep(warmup)
        start = sum(cpu(p.pid) for p in procs)
        began = time.time()
        time.sleep(window)
        spent = sum(cpu(p.pid) for p in procs) - start
        elapsed = time.time() - began
        memory = sum(rss(p.pid) for p in procs) / n
        alive = all(p.poll() is None for p in procs)
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    frames = 25.0 * elapsed * n
    return spent / frames * 1e6, memory, alive

print('| streams | client | CPU µs per frame (min / median of 3) | × floor (medians) | RSS per stream (MB) |')
print('|---:|---|---:|---:|---:|')
for n in [int(a) for a in sys.argv[1:]]:
    results = {}
    for round_ in range(3):
        for name, argvs in clients(n):
            per, memory, alive = steady(argvs, n)
            if not alive:
                print('  %s with %d streams ended before the window did' % (name, n), file=sys.stderr)
            results.setdefault(name, []).append((per, memory))
            print('  round %d: %2d x %-10s %.1f us/frame' % (round_ + 1, n, name, per), file=sys.stderr)
    base = statistics.median(p for p, _ in results['floor'])
    for name, runs in results.items():
        values = [p for p, _ in runs]
        med = statistics.median(values)
        print('| %d | %s | %.1f / %.1f | %.2f | %.1f |' % (n, name, min(values), med, med / base,
              statistics.median(m for _, m in runs)))
PYEOF
  exit 0
fi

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
