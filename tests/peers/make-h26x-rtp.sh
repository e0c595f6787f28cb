#!/usr/bin/env bash
# Makes H.264 and H.265 streams from real encoders and packetisers for the depacketiser tests:
#   make-h26x-rtp.sh OUTDIR [NAME...]      the test streams (all of them without NAME)
#   make-h26x-rtp.sh --bench OUTDIR        one 1080p x264 stream for the benchmark
# For every stream NAME it writes
#   NAME.es       the elementary stream as the encoder produced it (Annex B, one access unit a buffer)
#   NAME.rtp      the RTP packets GStreamer's payloader made of it, each behind a 2-byte big-endian
#                 length (RFC 4571 framing, rtpstreampay)
#   NAME.packets  ffprobe's packet flags of NAME.es in decoding order, one line per access unit
#                 ("K" for a key frame, "_" otherwise)
#   NAME.frames   the number of frames ffprobe decodes from NAME.es
# A missing encoder or tool is an error, never a skip: the tests that call this must fail.
set -euo pipefail

die() { echo "make-h26x-rtp.sh: $*" >&2; exit 1; }

for tool in gst-launch-1.0 gst-inspect-1.0 ffprobe; do
    command -v "$tool" >/dev/null || die "peer missing: $tool (Debian packages gstreamer1.0-tools, ffmpeg)"
done
for element in x264enc x265enc rtph264pay rtph265pay rtpstreampay h264parse h265parse videotestsrc; do
    gst-inspect-1.0 "$element" >/dev/null 2>&1 \
        || die "peer missing: GStreamer element $element (Debian packages gstreamer1.0-plugins-good, -bad, -ugly)"
done

bench=0
if [[ "${1:-}" == "--bench" ]]; then
    bench=1
    shift
fi
out="${1:?usage: make-h26x-rtp.sh [--bench] OUTDIR [NAME...]}"
shift
mkdir -p "$out"

# make NAME FRAMES WIDTH HEIGHT PATTERN "ENCODER" "PAYLOADER"
make() {
    local name=$1 frames=$2 width=$3 height=$4 pattern=$5 encoder=$6 payloader=$7
    local codec parse
    case "$encoder" in
        x264enc*) codec=h264 ;;
        x265enc*) codec=h265 ;;
        *) die "unknown encoder $encoder" ;;
    esac
    parse="video/x-$codec,stream-format=byte-stream,alignment=au"
    # One encoder run feeds both the elementary stream and the payloader, so they hold the same units.
    gst-launch-1.0 -q \
        videotestsrc num-buffers="$frames" pattern="$pattern" \
        ! video/x-raw,format=I420,width="$width",height="$height",framerate=25/1 \
        ! $encoder ! "$parse" ! tee name=t \
        t. ! queue ! filesink location="$out/$name.es" \
        t. ! queue ! $payloader ! rtpstreampay ! filesink location="$out/$name.rtp" \
        || die "GStreamer failed to make $name"
    ffprobe -v error -show_packets -show_entries packet=flags -of csv=p=0 "$out/$name.es" \
        | cut -c1 > "$out/$name.packets" || die "ffprobe failed on $name.es"
    ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$out/$name.es" \
        > "$out/$name.frames" || die "ffprobe failed on $name.es"
    [[ -s "$out/$name.rtp" && -s "$out/$name.packets" ]] || die "$name came out empty"
}

X264="x264enc speed-preset=ultrafast key-int-max=10 option-string=scenecut=0"
X265="x265enc speed-preset=ultrafast key-int-max=10"

if (( bench )); then
    # A camera's main stream: 1080p, 4 Mbit/s, a key frame every 2 s, no B-frames, 1400-byte packets.
    make bench-1080p 500 1920 1080 snow \
        "x264enc speed-preset=ultrafast tune=zerolatency sliced-threads=false bitrate=4000 key-int-max=50 option-string=scenecut=0" \
        "rtph264pay mtu=1400 config-interval=-1 pt=96"
    exit 0
fi

want() { [[ $# -eq 0 ]] && return 0; local n; for n in "${names[@]}"; do [[ "$n" == "$1" ]] && return 0; done; return 1; }
names=("$@")
pick() { (( ${#names[@]} == 0 )) || want "$1"; }

# Fragmentation units (small MTU) with the parameter sets before every IDR picture as single units.
# (x264's sliced threads and fragmentation units together make GStreamer write a broken packet.)
pick h264-fua && make h264-fua 60 320 240 ball "$X264 bframes=0 tune=zerolatency sliced-threads=false" \
    "rtph264pay mtu=400 config-interval=-1 pt=96"
# Aggregation packets: parameter sets and the small slices of four-slice pictures share packets.
pick h264-stap && make h264-stap 60 320 240 ball "$X264 bframes=0 tune=zerolatency sliced-threads=false option-string=scenecut=0:slices=4" \
    "rtph264pay mtu=1400 aggregate-mode=zero-latency config-interval=-1 pt=96"
# B-frames, access unit delimiters and the encoder's SEI, in single NAL unit packets.
pick h264-bframes && make h264-bframes 60 320 240 smpte "$X264 bframes=2 b-adapt=false aud=true" \
    "rtph264pay mtu=60000 config-interval=-1 pt=96"
# Datagrams above 8 KiB: each access unit in one packet, the key frames as aggregation packets
# with their parameter sets (a constant quantizer of 2 keeps the pictures large).
pick h264-large && make h264-large 60 320 240 smpte "$X264 bframes=0 tune=zerolatency sliced-threads=false pass=quant quantizer=2" \
    "rtph264pay mtu=60000 aggregate-mode=zero-latency config-interval=-1 pt=96"
# Macroblock-adaptive frame/field coding: frame_mbs_only_flag 0 in the SPS.
pick h264-mbaff && make h264-mbaff 30 320 240 ball "$X264 bframes=0 interlaced=true" \
    "rtph264pay mtu=800 config-interval=-1 pt=96"

# Fragmentation units with the parameter sets in front of every key frame.
pick h265-fu && make h265-fu 60 320 240 ball "$X265 option-string=bframes=0:repeat-headers=1:scenecut=0" \
    "rtph265pay mtu=400 config-interval=-1 pt=96"
# Aggregation packets for the parameter sets.
pick h265-ap && make h265-ap 60 320 240 ball "$X265 option-string=bframes=0:repeat-headers=1:scenecut=0" \
    "rtph265pay mtu=1400 aggregate-mode=zero-latency config-interval=-1 pt=96"
# Four slices a picture, the payloader's parameter sets in front of each random-access slice.
pick h265-slices && make h265-slices 40 320 240 ball "$X265 option-string=bframes=0:slices=4:scenecut=0" \
    "rtph265pay mtu=600 config-interval=-1 pt=96"
# Open GOPs: CRA key frames with RASL pictures, B-frames, delimiters and decoded-picture-hash suffix
# SEI; the first key frame is the only IDR.
pick h265-opengop && make h265-opengop 72 320 240 smpte \
    "$X265 option-string=bframes=3:open-gop=1:keyint=12:min-keyint=12:scenecut=0:hash=1:aud=1:repeat-headers=1" \
    "rtph265pay mtu=1000 config-interval=-1 pt=96"
exit 0
