#!/usr/bin/env bash
# Writes session descriptions as real peers produce them, for the SDP tests:
#   make-sdp.sh ffmpeg OUTDIR   ffmpeg's RTP muxer (-f rtp -sdp_file), one file per codec
#   make-sdp.sh gst OUTDIR      GStreamer's RTSP server (gst-rtsp-server.py), one DESCRIBE per mount
# Files are named after the codec: h264.sdp, h265.sdp, mjpeg.sdp, aac.sdp, pcmu.sdp, g726.sdp,
# l16.sdp (and aal2-g726.sdp, l16-stereo.sdp for ffmpeg, av.sdp for GStreamer). A missing peer is
# an error, never a skip: the tests that call this must fail when it cannot run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/ready.sh"
mode="${1:?usage: make-sdp.sh ffmpeg|gst OUTDIR}"
out="${2:?usage: make-sdp.sh ffmpeg|gst OUTDIR}"
mkdir -p "$out"
PY=/usr/bin/python3   # the system interpreter: it has python3-gi

die() { echo "make-sdp.sh: $*" >&2; exit 1; }

make_ffmpeg() {
    command -v ffmpeg >/dev/null || die "peer missing: ffmpeg (Debian package ffmpeg)"
    local F="-hide_banner -loglevel error -y -nostdin"
    local V="-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 3"
    local A8="-f lavfi -i sine=frequency=440:sample_rate=8000 -t 0.2"
    # Nothing listens on these ports: the muxer writes the SDP before it sends, and UDP needs no peer.
    local dst=rtp://127.0.0.1
    # Global headers put the parameter sets into the SDP (sprop-parameter-sets, sprop-vps/sps/pps).
    ffmpeg $F $V -c:v libx264 -pix_fmt yuv420p -flags +global_header -f rtp -sdp_file "$out/h264.sdp" $dst:5100
    ffmpeg $F $V -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p -flags +global_header \
        -f rtp -sdp_file "$out/h265.sdp" $dst:5102
    # RFC 2435 needs the standard Huffman tables.
    ffmpeg $F $V -c:v mjpeg -huffman default -pix_fmt yuvj420p -f rtp -sdp_file "$out/mjpeg.sdp" $dst:5104
    ffmpeg $F -f lavfi -i sine=frequency=440:sample_rate=16000 -t 0.2 -c:a aac -b:a 32k \
        -f rtp -sdp_file "$out/aac.sdp" $dst:5106
    ffmpeg $F $A8 -c:a pcm_mulaw -f rtp -sdp_file "$out/pcmu.sdp" $dst:5108
    # g726le is the RFC 3551 bit order (G726-32); g726 the AAL2 one.
    ffmpeg $F $A8 -c:a g726le -b:a 32k -f rtp -sdp_file "$out/g726.sdp" $dst:5110
    ffmpeg $F $A8 -c:a g726 -b:a 32k -f rtp -sdp_file "$out/aal2-g726.sdp" $dst:5112
    ffmpeg $F $A8 -c:a pcm_s16be -f rtp -sdp_file "$out/l16.sdp" $dst:5114
    # 44.1 kHz stereo L16 is static payload type 10, written without rtpmap.
    ffmpeg $F -f lavfi -i sine=frequency=440:sample_rate=44100 -t 0.2 -ac 2 -c:a pcm_s16be \
        -f rtp -sdp_file "$out/l16-stereo.sdp" $dst:5116
}

make_gst() {
    [[ -x $PY ]] || die "peer missing: $PY (Debian package python3)"
    $PY -c 'import gi; gi.require_version("GstRtspServer", "1.0"); from gi.repository import GstRtspServer' \
        2>/dev/null || die "peer missing: GStreamer RTSP server (Debian packages python3-gi gir1.2-gst-rtsp-server-1.0)"
    local VLIVE="videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1"
    local ALIVE8="audiotestsrc is-live=true freq=440 samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1"
    local ALIVE48="audiotestsrc is-live=true samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2"
    local X264="x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1"
    local mounts=(
        "/h264=( $VLIVE ! $X264 )"
        "/h265=( $VLIVE ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph265pay name=pay0 pt=96 config-interval=-1 )"
        "/mjpeg=( $VLIVE ! jpegenc quality=80 ! rtpjpegpay name=pay0 pt=26 )"
        "/aac=( $ALIVE48 ! avenc_aac ! aacparse ! rtpmp4gpay name=pay0 pt=97 )"
        "/pcmu=( $ALIVE8 ! mulawenc ! rtppcmupay name=pay0 pt=0 max-ptime=20000000 )"
        "/g726=( $ALIVE8 ! avenc_g726 bitrate=32000 ! rtpg726pay name=pay0 pt=96 max-ptime=20000000 force-aal2=false )"
        "/l16=( audiotestsrc is-live=true samplesperbuffer=441 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! audio/x-raw,format=S16BE ! rtpL16pay name=pay0 pt=10 max-ptime=10000000 )"
        "/av=( $VLIVE ! $X264 $ALIVE8 ! mulawenc ! rtppcmupay name=pay1 pt=0 max-ptime=20000000 )"
    )
    local args=() m
    for m in "${mounts[@]}"; do args+=(--mount "$m"); done
    local log="$out/gst-rtsp-server.log"
    # Port 0: the server takes a free port and reports it on its READY line.
    $PY "$here/gst-rtsp-server.py" --port 0 "${args[@]}" >"$log" 2>&1 &
    local pid=$!
    trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null || true" EXIT
    local port
    port="$(peer_port "$log" $pid 150)"
    [[ -n $port ]] || { cat "$log" >&2; die "GStreamer RTSP server ended or not ready after 15 s"; }
    for m in h264 h265 mjpeg aac pcmu g726 l16 av; do
        $PY "$here/rtsp-describe.py" "rtsp://127.0.0.1:$port/$m" "$out/$m.sdp" 30 ||
            { cat "$log" >&2; die "DESCRIBE of /$m failed"; }
    done
}

case "$mode" in
ffmpeg) make_ffmpeg ;;
gst) make_gst ;;
*) die "unknown peer '$mode'" ;;
esac
