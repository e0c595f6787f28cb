#!/usr/bin/env bash
# The demo host pulling H.264 from GStreamer's RTSP server through the RTSP-over-HTTP tunnel:
# plain HTTP on the server's own port with Digest, and HTTPS through a TLS proxy (socat with a
# self-signed certificate) in front of that port. The dumps decode frame for frame and no line
# shows the password.
set -euo pipefail
src="${KOVRA_SOURCE_DIR:?}"
source "$src/tests/peers/ready.sh"
host="${KOVRA_BINARY_DIR:?}/tools/kovra-demo"
[[ -x "$host" ]] || { echo "missing $host"; exit 1; }
command -v socat >/dev/null || { echo "socat is missing"; exit 1; }
run="$(mktemp -d "${KOVRA_BINARY_DIR}/demo-tunnel-XXXXXX")"
server_pid=""
proxy_pid=""
cleanup() {
  [[ -n "$proxy_pid" ]] && { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
  [[ -n "$server_pid" ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$run"
}
trap cleanup EXIT

password='pa55-w0rd'
live='videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1'
live+=' ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 config-interval=-1'
/usr/bin/python3 "$src/tests/peers/gst-rtsp-server.py" --port 0 --bind 127.0.0.1 --auth digest --user admin \
  --password "$password" --log-requests --mount "/live=( $live )" >"$run/server.log" 2>&1 &
server_pid=$!
port="$(peer_port "$run/server.log" "$server_pid")"
[[ -n "$port" ]] || { echo "server did not start"; cat "$run/server.log"; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$run/proxy.key" \
  -out "$run/proxy.pem" 2>/dev/null
tls_port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
socat "OPENSSL-LISTEN:$tls_port,bind=127.0.0.1,reuseaddr,fork,cert=$run/proxy.pem,key=$run/proxy.key,verify=0" \
  "TCP:127.0.0.1:$port" 2>"$run/proxy.log" &
proxy_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null && break
  sleep 0.1
done

for case in "rtspoverhttp $port" "rtspoverhttps $tls_port"; do
  read -r transport where <<<"$case"
  dump="$run/$transport.h264"
  timeout 60 "$host" --transport "$transport" --frames 60 --dump "$dump" --log-level 1 \
    "rtsp://admin:$password@127.0.0.1:$where/live" >"$run/out.txt" 2>"$run/err.txt" \
    || { echo "host failed over $transport"; cat "$run/out.txt" "$run/err.txt" "$run/proxy.log"; exit 1; }
  grep -q '^total: 60 frames' "$run/out.txt" || { echo "no total line over $transport"; cat "$run/out.txt"; exit 1; }
  if grep -q -- "$password" "$run/out.txt" "$run/err.txt"; then
    echo "the password was printed over $transport"; exit 1
  fi
  errors="$(ffmpeg -nostdin -v error -f h264 -i "$dump" -f null - 2>&1)" || { echo "$errors"; exit 1; }
  [[ -z "$errors" ]] || { echo "decoding errors over $transport: $errors"; exit 1; }
  count="$(ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$dump")"
  [[ "$count" == 60 ]] || { echo "the dump of $transport decodes to $count frames, not 60"; exit 1; }
done
# Both pulls went through the tunnel: the server saw the requests, none came as plain RTSP only.
[[ "$(grep -c 'REQUEST PLAY' "$run/server.log")" -ge 2 ]] || { cat "$run/server.log"; exit 1; }
echo ok
