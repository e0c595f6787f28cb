#!/usr/bin/env bash
# Makes MPEG program streams from real encoders and multiplexers for the program-stream tests:
#   make-ps-media.sh OUTDIR            the test streams
#   make-ps-media.sh --bench OUTDIR    one 1080p H.264 + AAC program stream for the benchmark
# It writes
#   gst-h264-aac.ps     GStreamer's mpegpsmux: x264 (key frame every 25, no B-frames, as cameras
#                       send) and AAC, with a stream map
#   gst-h264-aac.rtp    that stream over RTP (dynamic type 96, "MP2P"): each pack cut into payloads
#                       of at most 1400 bytes, the marker on a pack's last one, the pack's SCR as the
#                       RTP time; each packet behind a 2-byte big-endian length (RFC 4571 framing)
#   ffmpeg-mpeg2.vob    ffmpeg's DVD multiplexer (-f vob): MPEG-2 video (stream id 0xE0) and MP2,
#                       2048-byte packs with padding packets, no stream map
#   ffmpeg-h264.mpg     ffmpeg's program-stream multiplexer (-f vob): H.264 (id 0xE2) and MP2
#   NAME.packets        ffprobe's key flags of NAME's video packets, one line each ("K" or "_")
#   NAME.frames         the number of video frames ffprobe decodes from NAME
# A missing tool or element is an error, never a skip: the tests that call this must fail.
set -euo pipefail

die() { echo "make-ps-media.sh: $*" >&2; exit 1; }

for tool in gst-launch-1.0 gst-inspect-1.0 ffmpeg ffprobe python3; do
    command -v "$tool" >/dev/null || die "peer missing: $tool (Debian packages gstreamer1.0-tools, ffmpeg, python3)"
done
for element in x264enc mpegpsmux avenc_aac aacparse h264parse videotestsrc audiotestsrc; do
    gst-inspect-1.0 "$element" >/dev/null 2>&1 \
        || die "peer missing: GStreamer element $element (Debian packages gstreamer1.0-plugins-ugly, -bad, gstreamer1.0-libav)"
done

bench=0
if [[ "${1:-}" == "--bench" ]]; then
    bench=1
    shift
fi
out="${1:?usage: make-ps-media.sh [--bench] OUTDIR}"
mkdir -p "$out"

describe() { # NAME FORMAT
    local name="$1" format="$2"
    ffprobe -v error -f "$format" -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$out/$name" \
        | sed -e 's/^K.*/K/' -e 's/^_.*/_/' > "$out/$name.packets"
    ffprobe -v error -f "$format" -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
        -of default=nw=1:nk=1 "$out/$name" | head -1 | tr -dc 0-9 > "$out/$name.frames"
    [[ -s "$out/$name.packets" && "$(cat "$out/$name.frames")" -gt 0 ]] || die "ffprobe read nothing from $name"
}

if [[ $bench == 1 ]]; then
    gst-launch-1.0 -q videotestsrc num-buffers=750 pattern=smpte ! video/x-raw,width=1920,height=1080,framerate=25/1 \
        ! x264enc speed-preset=ultrafast bitrate=8000 key-int-max=50 bframes=0 ! h264parse ! mpegpsmux name=m \
        ! filesink location="$out/bench-1080p.ps" \
        audiotestsrc num-buffers=1400 ! audioconvert ! avenc_aac ! aacparse ! m.
    exit 0
fi

gst-launch-1.0 -q videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 \
    ! x264enc key-int-max=25 bframes=0 ! h264parse ! mpegpsmux name=m ! filesink location="$out/gst-h264-aac.ps" \
    audiotestsrc num-buffers=60 ! audioconvert ! avenc_aac ! aacparse ! m.
describe gst-h264-aac.ps mpeg

ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 3 -c:v mpeg2video -g 12 -c:a mp2 -f vob "$out/ffmpeg-mpeg2.vob"
describe ffmpeg-mpeg2.vob mpeg
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 3 -c:v libx264 -g 25 -bf 0 -c:a mp2 -f vob "$out/ffmpeg-h264.mpg"
describe ffmpeg-h264.mpg mpeg

python3 - "$out/gst-h264-aac.ps" "$out/gst-h264-aac.rtp" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
packs, at = [], 0
while True:
    start = data.find(b'\x00\x00\x01\xba', at)
    if start < 0:
        break
    following = data.find(b'\x00\x00\x01\xba', start + 4)
    packs.append(data[start:following if following >= 0 else len(data)])
    if following < 0:
        break
    at = following
out, seq = bytearray(), 0
for pack in packs:
    b = pack[4:10]
    scr = (((b[0] >> 3) & 7) << 30) | (((b[0] & 3) << 13 | b[1] << 5 | b[2] >> 3) << 15) \
        | ((b[2] & 3) << 13 | b[3] << 5 | b[4] >> 3)
    pieces = [pack[i:i + 1400] for i in range(0, len(pack), 1400)]
    for i, piece in enumerate(pieces):
        marker = 0x80 if i == len(pieces) - 1 else 0
        packet = struct.pack('!BBHII', 0x80, marker | 96, seq & 0xffff, scr & 0xffffffff, 0x5053) + piece
        out += struct.pack('!H', len(packet)) + packet
        seq += 1
open(sys.argv[2], 'wb').write(out)
PY
echo "made $(ls "$out" | wc -l) files in $out"
