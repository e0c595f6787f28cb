#!/usr/bin/env bash
# The demo host shows the audio track beside the video (format, frames, frames per second) and
# dumps it; ffmpeg decodes the dump with the options the host prints, to about as many seconds of
# audio as the host received.
set -euo pipefail
src="${KOVRA_SOURCE_DIR:?}"
source "$src/tests/peers/ready.sh"
host="${KOVRA_BINARY_DIR:?}/tools/kovra-demo"
[[ -x "$host" ]] || { echo "missing $host"; exit 1; }
run="$(mktemp -d "${KOVRA_BINARY_DIR}/demo-audio-XXXXXX")"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$run"
}
trap cleanup EXIT

video='videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1'
video+=' ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1'
tone8='audiotestsrc is-live=true freq=440 samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1'
tone48='audiotestsrc is-live=true freq=440 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2'
tone44='audiotestsrc is-live=true freq=440 samplesperbuffer=441 ! audio/x-raw,rate=44100,channels=2'
/usr/bin/python3 "$src/tests/peers/gst-rtsp-server.py" --port 0 --bind 127.0.0.1 \
  --mount "/aac=( $video $tone48 ! avenc_aac ! aacparse ! rtpmp4gpay name=pay1 pt=97 )" \
  --mount "/pcmu=( $video $tone8 ! mulawenc ! rtppcmupay name=pay1 pt=0 max-ptime=20000000 )" \
  --mount "/g726=( $video $tone8 ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay1 pt=97 max-ptime=20000000 force-aal2=false )" \
  --mount "/l16=( $video $tone44 ! audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay name=pay1 pt=10 max-ptime=10000000 )" \
  --mount "/two=( $video $tone48 ! avenc_aac ! aacparse ! rtpmp4gpay name=pay1 pt=97 $tone8 ! mulawenc ! rtppcmupay name=pay2 pt=0 max-ptime=20000000 )" \
  >"$run/server.log" 2>&1 &
server_pid=$!
port="$(peer_port "$run/server.log" "$server_pid")"
[[ -n "$port" ]] || { echo "server did not start"; cat "$run/server.log"; exit 1; }

# The dump decodes with the options the host printed for it, to about as many seconds of audio as
# the host received: 100 video frames are 4 s, the audio covers most of them.
check_dump() {
  local file="$1" options bytes
  options="$(sed -n "s|^audio dump: ffmpeg \(.*\) -i $file\$|\1|p" "$run/out.txt")"
  [[ -n "$options" ]] || { echo "no decoding hint for $file"; cat "$run/out.txt"; exit 1; }
  # shellcheck disable=SC2086
  bytes="$(ffmpeg -nostdin -v error $options -i "$file" -ac 1 -ar 8000 -f s16le - 2>"$run/ffmpeg.txt" | wc -c)"
  [[ ! -s "$run/ffmpeg.txt" ]] || { echo "decoding $file: $(cat "$run/ffmpeg.txt")"; exit 1; }
  (( bytes > 2 * 8000 * 3 )) || { echo "$file decodes to $bytes bytes only"; exit 1; }
}

# mount, transport, the format the status line shows
for spec in "aac tcp AAC 48000 Hz 2 ch" "pcmu udp G.711 u-law 8000 Hz" "g726 tcp G.726 32 kbit/s 8000 Hz" \
            "l16 tcp PCM 16-bit 44100 Hz 2 ch"; do
  read -r mount transport format <<<"$spec"
  dump="$run/$mount.audio"
  timeout 60 "$host" --transport "$transport" --frames 100 --audio-dump "$dump" \
    "rtsp://127.0.0.1:$port/$mount" >"$run/out.txt" 2>"$run/err.txt" \
    || { echo "host failed on $mount"; cat "$run/out.txt" "$run/err.txt"; exit 1; }
  grep -Eq "^ +[0-9.]+ s  frames [0-9]+  fps [0-9.]+ .*  audio $format  frames [0-9]+  fps [0-9.]+$" "$run/out.txt" \
    || { echo "no audio in the status lines of $mount"; cat "$run/out.txt"; exit 1; }
  grep -q "^audio: $format, [0-9]* frames" "$run/out.txt" || { echo "no audio total for $mount"; cat "$run/out.txt"; exit 1; }
  check_dump "$dump"
done
# Two audio tracks: each has its own status, total and dump, and each dump decodes on its own.
for transport in tcp udp; do
  dump="$run/two-$transport.audio"
  timeout 60 "$host" --transport "$transport" --frames 100 --audio-dump "$dump" "rtsp://127.0.0.1:$port/two" \
    >"$run/out.txt" 2>"$run/err.txt" || { echo "host failed on two tracks"; cat "$run/out.txt" "$run/err.txt"; exit 1; }
  grep -Eq "  audio AAC 48000 Hz 2 ch  frames [0-9]+  fps [0-9.]+  audio G.711 u-law 8000 Hz  frames [0-9]+  fps [0-9.]+$" \
    "$run/out.txt" || { echo "no status of each audio track over $transport"; cat "$run/out.txt"; exit 1; }
  for format in "AAC 48000 Hz 2 ch" "G.711 u-law 8000 Hz"; do
    grep -q "^audio: $format, [0-9]* frames" "$run/out.txt" || { echo "no total of $format"; cat "$run/out.txt"; exit 1; }
  done
  check_dump "$dump"
  check_dump "$dump.2"
done
echo ok
