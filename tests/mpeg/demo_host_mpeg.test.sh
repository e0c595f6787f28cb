#!/usr/bin/env bash
# The demo host against GStreamer's RTSP server with files made by ffmpeg: MPEG-2 video beside
# MPEG audio, MPEG-4 Part 2, and H.264 with AAC in a transport stream. Each shows its tracks and
# frame name, the video dump decodes frame for frame and the MPEG audio dump decodes cleanly.
set -euo pipefail
src="${KOVRA_SOURCE_DIR:?}"
source "$src/tests/peers/ready.sh"
host="${KOVRA_BINARY_DIR:?}/tools/kovra-demo"
[[ -x "$host" ]] || { echo "missing $host"; exit 1; }
run="$(mktemp -d "${KOVRA_BINARY_DIR}/demo-mpeg-XXXXXX")"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$run"
}
trap cleanup EXIT

# The media of the MPEG tests, made once per build tree (the C++ tests share it and its lock).
media="$KOVRA_BINARY_DIR/mpeg-media"
script="$src/tests/peers/make-mpeg-media.sh"
mkdir -p "$media"
exec 9>"$media/.lock"
flock 9
if ! cmp -s "$script" "$media/.stamp"; then
  bash "$script" "$media" >"$media/make.log" 2>&1 || { echo "making the media failed"; cat "$media/make.log"; exit 1; }
  cp "$script" "$media/.stamp"
fi
flock -u 9

/usr/bin/python3 "$src/tests/peers/gst-rtsp-server.py" --port 0 --bind 127.0.0.1 \
  --mount "/mpeg2=( filesrc location=$media/mpeg2.ts ! tsdemux name=d d. ! queue ! mpegvideoparse ! rtpmpvpay name=pay0 pt=32 d. ! queue ! mpegaudioparse ! rtpmpapay name=pay1 pt=14 )" \
  --mount "/mpeg4=( filesrc location=$media/mpeg4.mp4 ! qtdemux ! mpeg4videoparse ! rtpmp4vpay name=pay0 pt=96 config-interval=1 )" \
  --mount "/mp2t=( filesrc location=$media/h264_aac.ts ! tsparse set-timestamps=true ! rtpmp2tpay name=pay0 pt=33 )" \
  >"$run/server.log" 2>&1 &
server_pid=$!
port="$(peer_port "$run/server.log" "$server_pid")"
[[ -n "$port" ]] || { echo "server did not start"; cat "$run/server.log"; exit 1; }

# path, encoding of the video track, frame name, ffmpeg's format of the dump, audio encoding or -
while read -r path encoding frames format audio; do
  dump="$run${path}.dump"
  timeout 60 "$host" --transport tcp --frames 60 --dump "$dump" --audio-dump "$dump.audio" \
    "rtsp://127.0.0.1:$port$path" >"$run/out.txt" 2>"$run/err.txt" \
    || { echo "host failed on $path"; cat "$run/out.txt" "$run/err.txt"; exit 1; }
  grep -q '^total: 60 frames' "$run/out.txt" || { echo "no total line for $path"; cat "$run/out.txt"; exit 1; }
  grep -Eq "^video track .*: $encoding\$" "$run/err.txt" || { echo "no $encoding track for $path"; cat "$run/err.txt"; exit 1; }
  grep -q "^video frames: $frames\$" "$run/err.txt" || { echo "no $frames frames for $path"; cat "$run/err.txt"; exit 1; }
  errors="$(ffmpeg -nostdin -v error -f "$format" -i "$dump" -f null - 2>&1)" || { echo "$errors"; exit 1; }
  [[ -z "$errors" ]] || { echo "decoding errors for $path: $errors"; exit 1; }
  count="$(ffprobe -v error -f "$format" -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of default=noprint_wrappers=1:nokey=1 "$dump")"
  [[ "$count" == 60 ]] || { echo "the dump of $path decodes to $count frames, not 60"; exit 1; }
  if [[ "$audio" != - ]]; then
    grep -Eq "^audio track .*: $audio\$" "$run/err.txt" || { echo "no $audio track for $path"; cat "$run/err.txt"; exit 1; }
    [[ -s "$dump.audio" ]] || { echo "no audio from $path"; exit 1; }
    errors="$(ffmpeg -nostdin -v error -f mp3 -i "$dump.audio" -f null - 2>&1)" || { echo "$errors"; exit 1; }
    [[ -z "$errors" ]] || { echo "audio decoding errors for $path: $errors"; exit 1; }
  fi
done <<'LIST'
/mpeg2 MPV MPEG2 mpegvideo MPA
/mpeg4 MP4V-ES MPEG4 m4v -
/mp2t MP2T H264 h264 -
LIST
echo ok
