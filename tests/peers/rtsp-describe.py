#!/usr/bin/python3
# Sends one RTSP DESCRIBE over a plain TCP connection and writes the SDP body of a 200 answer to a
# file, byte for byte. Exits non-zero (with the answer's head on stderr) for anything else.
#   rtsp-describe.py rtsp://127.0.0.1:PORT/path OUTFILE [timeout-seconds]
import socket, sys, urllib.parse

url, out = sys.argv[1], sys.argv[2]
timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
u = urllib.parse.urlsplit(url)
sock = socket.create_connection((u.hostname, u.port or 554), timeout=timeout)
sock.sendall(('DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n'
              'User-Agent: libKovra-tests\r\n\r\n' % url).encode())
data = b''
while b'\r\n\r\n' not in data:
    chunk = sock.recv(65536)
    if not chunk:
        sys.exit('connection closed before the end of the answer head: %r' % data)
    data += chunk
head, body = data.split(b'\r\n\r\n', 1)
lines = head.decode('latin-1').split('\r\n')
if not lines[0].startswith('RTSP/1.0 200'):
    sys.exit('DESCRIBE %s answered: %s' % (url, head.decode('latin-1')))
length = 0
for line in lines[1:]:
    name, _, value = line.partition(':')
    if name.strip().lower() == 'content-length':
        length = int(value.strip())
while len(body) < length:
    chunk = sock.recv(65536)
    if not chunk:
        sys.exit('connection closed after %d of %d body bytes' % (len(body), length))
    body += chunk
sock.close()
with open(out, 'wb') as f:
    f.write(body[:length])
