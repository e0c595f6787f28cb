#!/usr/bin/env bash
# Starts and stops real HTTP servers with Basic and Digest (MD5, qop=auth) on loopback for the
# authoriser tests. Users: admin / secret. Listens on 127.0.0.1 and [::1].
#   http-auth-peers.sh start lighttpd|apache RUNDIR PORT [TLS_PORT [HTTP10_PORT TLS10_PORT]]
#                                                          -> prints READY when the ports accept
#   http-auth-peers.sh stop RUNDIR                         -> stops exactly the PIDs it started
# Locations: /basic/ (Basic), /digest/ (Digest MD5 qop=auth), /digest256/ (lighttpd only: a SHA-256
# challenge first, then an MD5 one). Each holds index.txt with the text "<location> ok".
# lighttpd also serves, for the HTTP client tests: /data/1k.bin and /data/1m.bin (fixed bytes),
# CGI scripts under /cgi/ and /digest/cgi/ (chunked.py: a chunked reply; upload.py: echoes
# method, byte count and MD5 of the body; sse.py: five server-sent events; mjpeg.py: motion JPEG
# as a multipart body from the JPEG files a test puts in www/frames), keep-alive, and with
# TLS_PORT the same content over TLS (a self-signed certificate made here). apache runs the CGI
# scripts of /cgi/ too; its nph-mjpeg.py is motion JPEG as cameras send it (HTTP/1.0, closed at
# the end, the header's boundary with its own dashes). HTTP10_PORT and TLS10_PORT (lighttpd) serve
# the same as HTTP/1.0, plain and over TLS: bodies of unknown length end with the connection there.
# For the field behaviour of the client, /cgi/ also holds: stream.py?PIECES&SIZE&PAUSE (a long
# body written piece by piece), truncated.py (announces 1000 bytes, sends 10), sse-field.py
# (events ended by lone CRs, comment keep-alives), caps-digest.py (a Digest challenge in capitals,
# as cameras write it, checked by the script itself), error-body.py (a 404 with a 300000-byte
# body) and authorization.py (echoes the Authorization header or "none"). /cgi/rays.py and
# /digest/cgi/rays.py answer the alarm-input states a test writes into www/rays/reply.
set -euo pipefail

wait_tcp() { # host port
  local i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

content() { # dir
  mkdir -p "$1/www/basic" "$1/www/digest" "$1/www/digest256" "$1/www/data" "$1/www/cgi" "$1/www/digest/cgi"
  local d
  for d in basic digest digest256; do echo "$d ok" > "$1/www/$d/index.txt"; done
  head -c 1024 /dev/zero | tr '\0' 'k' > "$1/www/data/1k.bin"
  head -c 1048576 /dev/zero | tr '\0' 'm' > "$1/www/data/1m.bin"
  cat > "$1/www/cgi/chunked.py" <<'PY'
#!/usr/bin/python3
# No Content-Length: an HTTP/1.1 server frames this body in chunks.
import sys, time
sys.stdout.write("Content-Type: text/plain\r\n\r\n"); sys.stdout.flush()
for i in range(5):
    sys.stdout.write(f"line {i}\n"); sys.stdout.flush(); time.sleep(0.05)
PY
  cat > "$1/www/cgi/upload.py" <<'PY'
#!/usr/bin/python3
# A request-body sink: replies with method, type, byte count and MD5 of the body.
import hashlib, os, sys
n = os.environ.get('CONTENT_LENGTH')
body = sys.stdin.buffer.read(int(n)) if n else sys.stdin.buffer.read()
sys.stdout.write("Content-Type: text/plain\r\n\r\n")
sys.stdout.write(f"method={os.environ.get('REQUEST_METHOD')} type={os.environ.get('CONTENT_TYPE')} "
                 f"bytes={len(body)} md5={hashlib.md5(body).hexdigest()} user={os.environ.get('REMOTE_USER')}\n")
PY
  cat > "$1/www/cgi/sse.py" <<'PY'
#!/usr/bin/python3
# text/event-stream: five events, 0.1 s apart.
import sys, time
sys.stdout.write("Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"); sys.stdout.flush()
for i in range(5):
    sys.stdout.write(f"id: {i}\nevent: tick\ndata: {{\"n\": {i}}}\n\n"); sys.stdout.flush()
    time.sleep(0.1)
PY
  cat > "$1/www/cgi/mjpeg.py" <<'PY'
#!/usr/bin/python3
# Motion JPEG as multipart/x-mixed-replace: N parts (the query string) with Content-Length, cycling
# through the JPEG files of www/frames (the test puts them there), 25 a second. lighttpd frames
# the body in chunks.
import glob, os, sys, time
q = os.environ.get('QUERY_STRING', '')
n = int(q) if q.isdigit() else 10
frames = sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'frames', '*.jpg')))
o = sys.stdout.buffer
o.write(b"Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\nCache-Control: no-cache\r\n\r\n"); o.flush()
for i in range(n):
    d = open(frames[i % len(frames)], 'rb').read()
    o.write(b"--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(d) + d + b"\r\n"); o.flush()
    time.sleep(0.04)
PY
  cat > "$1/www/cgi/nph-mjpeg.py" <<'PY'
#!/usr/bin/python3
# A camera's motion JPEG (apache nph- CGI: the script writes the raw response): HTTP/1.0, no
# chunks, closed at the end; the header's boundary carries its own "--", so parts open with
# "----myboundary"; every second part has no Content-Length and ends at the next delimiter.
# Query N[&QUIRK]: N parts; QUIRK other-boundary: the delimiter lines use "--otherboundary", not
# the header's boundary; headers-first: the body opens with the first part's headers, without a
# delimiter line before them; dash-preamble: the body opens with a preamble line that begins with
# "--" and a blank line, flushed with the response head, the parts coming a moment later.
import glob, os, sys, time
q = os.environ.get('QUERY_STRING', '').split('&')
n = int(q[0]) if q[0].isdigit() else 10
quirk = q[1] if len(q) > 1 else ''
delimiter = b"--otherboundary" if quirk == 'other-boundary' else b"----myboundary"
frames = sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'frames', '*.jpg')))
o = sys.stdout.buffer
o.write(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=--myboundary\r\nConnection: close\r\n\r\n"
        + (b"--preamble\r\n\r\n" if quirk == 'dash-preamble' else b"")); o.flush()
if quirk == 'dash-preamble':
    time.sleep(0.3)
for i in range(n):
    d = open(frames[i % len(frames)], 'rb').read()
    length = b"Content-Length: %d\r\n" % len(d) if i % 2 == 0 else b""
    opening = b"" if i == 0 and quirk == 'headers-first' else delimiter + b"\r\n"
    o.write(opening + b"Content-Type: image/jpeg\r\n" + length + b"\r\n" + d + b"\r\n"); o.flush()
    time.sleep(0.04)
o.write(delimiter + b"--\r\n"); o.flush()
PY
  cat > "$1/www/cgi/stream.py" <<'PY'
#!/usr/bin/python3
# A long body of unknown length written piece by piece: QUERY_STRING "pieces&size&pause".
import os, sys, time
pieces, size, pause = (os.environ.get("QUERY_STRING") or "10&1000&0.1").split("&")
sys.stdout.write("Content-Type: application/octet-stream\r\n\r\n"); sys.stdout.flush()
for i in range(int(pieces)):
    sys.stdout.write(chr(ord('a') + i % 26) * int(size)); sys.stdout.flush(); time.sleep(float(pause))
PY
  cat > "$1/www/cgi/truncated.py" <<'PY'
#!/usr/bin/python3
# Announces 1000 bytes and sends 10: over HTTP/1.0 the server then closes the connection.
import sys
sys.stdout.write("Content-Type: text/plain\r\nContent-Length: 1000\r\n\r\n0123456789"); sys.stdout.flush()
PY
  cat > "$1/www/cgi/sse-field.py" <<'PY'
#!/usr/bin/python3
# Events as field devices write them: empty lines as lone CRs after LF and after CR LF, and
# comment blocks as keep-alives.
import sys, time
sys.stdout.write("Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"); sys.stdout.flush()
for part in [": hello\n\n", "data: a\n\r", ":ping\r\n\r\n", "data: b\r\n\r", "data: c\r\r", ":\n\n"]:
    sys.stdout.write(part); sys.stdout.flush(); time.sleep(0.1)
PY
  cat > "$1/www/cgi/caps-digest.py" <<'PY'
#!/usr/bin/python3
# A camera's Digest challenge: scheme and parameter names in capitals, qop "AUTH". Answers 200
# only to a correct Digest (MD5, qop auth) for admin/secret, checked here.
import hashlib, os, re, sys
md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
realm, nonce = "cam", "c4m3r4n0nc3"
auth = os.environ.get("HTTP_AUTHORIZATION", "")
f = {k.lower(): q or u for k, q, u in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', auth)}
ok = False
if auth[:7].lower() == "digest " and f.get("username") == "admin" and f.get("realm") == realm and f.get("nonce") == nonce:
    ha1 = md5("admin:" + realm + ":secret")
    ha2 = md5(os.environ["REQUEST_METHOD"] + ":" + f.get("uri", ""))
    want = md5(":".join([ha1, nonce, f.get("nc", ""), f.get("cnonce", ""), "auth", ha2]))
    ok = f.get("response") == want and f.get("uri") == os.environ.get("REQUEST_URI")
if ok:
    sys.stdout.write("Content-Type: text/plain\r\n\r\ncaps digest ok\n")
else:
    sys.stdout.write('Status: 401 Unauthorized\r\nWWW-Authenticate: DIGEST REALM="' + realm + '", NONCE="' + nonce
                     + '", QOP="AUTH"\r\nContent-Type: text/plain\r\n\r\nrefused\n')
PY
  cat > "$1/www/cgi/error-body.py" <<'PY'
#!/usr/bin/python3
# A 404 with a large body (300000 bytes), more than comes with the head.
import sys
sys.stdout.write("Status: 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 300000\r\n\r\n" + "e" * 300000)
PY
  cat > "$1/www/cgi/authorization.py" <<'PY'
#!/usr/bin/python3
import os, sys
sys.stdout.write("Content-Type: text/plain\r\n\r\nauthorization=" + os.environ.get("HTTP_AUTHORIZATION", "none") + "\n")
PY
  cat > "$1/www/cgi/rays.py" <<'PY'
#!/usr/bin/python3
# An I/O device's alarm-input states, as the test writes them into www/rays/reply: a first line
# "STATUS DELAY" (the status to answer, the seconds to wait first), then the body. Every request
# appends its arrival time (seconds, monotonic clock) to www/rays/requests.
import os, sys, time
root = os.environ.get("DOCUMENT_ROOT", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
with open(os.path.join(root, "rays", "requests"), "a") as log:
    log.write("%.3f\n" % time.monotonic())
try:
    head, _, body = open(os.path.join(root, "rays", "reply")).read().partition("\n")
    status, delay = (head.split() + ["0"])[:2]
except OSError:
    status, delay, body = "404", "0", ""
time.sleep(float(delay))
extra = "Location: http://127.0.0.1/moved\r\n" if status == "302" else ""
sys.stdout.write("Status: " + status + "\r\n" + extra + "Content-Type: text/plain\r\nContent-Length: "
                 + str(len(body)) + "\r\n\r\n" + body)
PY
  mkdir -p "$1/www/rays"
  cp "$1/www/cgi/rays.py" "$1/www/digest/cgi/rays.py"
  cp "$1/www/cgi/upload.py" "$1/www/digest/cgi/upload.py"
  chmod 755 "$1"/www/cgi/*.py "$1"/www/digest/cgi/*.py
  chmod -R a+rX "$1"
}

make_certificate() { # dir : a self-signed certificate for 127.0.0.1 (devices present such)
  [ -f "$1/server.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/server.key" -out "$1/server.pem" -days 30 \
    -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
  chmod 644 "$1/server.key"
}

start_lighttpd() { # dir port [tls_port [http10_port tls10_port]]
  local dir=$1 port=$2 tls=${3:-} http10=${4:-} tls10=${5:-} tlsconf=""
  if [ -n "$tls" ]; then
    make_certificate "$dir"
    tlsconf="\$SERVER[\"socket\"] == \"127.0.0.1:$tls\" {
  ssl.engine = \"enable\"
  ssl.pemfile = \"$dir/server.pem\"
  ssl.privkey = \"$dir/server.key\"
}"
  fi
  if [ -n "$http10" ]; then
    tlsconf="$tlsconf
\$SERVER[\"socket\"] == \"127.0.0.1:$http10\" { server.protocol-http11 = \"disable\" }
\$SERVER[\"socket\"] == \"127.0.0.1:$tls10\" {
  server.protocol-http11 = \"disable\"
  ssl.engine = \"enable\"
  ssl.pemfile = \"$dir/server.pem\"
  ssl.privkey = \"$dir/server.key\"
}"
  fi
  command -v lighttpd >/dev/null || { echo "lighttpd is not installed" >&2; return 1; }
  echo "admin:secret" > "$dir/lighttpd.users"
  cat > "$dir/lighttpd.conf" <<CONF
server.port = $port
server.bind = "127.0.0.1"
\$SERVER["socket"] == "[::1]:$port" { }
server.document-root = "$dir/www"
server.errorlog = "$dir/lighttpd-error.log"
server.pid-file = "$dir/lighttpd.pid"
server.modules = ( "mod_auth", "mod_authn_file", "mod_cgi"$( [ -n "$tls" ] && echo ', "mod_openssl"' ) )
server.stream-response-body = 2
server.max-keep-alive-requests = 100000
mimetype.assign = ( ".txt" => "text/plain", ".bin" => "application/octet-stream" )
\$HTTP["url"] =~ "/cgi/" { cgi.assign = ( ".py" => "/usr/bin/python3" ) }
$tlsconf
auth.backend = "plain"
auth.backend.plain.userfile = "$dir/lighttpd.users"
auth.require = (
  "/basic/"     => ( "method" => "basic",  "realm" => "testrealm", "require" => "valid-user" ),
  "/digest/"    => ( "method" => "digest", "realm" => "testrealm", "require" => "valid-user", "algorithm" => "MD5" ),
  "/digest256/" => ( "method" => "digest", "realm" => "testrealm", "require" => "valid-user", "algorithm" => "SHA-256|MD5" ),
)
CONF
  lighttpd -D -f "$dir/lighttpd.conf" > "$dir/lighttpd.out" 2>&1 &
  echo "$! lighttpd" >> "$dir/pids"
}

start_apache() { # dir port
  local dir=$1 port=$2 m=/usr/lib/apache2/modules
  command -v apache2 >/dev/null || { echo "apache2 is not installed" >&2; return 1; }
  mkdir -p "$dir/apache"
  printf 'admin:%s\n' "$(openssl passwd -apr1 secret)" > "$dir/apache/htpasswd"
  printf 'admin:testrealm:%s\n' "$(printf admin:testrealm:secret | md5sum | cut -d' ' -f1)" > "$dir/apache/htdigest"
  cat > "$dir/apache/httpd.conf" <<CONF
ServerRoot "$dir/apache"
ServerName localhost
Listen 127.0.0.1:$port
Listen [::1]:$port
PidFile "$dir/apache/httpd.pid"
ErrorLog "$dir/apache/error.log"
LogLevel warn
User www-data
Group www-data
LoadModule mpm_prefork_module $m/mod_mpm_prefork.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authn_file_module $m/mod_authn_file.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule auth_basic_module $m/mod_auth_basic.so
LoadModule auth_digest_module $m/mod_auth_digest.so
LoadModule mime_module $m/mod_mime.so
LoadModule cgi_module $m/mod_cgi.so
TypesConfig /etc/mime.types
StartServers 2
DocumentRoot "$dir/www"
<Directory "$dir/www">
  Require all granted
</Directory>
<Directory "$dir/www/cgi">
  Options +ExecCGI
  AddHandler cgi-script .py
</Directory>
<Location "/basic/">
  AuthType Basic
  AuthName "testrealm"
  AuthBasicProvider file
  AuthUserFile "$dir/apache/htpasswd"
  Require valid-user
</Location>
<Location "/digest/">
  AuthType Digest
  AuthName "testrealm"
  AuthDigestProvider file
  AuthUserFile "$dir/apache/htdigest"
  AuthDigestQop auth
  Require valid-user
</Location>
CONF
  chmod -R a+rX "$dir/apache"
  # apache2 kills its whole process group when it stops: it gets a session of its own, and the
  # master's PID comes from its PidFile.
  setsid apache2 -f "$dir/apache/httpd.conf" -DFOREGROUND < /dev/null > "$dir/apache/out.log" 2>&1 &
  local i
  for ((i = 0; i < 200; i++)); do [ -s "$dir/apache/httpd.pid" ] && break; sleep 0.05; done
  [ -s "$dir/apache/httpd.pid" ] || return 1
  echo "$(cat "$dir/apache/httpd.pid") apache2" >> "$dir/pids"
}

stop() { # dir
  local dir=$1 pid name
  [ -f "$dir/pids" ] || return 0
  while read -r pid name; do kill -TERM "$pid" 2>/dev/null || true; done < "$dir/pids"
  for pid in $(cut -d' ' -f1 "$dir/pids"); do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  : > "$dir/pids"
}

case "${1:-}" in
  start)
    server=$2 dir=$3 port=$4
    mkdir -p "$dir"; touch "$dir/pids"; content "$dir"
    case "$server" in
      lighttpd) start_lighttpd "$dir" "$port" "${5:-}" "${6:-}" "${7:-}" ;;
      apache) start_apache "$dir" "$port" ;;
      *) echo "unknown server $server" >&2; exit 2 ;;
    esac || { echo "$server did not start" >&2; cat "$dir"/*.out "$dir"/*.log "$dir"/apache/*.log 2>/dev/null >&2; exit 1; }
    if ! wait_tcp 127.0.0.1 "$port" || ! wait_tcp ::1 "$port" || { [ -n "${5:-}" ] && ! wait_tcp 127.0.0.1 "$5"; } \
        || { [ -n "${6:-}" ] && ! wait_tcp 127.0.0.1 "$6"; } || { [ -n "${7:-}" ] && ! wait_tcp 127.0.0.1 "$7"; }; then
      echo "$server does not accept on port $port" >&2
      cat "$dir"/*.out "$dir"/*.log "$dir"/apache/*.log 2>/dev/null >&2
      stop "$dir"; exit 1
    fi
    echo READY ;;
  stop) stop "$2" ;;
  *) echo "usage: $0 start lighttpd|apache RUNDIR PORT [TLS_PORT [HTTP10_PORT TLS10_PORT]] | stop RUNDIR" >&2; exit 2 ;;
esac
