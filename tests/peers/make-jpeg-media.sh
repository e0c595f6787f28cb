#!/usr/bin/env bash
# Makes JPEG and JPEG 2000 media from real encoders and payloaders for the JPEG family tests:
#   make-jpeg-media.sh OUTDIR            the test media
#   make-jpeg-media.sh --bench OUTDIR    a 1080p motion JPEG stream (RTP and multipart) for the benchmark
# For an RTP stream NAME it writes NAME.rtp (the payloader's packets, each behind a 2-byte length:
# RFC 4571 framing by rtpstreampay) and NAME-00000.jpg ... (or .j2k): the images the encoder made,
# one file each, as the payloader got them. Besides: big.jpg (2592x1944, standard Huffman tables)
# and mjpeg.mpjpeg (ffmpeg's multipart muxer over the mjpeg-420 images).
# A missing encoder or tool is an error, never a skip: the tests that call this must fail.
set -euo pipefail

die() { echo "make-jpeg-media.sh: $*" >&2; exit 1; }

for tool in gst-launch-1.0 gst-inspect-1.0 ffmpeg; do
    command -v "$tool" >/dev/null || die "peer missing: $tool (Debian packages gstreamer1.0-tools, ffmpeg)"
done
for element in jpegenc jpegparse rtpjpegpay openjpegenc rtpj2kpay rtpstreampay multifilesink multifilesrc videotestsrc; do
    gst-inspect-1.0 "$element" >/dev/null 2>&1 \
        || die "peer missing: GStreamer element $element (Debian packages gstreamer1.0-plugins-good, -bad)"
done

bench=0
if [[ "${1:-}" == "--bench" ]]; then
    bench=1
    shift
fi
out="${1:?usage: make-jpeg-media.sh [--bench] OUTDIR}"
mkdir -p "$out"
cd "$out"

# rtp NAME EXT "SOURCE ! ENCODER" "PAYLOADER": one encoder run feeds both the image files and the
# payloader, so they hold the same images.
rtp() {
    local name=$1 ext=$2 source=$3 payloader=$4
    rm -f "$name"-*."$ext" "$name.rtp"
    gst-launch-1.0 -q $source ! tee name=t \
        t. ! queue ! multifilesink location="$name-%05d.$ext" \
        t. ! queue ! $payloader ! rtpstreampay ! filesink location="$name.rtp" \
        || die "GStreamer failed to make $name"
    [[ -s "$name.rtp" && -s "$name-00000.$ext" ]] || die "$name came out empty"
}

if (( bench )); then
    # A camera's main stream as motion JPEG: 1080p, 1400-byte packets, about 490 KB an image (noise
    # at quality 20: dense entropy-coded data with many stuffed bytes, the hard case for scanners).
    rtp bench-1080p jpg "videotestsrc num-buffers=25 pattern=snow ! video/x-raw,format=I420,width=1920,height=1080,framerate=25/1 ! jpegenc quality=20" \
        "rtpjpegpay mtu=1400 pt=26"
    ffmpeg -v error -y -framerate 25 -i bench-1080p-%05d.jpg -c copy -f mpjpeg bench-1080p.mpjpeg \
        || die "ffmpeg failed to make bench-1080p.mpjpeg"
    exit 0
fi

live="videotestsrc num-buffers=30 pattern=ball"
# 4:2:0 (type 1) and 4:2:2 (type 0), with the quantisation tables in every first packet (Q 255).
rtp mjpeg-420 jpg "$live ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! jpegenc" "rtpjpegpay mtu=1000 pt=26"
rtp mjpeg-422 jpg "$live ! video/x-raw,format=Y42B,width=320,height=240,framerate=25/1 ! jpegenc" "rtpjpegpay mtu=1000 pt=26"
# Restart markers (ffmpeg writes DRI and RSTn with slices): type 65 with the restart-marker header.
rm -f restart-src-*.jpg
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 30 -c:v mjpeg -huffman default \
    -pix_fmt yuvj420p -slices 4 -threads 4 -start_number 0 restart-src-%05d.jpg \
    || die "ffmpeg failed to make the restart-marker images"
rtp mjpeg-restart jpg "multifilesrc location=restart-src-%05d.jpg index=0 stop-index=29 caps=image/jpeg,framerate=25/1 ! jpegparse" \
    "rtpjpegpay mtu=1000 pt=26"
# JPEG 2000: whole main headers, and main headers fragmented over two and over more packets.
rtp j2k j2k "$live ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! openjpegenc" "rtpj2kpay mtu=1000"
rtp j2k-fragmented j2k "videotestsrc num-buffers=10 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! openjpegenc" \
    "rtpj2kpay mtu=120"
rtp j2k-tiny j2k "videotestsrc num-buffers=5 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! openjpegenc" \
    "rtpj2kpay mtu=60"
# A camera image too large for the 8-bit size fields of RFC 2435.
ffmpeg -v error -y -f lavfi -i testsrc=size=2592x1944 -frames:v 1 -c:v mjpeg -huffman default -pix_fmt yuvj420p \
    -q:v 5 big.jpg || die "ffmpeg failed to make big.jpg"
# Multipart JPEG as ffmpeg's muxer writes it (boundary "ffmpeg", Content-length per part).
ffmpeg -v error -y -framerate 25 -i mjpeg-420-%05d.jpg -c copy -f mpjpeg mjpeg.mpjpeg \
    || die "ffmpeg failed to make mjpeg.mpjpeg"
exit 0
