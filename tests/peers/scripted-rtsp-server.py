#!/usr/bin/python3
# A scripted RTSP server for what real servers do not do on demand: it answers the default steps
# (OPTIONS, DESCRIBE with one video track, SETUP, PLAY, TEARDOWN, keep-alives) of one client and,
# after PLAY, sends RTP bent by a scenario.
#
# Without --media it sends interleaved frames of synthetic payload (one H.264 track):
#   out-of-order   two GET_PARAMETER requests are answered in reverse order
#   no-cseq        no answer carries CSeq
#   mixed          answers travel in the same segments as '$' frames, before and after them
#   garbage        bytes that are neither answer nor frame appear in the middle of the frames
#   switch-to-tcp  a UDP SETUP is answered with interleaved channels (the server forces TCP)
#   silence        the connection is accepted and nothing is ever answered
#   plain          none of the above
#
# With --media DIR/NAME (a stream of tests/peers/make-h26x-rtp.sh: NAME.rtp) it plays that
# stream --loops times in real time, over the transport the SETUP asked for (UDP to the client's
# ports, or interleaved), with RTCP sender reports of its wall clock from the start on, and bends
# it as the cameras of the field do:
#   plain                      none of the below
#   sdp-bad-port               the media line's port is "-1353744643"
#   transport-no-unicast       the UDP SETUP answer leaves out "unicast"
#   transport-tcp-no-slash     the TCP SETUP answer says "RTP/AVP" without "/TCP"
#   transport-tcp-no-channels  the TCP SETUP answer has no "interleaved=" (but an ssrc)
#   fragments                  units that fit one packet go as one fragment with the start and the
#                              end bit; later fragments carry another unit type than their start
#   timestamp-outlier          one picture in 75 has an RTP time 3 hours off
#   sr-jump                    sender reports are 37 s ahead from 3 s to 5 s after the start
#   crlf                       a CR LF follows every interleaved frame
#   session-per-setup          every SETUP after the first is answered with a new session id, and
#                              from then on only the newest is valid (454 for an older one)
#   timestamp-step-back        every 50 pictures the RTP times step back by two picture intervals
#                              and go on from there (the sender reports follow the stepped clock)
#   blanks                     stray blanks and tabs around header values, fmtp values and the
#                              numbers and tokens of the SDP
#
# --audio adds a second track (trackID=2), sent in real time beside the video from PLAY on:
#   pcmu                       PCMU at 8000 Hz, 20 ms a packet, until the session ends
#   aac-adts:FILE              mpeg4-generic AAC-hbr from the ADTS FILE, one frame a packet, each
#                              access unit keeping its 7-byte ADTS header (counted in its size);
#                              logs "AUDIO DONE <frames>" when the file has been sent
#   backchannel                a send-only PCMU track (an ONVIF back channel, audio towards the
#                              camera): the server sends nothing on it
#
#   scripted-rtsp-server.py SCENARIO [--port N] [--media DIR/NAME --codec h264|h265|mp2p] [--loops N]
#                           [--audio pcmu|aac-adts:FILE|backchannel]
# (mp2p: an MPEG program stream over RTP, NAME.rtp of tests/peers/make-ps-media.sh)
# Prints "READY <port>" once listening on 127.0.0.1; logs "REQUEST <METHOD> <CSeq>" per request
# and "MEDIA DONE <pictures>" when the stream has been played; serves one client, then exits.
import socket, struct, sys, threading, time

from peerlog import log

scenario = sys.argv[1]


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


port = int(option('--port', 0))
media_path = option('--media', None)
codec = option('--codec', 'h264')
loops = int(option('--loops', 1))
audio = option('--audio', None)
SSRC = 0x1234abcd
AUDIO_SSRC = 0x5678ef01


def read_adts(path):
    """The frames of an ADTS file, headers included, and the AudioSpecificConfig of the first."""
    data = open(path, 'rb').read()
    frames, at = [], 0
    while at + 7 <= len(data) and data[at] == 0xff and data[at + 1] & 0xf0 == 0xf0:
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        frames.append(data[at:at + length])
        at += length
    h = frames[0]
    profile, index, channels = (h[2] >> 6) + 1, (h[2] >> 2) & 15, ((h[2] & 1) << 2) | (h[3] >> 6)
    config = (profile << 11) | (index << 7) | (channels << 3)
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
    return frames, '%04x' % config, rates[index], channels


adts = read_adts(audio.split(':', 1)[1]) if audio and audio.startswith('aac-adts:') else None
# Where a camera's stray blank goes: around a value, before a line end.
b = ' \t' if scenario == 'blanks' else ''

port_field = '-1353744643' if scenario == 'sdp-bad-port' else '0'
SDP = ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n'
       'm=video ' + port_field + ' RTP/AVP 96' + b + '\r\na=rtpmap:96 '
       + {'h265': 'H265', 'mp2p': 'MP2P'}.get(codec, 'H264')
       + '/90000' + b + '\r\n'
       + ('a=fmtp:96' + b + ' packetization-mode=1' + b + '\r\n' if media_path and codec == 'h264' else '')
       + 'a=control:trackID=1' + b + '\r\n')
if audio == 'pcmu':
    SDP += 'm=audio 0 RTP/AVP 0' + b + '\r\na=rtpmap:0 PCMU/8000' + b + '\r\na=control:trackID=2' + b + '\r\n'
elif audio == 'backchannel':
    SDP += 'm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\na=control:trackID=2\r\n'
elif adts:
    SDP += ('m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/%d/%d' % (adts[2], adts[3]) + b + '\r\n'
            'a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=' + b + '13' + b
            + '; indexlength=3; indexdeltalength=3; config=' + b + adts[1] + b + '\r\n'
            'a=control:trackID=2' + b + '\r\n')

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen(1)
log('READY', listener.getsockname()[1])
conn, _ = listener.accept()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
lock = threading.Lock()
playing = threading.Event()
stop = threading.Event()
# Where each track's media goes: an interleaved channel, or the client's UDP port from the server's
# sockets of that track.
routes = {}


def udp_pair():
    """RTP and RTCP sockets on a port and the next one, as clients send RTCP to the next port."""
    while True:
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(('127.0.0.1', 0))
        rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            rtcp.bind(('127.0.0.1', rtp.getsockname()[1] + 1))
            return rtp, rtcp
        except OSError:
            rtp.close()
            rtcp.close()


for track in (1, 2):
    routes[track] = {'channel': None, 'client': None, 'sockets': udp_pair()}
# The session ids handed out; only the newest is valid in the session-per-setup scenario.
sessions = []


def send(data):
    with lock:
        try:
            conn.sendall(data)
        except OSError:
            stop.set()


def answer(cseq, status='200 OK', headers='', body=''):
    text = 'RTSP/1.0 ' + status + '\r\n'
    if scenario != 'no-cseq':
        text += 'CSeq:%s%s%s\r\n' % (b, cseq, b)
    text += headers
    if body:
        text += 'Content-Length:%s%d%s\r\n' % (b, len(body), b)
    return (text + '\r\n' + body).encode()


sequence = [1000]


def frame(marker=True):
    seq = sequence[0] & 0xffff
    sequence[0] += 1
    rtp = struct.pack('!BBHII', 0x80, (0x80 if marker else 0) | 96, seq, seq * 3600, SSRC) + b'F%05d' % seq
    return b'$' + bytes([0]) + struct.pack('!H', len(rtp)) + rtp


def synthetic():
    sent = 0
    while not stop.is_set():
        if playing.is_set():
            if scenario == 'garbage' and sent == 20:
                send(b'\x00\x01garbage without end of line' + b'$' + bytes([9]) + b'\x00\x02xx')
            send(frame())
            sent += 1
        time.sleep(0.01)


# ------------------------------------------------------------------------------------------ media

def read_rtp(path):
    data = open(path, 'rb').read()
    packets, at = [], 0
    while at + 2 <= len(data):
        n = struct.unpack('!H', data[at:at + 2])[0]
        packets.append(bytearray(data[at + 2:at + 2 + n]))
        at += 2 + n
    return packets


def camera_fragments(packet):
    """A unit that fits one packet as one fragment with both bits; later fragments mistyped."""
    if codec == 'h264':
        nal = packet[12]
        kind = nal & 0x1f
        if 1 <= kind <= 23:
            return packet[:12] + bytes([(nal & 0xe0) | 28, 0xc0 | kind]) + packet[13:]
        if kind == 28 and not packet[13] & 0x80:
            packet[13] = (packet[13] & 0xe0) | (5 if packet[13] & 0x1f == 1 else 1)
        return packet
    kind = (packet[12] >> 1) & 0x3f
    if kind < 48:
        return packet[:12] + bytes([(packet[12] & 0x81) | (49 << 1), packet[13], 0xc0 | kind]) + packet[14:]
    if kind == 49 and not packet[14] & 0x80:
        packet[14] = (packet[14] & 0xc0) | (19 if packet[14] & 0x3f == 1 else 1)
    return packet


def send_media(packet, rtcp=False, track=1):
    route = routes[track]
    if route['channel'] is not None:
        data = b'$' + bytes([route['channel'] + (1 if rtcp else 0)]) + struct.pack('!H', len(packet)) + packet
        send(data + (b'\r\n' if scenario == 'crlf' and not rtcp else b''))
    elif route['client'] is not None:
        host, rtp_port = route['client']
        try:
            route['sockets'][1 if rtcp else 0].sendto(bytes(packet), (host, rtp_port + (1 if rtcp else 0)))
        except OSError:
            pass


def sender_report(now, started, base, ssrc=SSRC, rate=90000, back=0):
    ntp = now + 2208988800 + (37 if scenario == 'sr-jump' and 3.0 <= now - started < 5.0 else 0)
    rtp = (base + int((now - started) * rate) - back) & 0xffffffff
    seconds = int(ntp)
    fraction = int((ntp - seconds) * 4294967296) & 0xffffffff
    return struct.pack('!BBHIIIIII', 0x80, 200, 6, ssrc, seconds & 0xffffffff, fraction, rtp, 0, 0)


def play_audio():
    """The audio track in real time from PLAY on, with sender reports of its own."""
    playing.wait()
    started = time.time()
    base = 0x20000000
    rate, samples = (8000, 160) if audio == 'pcmu' else (adts[2], 1024)
    frames = adts[0] if adts else None
    sent, next_report = 0, started
    while not stop.is_set() and (frames is None or sent < len(frames)):
        now = time.time()
        if now >= next_report:
            send_media(sender_report(now, started, base, AUDIO_SSRC, rate), rtcp=True, track=2)
            next_report += 0.5
        due = started + sent * samples / rate
        if now < due:
            time.sleep(min(due, next_report) - now)
            continue
        stamp = (base + sent * samples) & 0xffffffff
        header = struct.pack('!BBHII', 0x80, 0x80 | (0 if audio == 'pcmu' else 97), sent & 0xffff, stamp, AUDIO_SSRC)
        if frames is None:
            # A slow ramp of u-law codes: any byte is a sample.
            payload = bytes((sent + i) & 0x7f for i in range(samples))
        else:
            unit = frames[sent]
            payload = struct.pack('!HH', 16, (len(unit) << 3) & 0xffff) + unit
        send_media(header + payload, track=2)
        sent += 1
    if frames is not None:
        log('AUDIO DONE', sent)


def play_media():
    packets = read_rtp(media_path + '.rtp')
    first = struct.unpack('!I', packets[0][4:8])[0]
    times = [(struct.unpack('!I', p[4:8])[0] - first) & 0xffffffff for p in packets]
    span = times[-1] + 3600
    base = 0x40000000
    playing.wait()
    started = time.time()
    send_media(sender_report(started, started, base), rtcp=True)
    next_report = started + 0.5
    seq = 2000
    pictures = 0
    last_time = None
    back = 0  # how far the RTP clock has stepped back
    for loop in range(loops):
        for packet, offset in zip(packets, times):
            if stop.is_set():
                return
            media = loop * span + offset
            due = started + media / 90000.0
            while True:
                now = time.time()
                if now >= next_report:
                    send_media(sender_report(now, started, base, back=back), rtcp=True)
                    next_report += 0.5
                if now >= due:
                    break
                time.sleep(min(due, next_report) - now)
            if media != last_time:
                pictures += 1
                last_time = media
                if scenario == 'timestamp-step-back' and pictures % 50 == 0:
                    back += 2 * 3600
            out = bytearray(packet)
            stamp = base + media - back
            if scenario == 'timestamp-outlier' and pictures % 75 == 40:
                stamp += 3 * 3600 * 90000
            struct.pack_into('!HII', out, 2, seq & 0xffff, stamp & 0xffffffff, SSRC)
            seq += 1
            if scenario == 'fragments':
                out = camera_fragments(out)
            send_media(out)
    log('MEDIA DONE', pictures)
    # Sender reports go on while the session lasts, as a camera's do.
    while not stop.is_set():
        send_media(sender_report(time.time(), started, base, back=back), rtcp=True)
        time.sleep(0.5)


def setup_transport(asked, track):
    """The Transport of the SETUP answer for the request's Transport, bent by the scenario."""
    route = routes[track]
    parameters = dict((p.split('=', 1) + [''])[:2] for p in asked.split(';'))
    if 'interleaved' in parameters:
        channel = int(parameters['interleaved'].split('-')[0])
        route['channel'] = channel
        if scenario == 'transport-tcp-no-slash':
            return 'RTP/AVP;unicast;interleaved=%d-%d' % (channel, channel + 1)
        if scenario == 'transport-tcp-no-channels':
            return 'RTP/AVP/TCP;unicast;ssrc=%08X' % SSRC
        return asked
    client = int(parameters['client_port'].split('-')[0])
    route['client'] = ('127.0.0.1', client)
    ports = ';server_port=%d-%d' % (route['sockets'][0].getsockname()[1], route['sockets'][1].getsockname()[1])
    if scenario == 'transport-no-unicast':
        return asked.replace(';unicast', '') + ports
    return asked + ports


if media_path:
    threading.Thread(target=play_media, daemon=True).start()
else:
    threading.Thread(target=synthetic, daemon=True).start()
if audio and audio != 'backchannel':
    threading.Thread(target=play_audio, daemon=True).start()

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
        log('REQUEST', method, cseq)
        if scenario == 'silence':
            continue
        session = headers.get('session', '').split(';')[0].strip()
        if (scenario == 'session-per-setup' and session and session != sessions[-1]
                and method not in ('OPTIONS', 'DESCRIBE')):
            log('STALE SESSION', method, session)
            send(answer(cseq, '454 Session Not Found'))
            continue
        if method == 'OPTIONS':
            reply = answer(cseq, headers='Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n')
        elif method == 'DESCRIBE':
            reply = answer(cseq, headers='Content-Type: application/sdp\r\n', body=SDP)
        elif method == 'SETUP':
            transport = headers.get('transport', '')
            track = 2 if lines[0].split(' ')[1].rstrip('/').endswith('trackID=2') else 1
            if media_path:
                transport = setup_transport(transport, track)
            elif 'interleaved' not in transport and scenario != 'switch-to-tcp':
                transport += ';server_port=9-10'
            elif 'interleaved' not in transport:
                transport = 'RTP/AVP/TCP;unicast;interleaved=0-1'
            if not sessions or scenario == 'session-per-setup':
                sessions.append('scripted%02d' % (len(sessions) + 1))
            reply = answer(cseq, headers='Session:%s%s;%stimeout=%s60%s\r\nTransport:%s%s%s\r\n'
                           % (b, sessions[-1], b, b, b, b, transport.replace(';', b + ';' + b), b))
        elif method == 'PLAY':
            reply = answer(cseq, headers='Session:%s%s%s\r\nRange:%snpt=now-%s\r\n' % (b, sessions[-1], b, b, b))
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
