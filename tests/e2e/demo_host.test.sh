#!/usr/bin/env bash
# The demo host against GStreamer's RTSP server with Digest: credentials from the URL, status
# lines, --frames and --dump; the dump decodes frame for frame and no line shows the password.
set -euo pipefail
src="${KOVRA_SOURCE_DIR:?}"
source "$src/tests/peers/ready.sh"
host="${KOVRA_BINARY_DIR:?}/tools/kovra-demo"
[[ -x "$host" ]] || { echo "missing $host"; exit 1; }
run="$(mktemp -d "${KOVRA_BINARY_DIR}/demo-host-XXXXXX")"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$run"
}
trap cleanup EXIT

password='pa55-w0rd'
live='videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1'
live+=' ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1'
/usr/bin/python3 "$src/tests/peers/gst-rtsp-server.py" --port 0 --bind 127.0.0.1 --auth digest --user admin \
  --password "$password" --mount "/live=( $live )" >"$run/server.log" 2>&1 &
server_pid=$!
port="$(peer_port "$run/server.log" "$server_pid")"
[[ -n "$port" ]] || { echo "server did not start"; cat "$run/server.log"; exit 1; }

for transport in tcp udp; do
  dump="$run/$transport.h264"
  timeout 60 "$host" --transport "$transport" --frames 60 --dump "$dump" --log-level 1 \
    "rtsp://admin:$password@127.0.0.1:$port/live" >"$run/out.txt" 2>"$run/err.txt" \
    || { echo "host failed over $transport"; cat "$run/out.txt" "$run/err.txt"; exit 1; }
  grep -q '^total: 60 frames' "$run/out.txt" || { echo "no total line over $transport"; cat "$run/out.txt"; exit 1; }
  grep -Eq 'frames [0-9]+  fps [0-9.]+  key [0-9]+  bitrate [0-9.]+ [kM]bit/s  lost [0-9]+  reconnects 0  last ' \
    "$run/out.txt" || { echo "no status line over $transport"; cat "$run/out.txt"; exit 1; }
  if grep -q -- "$password" "$run/out.txt" "$run/err.txt"; then
    echo "the password was printed"; exit 1
  fi
  errors="$(ffmpeg -nostdin -v error -f h264 -i "$dump" -f null - 2>&1)" || { echo "$errors"; exit 1; }
  [[ -z "$errors" ]] || { echo "decoding errors over $transport: $errors"; exit 1; }
  count="$(ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$dump")"
  [[ "$count" == 60 ]] || { echo "the dump of $transport decodes to $count frames, not 60"; exit 1; }
done

# A motion JPEG track is shown like any video track; its dump is the images one after the other.
jpeg_log="$run/jpeg-server.log"
/usr/bin/python3 "$src/tests/peers/gst-rtsp-server.py" --port 0 --bind 127.0.0.1 \
  --mount "/mjpeg=( videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! jpegenc ! rtpjpegpay name=pay0 pt=26 )" \
  >"$jpeg_log" 2>&1 &
jpeg_pid=$!
jpeg_port="$(peer_port "$jpeg_log" "$jpeg_pid")"
[[ -n "$jpeg_port" ]] || { echo "the JPEG server did not start"; cat "$jpeg_log"; kill "$jpeg_pid"; exit 1; }
status=0
timeout 60 "$host" --transport tcp --frames 30 --dump "$run/dump.mjpeg" "rtsp://127.0.0.1:$jpeg_port/mjpeg" \
  >"$run/out.txt" 2>"$run/err.txt" || status=$?
kill "$jpeg_pid" 2>/dev/null || true
wait "$jpeg_pid" 2>/dev/null || true
[[ "$status" == 0 ]] || { echo "host failed on the JPEG track"; cat "$run/out.txt" "$run/err.txt"; exit 1; }
grep -q 'video track .*: JPEG' "$run/err.txt" || { echo "no JPEG video track"; cat "$run/err.txt"; exit 1; }
grep -q '^total: 30 frames (30 key)' "$run/out.txt" || { echo "no total line for JPEG"; cat "$run/out.txt"; exit 1; }
errors="$(ffmpeg -nostdin -v error -f mjpeg -i "$run/dump.mjpeg" -f null - 2>&1)" || { echo "$errors"; exit 1; }
[[ -z "$errors" ]] || { echo "decoding errors in the JPEG dump: $errors"; exit 1; }
count="$(ffprobe -v error -f mjpeg -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$run/dump.mjpeg")"
[[ "$count" == 30 ]] || { echo "the JPEG dump decodes to $count images, not 30"; exit 1; }

# A wrong password brings no frame: the host keeps trying until stopped, then reports failure.
status=0
timeout --preserve-status --signal=INT --kill-after=20 5 "$host" --password wrong \
  "rtsp://admin@127.0.0.1:$port/live" >"$run/out.txt" 2>&1 || status=$?
[[ "$status" == 1 ]] || { echo "a wrong password ended with $status"; cat "$run/out.txt"; exit 1; }
grep -q '^total: 0 frames' "$run/out.txt" || { cat "$run/out.txt"; exit 1; }
grep -q 'signal lost, reconnecting after the reconnect timeout (code 265)' "$run/out.txt" \
  || { echo "no authorisation failure reported"; cat "$run/out.txt"; exit 1; }
echo ok
