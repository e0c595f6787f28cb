#!/usr/bin/env bash
# The demo host against an RTSP server on 127.0.0.1 that plays GStreamer's H.264 + AAC program
# stream as an RTP "MP2P" track, over TCP and over UDP: the host shows the track and its H.264
# frames, and the video dump decodes frame for frame.
set -euo pipefail
src="${KOVRA_SOURCE_DIR:?}"
source "$src/tests/peers/ready.sh"
host="${KOVRA_BINARY_DIR:?}/tools/kovra-demo"
[[ -x "$host" ]] || { echo "missing $host"; exit 1; }
run="$(mktemp -d "${KOVRA_BINARY_DIR}/demo-ps-XXXXXX")"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$run"
}
trap cleanup EXIT

# The program streams of the tests, made once per build tree (the C++ tests share them and the lock).
media="$KOVRA_BINARY_DIR/ps-media"
script="$src/tests/peers/make-ps-media.sh"
mkdir -p "$media"
exec 9>"$media/.lock"
flock 9
if ! cmp -s "$script" "$media/.stamp"; then
  bash "$script" "$media" >"$media/make.log" 2>&1 || { echo "making the media failed"; cat "$media/make.log"; exit 1; }
  cp "$script" "$media/.stamp"
fi
flock -u 9

for transport in tcp udp; do
  /usr/bin/python3 "$src/tests/peers/scripted-rtsp-server.py" plain --media "$media/gst-h264-aac" --codec mp2p \
    >"$run/server.log" 2>&1 &
  server_pid=$!
  port="$(peer_port "$run/server.log" "$server_pid")"
  [[ -n "$port" ]] || { echo "server did not start"; cat "$run/server.log"; exit 1; }
  dump="$run/$transport.h264"
  timeout 60 "$host" --transport "$transport" --frames 60 --dump "$dump" "rtsp://127.0.0.1:$port/live" \
    >"$run/out.txt" 2>"$run/err.txt" || { echo "host failed over $transport"; cat "$run/out.txt" "$run/err.txt"; exit 1; }
  grep -q '^total: 60 frames' "$run/out.txt" || { echo "no total line over $transport"; cat "$run/out.txt"; exit 1; }
  grep -Eq '^video track .*: MP2P$' "$run/err.txt" || { echo "no MP2P track"; cat "$run/err.txt"; exit 1; }
  grep -q '^video frames: H264$' "$run/err.txt" || { echo "no H264 frames"; cat "$run/err.txt"; exit 1; }
  errors="$(ffmpeg -nostdin -v error -f h264 -i "$dump" -f null - 2>&1)" || { echo "$errors"; exit 1; }
  [[ -z "$errors" ]] || { echo "decoding errors over $transport: $errors"; exit 1; }
  count="$(ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of default=noprint_wrappers=1:nokey=1 "$dump")"
  [[ "$count" == 60 ]] || { echo "the dump decodes to $count frames, not 60"; exit 1; }
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
echo ok
