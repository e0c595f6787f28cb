# Sourced by the scripts that start a test peer which prints "READY <port>" once it listens.
# peer_port LOG PID [TENTHS]: prints the port of the peer's READY line in LOG, waiting for it up to
# TENTHS tenths of a second (200 unless given); prints nothing when the peer ends first or is late.
peer_port() {
  local log=$1 pid=$2 tenths=${3:-200} i
  for ((i = 0; i < tenths; i++)); do
    grep -q '^READY' "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  awk '/^READY/ {print $2; exit}' "$log" 2>/dev/null || true
}
