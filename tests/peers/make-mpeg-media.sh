#!/usr/bin/env bash
# Makes MPEG audio, MPEG video and transport-stream media from real encoders and packetisers for
# the MPEG tests:
#   make-mpeg-media.sh OUTDIR          the test media
#   make-mpeg-media.sh --bench OUTDIR  one 1080p H.264 + AAC transport stream for the benchmark
# Elementary streams are written by ffmpeg; RTP streams by GStreamer's payloaders (NAME-gst.rtp)
# and by ffmpeg's RTP muxer (NAME-ffmpeg.rtp, its SDP beside it), each packet behind a 2-byte
# big-endian length (RFC 4571 framing). For every video stream NAME.packets holds ffprobe's
# packet flags in decoding order ("K" key frame, "_" other) and NAME.frames the frame count; for
# audio NAME.frames is ffprobe's packet (frame) count.
# A missing encoder or tool is an error, never a skip: the tests that call this must fail.
set -euo pipefail

die() { echo "make-mpeg-media.sh: $*" >&2; exit 1; }

for tool in ffmpeg ffprobe gst-launch-1.0 gst-inspect-1.0 /usr/bin/python3; do
    command -v "$tool" >/dev/null || die "peer missing: $tool (Debian packages ffmpeg, gstreamer1.0-tools, python3)"
done
for element in rtpmpvpay rtpmp4vpay rtpmpapay rtpmp2tpay rtpstreampay tsdemux tsparse qtdemux mpegvideoparse \
    mpeg4videoparse mpegaudioparse; do
    gst-inspect-1.0 "$element" >/dev/null 2>&1 \
        || die "peer missing: GStreamer element $element (Debian packages gstreamer1.0-plugins-good, -bad, -ugly)"
done

bench=0
if [[ "${1:-}" == "--bench" ]]; then
    bench=1
    shift
fi
out="${1:?usage: make-mpeg-media.sh [--bench] OUTDIR}"
mkdir -p "$out"
cd "$out"

F=(-hide_banner -nostdin -loglevel error -y)
V=(-f lavfi -i testsrc=size=320x240:rate=25)
A=(-f lavfi -i sine=frequency=440)

if (( bench )); then
    # A camera's main stream: 1080p H.264 at about 4 Mbit/s with a key frame every 2 s, and AAC.
    ffmpeg "${F[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
        -t 60 -c:v libx264 -preset ultrafast -tune zerolatency -b:v 4M -g 50 -pix_fmt yuv420p \
        -c:a aac -b:a 64k -shortest -f mpegts bench-1080p.ts || die "ffmpeg failed to make the benchmark stream"
    ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
        -of default=noprint_wrappers=1:nokey=1 bench-1080p.ts | sed -n 1p > bench-1080p.frames
    exit 0
fi

# Video flags and counts as ffprobe reads them. The first line of a count is taken with sed, which
# reads to the end: head would leave ffprobe writing into a closed pipe, which pipefail makes a
# failure whenever ffprobe has more to say (a transport stream's side data lines).
probe() { # FILE NAME
    # Side data (the stream id of a transport stream) comes on lines of their own: only flags stay.
    ffprobe -v error -select_streams v:0 -show_packets -show_entries packet=flags -of csv=p=0 "$1" \
        | grep -E '^[K_]' | cut -c1 > "$2.packets" || die "ffprobe failed on $1"
    ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
        -of default=noprint_wrappers=1:nokey=1 "$1" | sed -n 1p > "$2.frames" || die "ffprobe failed on $1"
    [[ -s "$2.packets" ]] || die "$1 has no video packets"
}
probeAudio() { # FILE NAME
    ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets \
        -of default=noprint_wrappers=1:nokey=1 "$1" | sed -n 1p > "$2.frames" || die "ffprobe failed on $1"
}
gstRtp() { # OUTFILE PIPELINE...
    local file=$1
    shift
    gst-launch-1.0 -q "$@" ! rtpstreampay ! filesink location="$file" || die "GStreamer failed to make $file"
    [[ -s "$file" ]] || die "GStreamer wrote no packets to $file"
}
# ffmpeg's RTP muxer sends to UDP only: a receiver on a free loopback port writes what comes.
ffmpegRtp() { # OUTFILE INPUT [ffmpeg output options...]
    local file=$1 input=$2
    shift 2
    /usr/bin/python3 - "$file" > "$file.port" <<'EOF' &
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(('127.0.0.1', 0))
print(s.getsockname()[1], flush=True)
out = open(sys.argv[1], 'wb')
s.settimeout(20)
first = True
while True:
    try:
        p = s.recv(65536)
    except socket.timeout:
        break
    out.write(struct.pack('>H', len(p)) + p)
    if first:
        s.settimeout(1.5)
        first = False
out.close()
EOF
    local receiver=$!
    local port=""
    for _ in $(seq 100); do
        port="$(cat "$file.port" 2>/dev/null || true)"
        [[ -n "$port" ]] && break
        sleep 0.05
    done
    [[ -n "$port" ]] || { kill "$receiver" 2>/dev/null; die "the RTP receiver did not start"; }
    # Read at eight times the real rate: the receiver keeps up and nothing is lost on loopback.
    ffmpeg "${F[@]}" -readrate 8 -i "$input" "$@" -f rtp -sdp_file "${file%.rtp}.sdp" "rtp://127.0.0.1:$port" \
        || { kill "$receiver" 2>/dev/null; die "ffmpeg failed to send $input"; }
    wait "$receiver" || die "the RTP receiver failed"
    rm -f "$file.port"
    [[ -s "$file" ]] || die "no RTP packets from ffmpeg for $file"
}

# MPEG-2 video with B-frames, in a transport stream with MPEG audio, and as an elementary stream.
ffmpeg "${F[@]}" "${V[@]}" "${A[@]}":sample_rate=44100 -t 4 -c:v mpeg2video -g 12 -bf 2 -b:v 1M \
    -c:a mp2 -shortest mpeg2.ts
ffmpeg "${F[@]}" -i mpeg2.ts -map 0:v -c copy -f mpeg2video mpeg2.m2v
probe mpeg2.m2v mpeg2
ffmpeg "${F[@]}" -i mpeg2.ts -map 0:a -c copy -f mp2 mpeg2-audio.mp2
probeAudio mpeg2.ts mpeg2-audio
gstRtp mpeg2-gst.rtp filesrc location=mpeg2.ts ! tsdemux ! mpegvideoparse ! rtpmpvpay pt=32
ffmpegRtp mpeg2-ffmpeg.rtp mpeg2.m2v -c copy
# MPEG-1 video: over RTP only ffmpeg sends it.
ffmpeg "${F[@]}" "${V[@]}" -t 2 -c:v mpeg1video -g 12 -bf 2 -f mpeg1video mpeg1.m1v
probe mpeg1.m1v mpeg1
ffmpegRtp mpeg1-ffmpeg.rtp mpeg1.m1v -c copy

# MPEG-4 Part 2 video: elementary stream, MP4 (for GStreamer's payloader) and transport stream.
ffmpeg "${F[@]}" "${V[@]}" -t 4 -c:v mpeg4 -q:v 5 -g 12 -f m4v mpeg4.m4v
ffmpeg "${F[@]}" -i mpeg4.m4v -c copy mpeg4.mp4
ffmpeg "${F[@]}" -i mpeg4.m4v -c copy -f mpegts mpeg4.ts
probe mpeg4.m4v mpeg4
gstRtp mpeg4-gst.rtp filesrc location=mpeg4.mp4 ! qtdemux ! mpeg4videoparse ! rtpmp4vpay pt=96 config-interval=1
ffmpegRtp mpeg4-ffmpeg.rtp mpeg4.m4v -c copy

# H.264 and AAC in a transport stream, as cameras send it.
ffmpeg "${F[@]}" "${V[@]}" "${A[@]}":sample_rate=48000 -t 4 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p \
    -c:a aac -b:a 64k -shortest -f mpegts h264_aac.ts
probe h264_aac.ts h264_aac
gstRtp h264_aac-gst.rtp filesrc location=h264_aac.ts ! tsparse set-timestamps=true ! rtpmp2tpay pt=33

# MPEG audio Layer II: MPEG-1 at 44.1 kHz, one frame a packet (GStreamer); MPEG-1 at 48 kHz,
# several frames a packet, and at 44.1 kHz with frames fragmented over packets (ffmpeg); and the
# lower sampling frequencies of MPEG-2 at 16 kHz.
ffmpeg "${F[@]}" "${A[@]}":sample_rate=44100 -t 3 -ac 2 -c:a mp2 -b:a 192k mp2-44k.mp2
probeAudio mp2-44k.mp2 mp2-44k
gstRtp mp2-44k-gst.rtp filesrc location=mp2-44k.mp2 ! mpegaudioparse ! rtpmpapay pt=14
ffmpeg "${F[@]}" "${A[@]}":sample_rate=48000 -t 3 -ac 2 -c:a mp2 -b:a 64k mp2-48k.mp2
probeAudio mp2-48k.mp2 mp2-48k
ffmpegRtp mp2-48k-ffmpeg.rtp mp2-48k.mp2 -c copy
ffmpeg "${F[@]}" "${A[@]}":sample_rate=44100 -t 3 -ac 2 -c:a mp2 -b:a 384k mp2-frag.mp2
probeAudio mp2-frag.mp2 mp2-frag
ffmpegRtp mp2-frag-ffmpeg.rtp mp2-frag.mp2 -c copy -pkt_size 500
ffmpeg "${F[@]}" "${A[@]}":sample_rate=16000 -t 3 -ac 1 -c:a mp2 -b:a 32k mp2-16k.mp2
probeAudio mp2-16k.mp2 mp2-16k
ffmpegRtp mp2-16k-ffmpeg.rtp mp2-16k.mp2 -c copy
exit 0
