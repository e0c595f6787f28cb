#!/usr/bin/python3
# A scripted RTSP server for what real servers do not do on demand: it answers the default steps
# (OPTIONS, DESCRIBE with one H.264 track, SETUP, PLAY, TEARDOWN, keep-alives) of one client and,
# after PLAY, sends interleaved RTP frames of synthetic payload, bent by a scenario:
#   out-of-order   two GET_PARAMETER requests are answered in reverse order
#   no-cseq        no answer carries CSeq
#   mixed          answers travel in the same segments as '$' frames, before and after them
#   garbage        bytes that are neither answer nor frame appear in the middle of the frames
#   switch-to-tcp  a UDP SETUP is answered with interleaved channels (the server forces TCP)
#   silence        the connection is accepted and nothing is ever answered
#   plain          none of the above
#   scripted-rtsp-server.py SCENARIO [--port N]
# Prints "READY <port>" once listening on 127.0.0.1; logs "REQUEST <METHOD> <CSeq>" per request;
# serves one client, then exits.
import socket, struct, sys, threading, time

scenario = sys.argv[1]
port = int(sys.argv[sys.argv.index('--port') + 1]) if '--port' in sys.argv else 0
SDP = ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n'
       'm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n')

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen(1)
print('READY', listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
lock = threading.Lock()
playing = threading.Event()
stop = threading.Event()


def send(data):
    with lock:
        try:
            conn.sendall(data)
        except OSError:
            stop.set()


def answer(cseq, status='200 OK', headers='', body=''):
    text = 'RTSP/1.0 ' + status + '\r\n'
    if scenario != 'no-cseq':
        text += 'CSeq: %s\r\n' % cseq
    text += headers
    if body:
        text += 'Content-Length: %d\r\n' % len(body)
    return (text + '\r\n' + body).encode()


sequence = [1000]


def frame(marker=True):
    seq = sequence[0] & 0xffff
    sequence[0] += 1
    rtp = struct.pack('!BBHII', 0x80, (0x80 if marker else 0) | 96, seq, seq * 3600, 0x1234abcd) + b'F%05d' % seq
    return b'$' + bytes([0]) + struct.pack('!H', len(rtp)) + rtp


def media():
    sent = 0
    while not stop.is_set():
        if playing.is_set():
            if scenario == 'garbage' and sent == 20:
                send(b'\x00\x01garbage without end of line' + b'$' + bytes([9]) + b'\x00\x02xx')
            send(frame())
            sent += 1
        time.sleep(0.01)


threading.Thread(target=media, daemon=True).start()
held = []
buffer = b''
while not stop.is_set():
    try:
        chunk = conn.recv(65536)
    except OSError:
        break
    if not chunk:
        break
    buffer += chunk
    while True:
        # The client's own interleaved frames (receiver reports) are passed over.
        if buffer[:1] == b'$':
            if len(buffer) < 4:
                break
            length = struct.unpack('!H', buffer[2:4])[0]
            if len(buffer) < 4 + length:
                break
            buffer = buffer[4 + length:]
            continue
        end = buffer.find(b'\r\n\r\n')
        if end < 0:
            break
        head, buffer = buffer[:end].decode('latin-1'), buffer[end + 4:]
        lines = head.split('\r\n')
        method = lines[0].split(' ')[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(':')
            headers[name.strip().lower()] = value.strip()
        cseq = headers.get('cseq', '0')
        print('REQUEST', method, cseq, flush=True)
        if scenario == 'silence':
            continue
        if method == 'OPTIONS':
            reply = answer(cseq, headers='Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n')
        elif method == 'DESCRIBE':
            reply = answer(cseq, headers='Content-Type: application/sdp\r\n', body=SDP)
        elif method == 'SETUP':
            transport = headers.get('transport', '')
            if 'interleaved' not in transport and scenario != 'switch-to-tcp':
                transport += ';server_port=9-10'
            else:
                transport = 'RTP/AVP/TCP;unicast;interleaved=0-1'
            reply = answer(cseq, headers='Session: scripted01;timeout=60\r\nTransport: %s\r\n' % transport)
        elif method == 'PLAY':
            reply = answer(cseq, headers='Session: scripted01\r\nRange: npt=now-\r\n')
            send(reply)
            playing.set()
            continue
        elif method == 'GET_PARAMETER' and scenario == 'out-of-order':
            held.append(cseq)
            if len(held) == 2:
                send(answer(held[1], headers='X-Order: second\r\n') + answer(held[0], headers='X-Order: first\r\n'))
                held = []
            continue
        elif method == 'TEARDOWN':
            send(answer(cseq))
            stop.set()
            break
        else:
            reply = answer(cseq)
        if scenario == 'mixed' and playing.is_set():
            with lock:
                conn.sendall(frame() + reply + frame())
        else:
            send(reply)
stop.set()
time.sleep(0.1)
conn.close()
