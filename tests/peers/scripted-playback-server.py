#!/usr/bin/python3
# A scripted RTSP server of recordings, for what real servers do not do on demand. It serves one
# connection after another (a player opens a new session after a seek or a restore), and after
# PLAY sends the H.264 stream given by --media
# (a NAME.rtp file of tests/peers/make-h26x-rtp.sh) with its RTP times moved to start just
# before the 32-bit wrap, as fast as the connection takes it. Scenarios:
#   plain           the stream, then nothing (the connection stays open)
#   bye             the stream, then an RTCP BYE: the end of a recorded fragment
#   close-mid-play  half the stream, then the connection is closed
#   play-error      PLAY is answered with 500
#   broken-range    PLAY answers carry a Range that is no range and no RTP-Info
#   pause-error     PAUSE is answered with 500
#   slow-teardown   TEARDOWN is answered after a second
#   slow-describe   DESCRIBE is answered after a second
#   paced           the stream in real time (25 pictures a second), again and again, its RTP times
#                   running on
#   restart-on-play every PLAY sends the stream again from its first packet and RTP time, as a
#                   device does that starts its RTP times afresh at the position PLAY asks for
#   recorder        a recording whose first picture lies at --recording MS (milliseconds since
#                   1970), the stream --loops N times in a row (once unless given), its times
#                   running on: the description gives its range in clock form, ending --range-end
#                   MS after the last picture (20 unless given); a PLAY from a time starts at the
#                   key picture at or before it, answers with that picture's time in its Range, and
#                   the stream ends with an RTCP BYE. A PLAY from past the last picture gets the
#                   last key-picture interval again (--past-end replay, the default) or
#                   457 Invalid Range (--past-end refuse). Its RTP times are the position in the
#                   recording (from --base on), so they start afresh at every PLAY from a time.
#                   PAUSE stops the stream, a PLAY without a Range goes on with it. Also over UDP
#                   (a SETUP with client_port). Options of the recorder:
#       --pace N              N pictures a second at speed 1 (as fast as the connection takes them
#                             unless given), times the Speed (or Scale) of the PLAY
#       --rtp-info FORM       the answer to a PLAY from a time has RTP-Info with the first packet's
#                             sequence number and RTP time: full, no-seq, no-rtptime (none unless
#                             given); its url is the track's control as the description has it
#                             (--rtp-info-url relative, the default), the absolute URL of the track
#                             (absolute) or that URL on another host (other-host)
#       --early N             N pictures of a PLAY from a time go out before its answer (over UDP
#                             50 ms before)
#       --answer-delay MS     the answer to a PLAY from a time goes out MS after its stream starts
#       --whole-range         every PLAY from a time is answered with the whole recording's range
#       --replay-extension    every RTP packet carries the ONVIF replay header extension (profile
#                             0xABAC): the NTP time of its picture in the recording and the low byte
#                             of the CSeq of the PLAY that sent it
#   scripted-playback-server.py SCENARIO --media DIR/NAME [--port N] [--base RTPTIME]
#       [--recording MS] [--range-end MS] [--past-end replay|refuse] [--refuse METHOD=STATUS]
#       [recorder options]
# --refuse answers every request of that method with that RTSP status and its reason phrase.
# The other scenarios take SETUP over TCP-interleaved channels only, and their PLAY answers (but
# broken-range's) carry RTP-Info with the sequence number and RTP time of the next packet (paced:
# of the packet going out, whose time the Range asks for as the stream goes on).
# Prints "READY <port>" once listening on 127.0.0.1; logs "CONNECTION <n>" per connection,
# "REQUEST <METHOD>" per request, "RANGE <value>" and "SPEED <value>" for the headers of every
# PLAY (a header that is absent logs "-"), "SCALE <value>" when PLAY has a Scale header,
# "STARTS <clock time>" when the recorder starts a stream at a key picture, and "SENT <packets>"
# when a stream has been sent. Exits on SIGTERM.
import calendar, datetime, re, socket, struct, sys, threading, time

from peerlog import log

scenario = sys.argv[1]


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


port = int(option('--port', 0))
media_path = option('--media', None)
base = int(option('--base', str(0xffffffff - 3600 * 5)))
recording = int(option('--recording', '0'))
range_end = int(option('--range-end', '20'))
past_end = option('--past-end', 'replay')
loops = int(option('--loops', '1'))
pace = float(option('--pace', '0'))
rtp_info = option('--rtp-info', 'none')
rtp_info_url = option('--rtp-info-url', 'relative')
early = int(option('--early', '0'))
answer_delay = int(option('--answer-delay', '0'))
whole_range = '--whole-range' in sys.argv
replay_extension = '--replay-extension' in sys.argv
refused = dict([option('--refuse', '=').split('=', 1)]) if '--refuse' in sys.argv else {}
SSRC = 0x5eed1234
REASONS = {'451': 'Parameter Not Understood', '455': 'Method Not Valid in This State', '457': 'Invalid Range',
           '461': 'Unsupported transport', '500': 'Internal Server Error', '551': 'Option not supported'}


def read_rtp(path):
    data = open(path, 'rb').read()
    packets, at = [], 0
    while at + 2 <= len(data):
        n = struct.unpack('!H', data[at:at + 2])[0]
        packets.append(bytearray(data[at + 2:at + 2 + n]))
        at += 2 + n
    return packets


PACKETS = read_rtp(media_path + '.rtp')
FIRST = struct.unpack('!I', PACKETS[0][4:8])[0]


def ticks(packet):
    return (struct.unpack('!I', packet[4:8])[0] - FIRST) & 0xffffffff


def nal_type(packet):
    kind = packet[12] & 0x1f
    if kind == 28 and len(packet) > 13:  # FU-A: the type of the unit it cuts
        return packet[13] & 0x1f
    if kind == 24 and len(packet) > 15:  # STAP-A: the type of its first unit
        return packet[15] & 0x1f
    return kind


# The recording's pictures: the index of each one's first packet, and which ones are key pictures
# (an IDR slice or a sequence parameter set in one of their packets); the stream --loops times over.
STREAM_STARTS, STREAM_KEYS = [], []
for index, packet in enumerate(PACKETS):
    if not STREAM_STARTS or ticks(packet) != ticks(PACKETS[STREAM_STARTS[-1]]):
        STREAM_STARTS.append(index)
        STREAM_KEYS.append(False)
    STREAM_KEYS[-1] = STREAM_KEYS[-1] or nal_type(packet) in (5, 7)
SPAN = ticks(PACKETS[-1]) + 3600  # one loop of the stream, in ticks
TOTAL = len(PACKETS) * loops
PICTURE_STARTS = [loop * len(PACKETS) + start for loop in range(loops) for start in STREAM_STARTS]
KEYS = STREAM_KEYS * loops


def packet_ticks(i):
    return (i // len(PACKETS)) * SPAN + ticks(PACKETS[i % len(PACKETS)])


def picture_time(n):
    return recording + packet_ticks(PICTURE_STARTS[n]) // 90


def clock_text(ms):
    text = datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc).strftime('%Y%m%dT%H%M%S')
    return text + ('.%03d' % (ms % 1000) if ms % 1000 else '') + 'Z'


def clock_start(value):
    found = re.match(r'\s*clock=(\d{8}T\d{6})(?:\.(\d{1,3})\d*)?Z', value)
    if not found:
        return None
    seconds = calendar.timegm(time.strptime(found.group(1), '%Y%m%dT%H%M%S'))
    return seconds * 1000 + int((found.group(2) or '0').ljust(3, '0'))


if scenario == 'recorder':
    RANGE = 'a=range:clock=%s-%s\r\n' % (clock_text(recording), clock_text(picture_time(-1) + range_end))
else:
    RANGE = 'a=range:npt=0-10\r\n'
SDP = ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=recording\r\nt=0 0\r\n' + RANGE +
       'm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n'
       'a=control:trackID=1\r\n'
       'm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=2\r\n')


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.lock = threading.Lock()
        self.channel = 0
        self.playing = threading.Event()
        self.closed = threading.Event()
        self.sent = 0
        self.restart = None  # the packet the stream starts again from at the next PLAY
        self.seq = 100  # of the next packet
        self.next_rtp = base  # RTP time of the next packet
        # The recorder: its position (the next packet), speed and the CSeq of the PLAY sending.
        self.state = threading.Condition()
        self.at = 0
        self.speed = 1.0
        self.play_cseq = 0
        self.ended = False
        # UDP: the client's RTP and RTCP ports, and the server's sockets.
        self.udp = None
        self.client_ports = None

    def send_media(self, packet, rtcp=False):
        if self.udp:
            try:
                self.udp[1 if rtcp else 0].sendto(packet, ('127.0.0.1', self.client_ports[1 if rtcp else 0]))
            except OSError:
                pass
        else:
            self.send(b'$' + bytes([self.channel + (1 if rtcp else 0)]) + struct.pack('!H', len(packet)) + packet)

    def recorder_packet(self, i):
        p = bytearray(PACKETS[i % len(PACKETS)])
        p[2:4] = struct.pack('!H', self.seq & 0xffff)
        p[4:8] = struct.pack('!I', (base + packet_ticks(i)) & 0xffffffff)
        p[8:12] = struct.pack('!I', SSRC)
        if replay_extension:
            ms = recording + packet_ticks(i) // 90
            ntp = struct.pack('!II', ms // 1000 + 2208988800, (ms % 1000) * (1 << 32) // 1000)
            extension = struct.pack('!HH', 0xABAC, 3) + ntp + bytes([0, self.play_cseq & 0xff, 0, 0])
            p[0] |= 0x10
            p = p[:12] + extension + p[12:]
        self.seq += 1
        return bytes(p)

    # Sends the next packet of the recorder's stream (state held); False at the end of the stream.
    def recorder_send_next(self):
        if self.at >= TOTAL:
            return False
        self.send_media(self.recorder_packet(self.at))
        self.at += 1
        self.sent += 1
        return True

    def recorder_stream(self):
        while not self.closed.is_set():
            if not self.playing.wait(0.1):
                continue
            with self.state:
                if not self.playing.is_set():
                    continue
                picture_ends = self.at + 1 >= TOTAL or packet_ticks(self.at + 1) != packet_ticks(self.at)
                if not self.recorder_send_next():
                    self.playing.clear()
                    if not self.ended:
                        self.ended = True
                        log('SENT', self.sent)
                        self.send_media(struct.pack('!BBHI', 0x81, 203, 1, SSRC), rtcp=True)
                    continue
                speed = self.speed
            if pace > 0 and picture_ends:
                time.sleep(1.0 / (pace * speed))

    # The answer to a recorder's PLAY (state held): from a time, its stream starts afresh at the
    # key picture at or before it, the first pictures perhaps going out before the answer.
    def recorder_play(self, cseq, headers, url, session):
        self.play_cseq = int(cseq) if cseq.isdigit() else 0
        speed = headers.get('speed') or headers.get('scale')
        try:
            self.speed = max(float(speed), 0.01) if speed else 1.0
        except ValueError:
            self.speed = 1.0
        asked = clock_start(headers.get('range', ''))
        if asked is None:
            self.answer(cseq, headers=session)
            self.playing.set()
            return
        if asked > picture_time(-1) and past_end == 'refuse':
            self.answer(cseq, '457 Invalid Range', session)
            return
        # Recorders start at the key picture at or before the time asked for.
        start = max([n for n in range(len(KEYS)) if KEYS[n] and picture_time(n) <= asked] or [0])
        self.at = PICTURE_STARTS[start]
        self.ended = False
        log('STARTS', clock_text(picture_time(start)))
        if whole_range:
            extra = 'Range: clock=%s-%s\r\n' % (clock_text(recording), clock_text(picture_time(-1) + range_end))
        else:
            extra = 'Range: clock=%s-\r\n' % clock_text(picture_time(start))
        if rtp_info != 'none':
            control = {'relative': 'trackID=1', 'absolute': url.rstrip('/') + '/trackID=1',
                       'other-host': 'rtsp://192.0.2.7:554/rec/trackID=1'}[rtp_info_url]
            parts = ['url=' + control]
            if rtp_info != 'no-seq':
                parts.append('seq=%d' % (self.seq & 0xffff))
            if rtp_info != 'no-rtptime':
                parts.append('rtptime=%d' % ((base + packet_ticks(self.at)) & 0xffffffff))
            extra += 'RTP-Info: ' + ';'.join(parts) + '\r\n'
        if early:
            end = PICTURE_STARTS[start + early] if start + early < len(PICTURE_STARTS) else TOTAL
            while self.at < end:
                self.recorder_send_next()
            if self.udp:
                time.sleep(0.05)
        if answer_delay:
            self.playing.set()
            self.state.wait(answer_delay / 1000.0)  # the stream goes on meanwhile
        self.answer(cseq, headers=session + extra)
        self.playing.set()

    def send(self, data):
        with self.lock:
            try:
                self.conn.sendall(data)
            except OSError:
                self.closed.set()

    def answer(self, cseq, status='200 OK', headers='', body=''):
        text = 'RTSP/1.0 ' + status + '\r\nCSeq: ' + cseq + '\r\n' + headers
        if body:
            text += 'Content-Type: application/sdp\r\nContent-Length: %d\r\n' % len(body)
        self.send((text + '\r\n' + body).encode())

    def paced(self):
        self.playing.wait()
        span = (struct.unpack('!I', PACKETS[-1][4:8])[0] - FIRST + 3600) & 0xffffffff
        started = time.time()
        seq = 100
        loop = 0
        while not self.closed.is_set():
            for packet in PACKETS:
                if self.closed.is_set():
                    return
                self.playing.wait()
                offset = loop * span + ((struct.unpack('!I', packet[4:8])[0] - FIRST) & 0xffffffff)
                delay = started + offset / 90000.0 - time.time()
                if delay > 0:
                    time.sleep(delay)
                p = bytearray(packet)
                p[2:4] = struct.pack('!H', seq & 0xffff)
                p[4:8] = struct.pack('!I', (base + offset) & 0xffffffff)
                p[8:12] = struct.pack('!I', SSRC)
                with self.state:
                    # What a PLAY answer names: the packet going out, whose time the player
                    # last had (the stream goes on where it is whatever the Range).
                    self.seq, self.next_rtp = seq, (base + offset) & 0xffffffff
                seq += 1
                self.send(b'$' + bytes([self.channel]) + struct.pack('!H', len(p)) + bytes(p))
            loop += 1

    def stream(self):
        if scenario == 'paced':
            return self.paced()
        if scenario == 'recorder':
            return self.recorder_stream()
        self.playing.wait()
        count = len(PACKETS) // 2 if scenario == 'close-mid-play' else len(PACKETS)
        at = 0
        while at < count:
            if self.closed.is_set():
                return
            self.playing.wait()
            with self.state:
                if self.restart is not None:
                    at, self.restart = self.restart, None
                p = bytearray(PACKETS[at])
                at += 1
                ts = (base + struct.unpack('!I', p[4:8])[0] - FIRST) & 0xffffffff
                p[2:4] = struct.pack('!H', self.seq & 0xffff)
                p[4:8] = struct.pack('!I', ts)
                p[8:12] = struct.pack('!I', SSRC)
                self.seq += 1
                if at < len(PACKETS):
                    self.next_rtp = (base + ticks(PACKETS[at])) & 0xffffffff
            self.send(b'$' + bytes([self.channel]) + struct.pack('!H', len(p)) + bytes(p))
            self.sent += 1
            if at == count and scenario == 'restart-on-play':
                self.playing.clear()  # waits for the next PLAY
                log('SENT', self.sent)
                while not self.playing.wait(0.1):
                    if self.closed.is_set():
                        return
                at = 0 if self.restart is not None else at
                self.restart = None
        log('SENT', self.sent)
        if scenario == 'close-mid-play':
            self.closed.set()
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif scenario in ('bye', 'recorder'):
            bye = struct.pack('!BBHI', 0x81, 203, 1, SSRC)
            self.send(b'$' + bytes([self.channel + 1]) + struct.pack('!H', len(bye)) + bye)

    def serve(self):
        threading.Thread(target=self.stream, daemon=True).start()
        buf = b''
        while not self.closed.is_set():
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            while True:
                if buf[:1] == b'$':
                    if len(buf) < 4:
                        break
                    n = struct.unpack('!H', buf[2:4])[0]
                    if len(buf) < 4 + n:
                        break
                    buf = buf[4 + n:]
                    continue
                end = buf.find(b'\r\n\r\n')
                if end < 0:
                    break
                head, buf = buf[:end].decode(errors='replace'), buf[end + 4:]
                self.request(head)
        self.closed.set()
        self.playing.set()
        self.conn.close()

    def request(self, head):
        lines = head.split('\r\n')
        method = lines[0].split(' ')[0]
        headers = {}
        for line in lines[1:]:
            if ':' in line:
                k, v = line.split(':', 1)
                headers[k.strip().lower()] = v.strip()
        cseq = headers.get('cseq', '0')
        log('REQUEST', method)
        session = 'Session: 12345678\r\n'
        if method in refused:
            if method == 'PLAY':
                log('RANGE', headers.get('range', '-'))
            status = refused[method]
            self.answer(cseq, status + ' ' + REASONS.get(status, 'Refused'), session)
            return
        if method == 'OPTIONS':
            self.answer(cseq, headers='Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n')
        elif method == 'DESCRIBE':
            if scenario == 'slow-describe':
                time.sleep(1)
            self.answer(cseq, body=SDP)
        elif method == 'SETUP':
            transport = headers.get('transport', '')
            channel = 0
            if 'interleaved=' in transport:
                channel = int(transport.split('interleaved=')[1].split('-')[0].split(';')[0])
            ports = re.search(r'client_port=(\d+)-(\d+)', transport)
            if scenario == 'recorder' and ports and 'interleaved=' not in transport:
                if 'trackID=1' in lines[0]:  # the video goes to the video track's ports
                    self.client_ports = (int(ports.group(1)), int(ports.group(2)))
                    self.udp = []
                    for _ in range(2):
                        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        u.bind(('127.0.0.1', 0))
                        self.udp.append(u)
                    server = '%d-%d' % (self.udp[0].getsockname()[1], self.udp[1].getsockname()[1])
                else:
                    server = '%d-%d' % (int(ports.group(1)) + 1000, int(ports.group(2)) + 1000)
                self.answer(cseq, headers=session + 'Transport: RTP/AVP;unicast;client_port=%s-%s;server_port=%s\r\n'
                            % (ports.group(1), ports.group(2), server))
                return
            if 'trackID=1' in lines[0]:
                self.channel = channel  # the video goes on the video track's channel
            self.answer(cseq, headers=session + 'Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\n'
                        % (channel, channel + 1))
        elif method == 'PLAY':
            log('RANGE', headers.get('range', '-'))
            log('SPEED', headers.get('speed', '-'))
            if 'scale' in headers:
                log('SCALE', headers['scale'])
            if scenario == 'play-error':
                self.answer(cseq, '500 Internal Server Error', session)
                return
            if scenario == 'recorder':
                with self.state:
                    self.recorder_play(cseq, headers, lines[0].split(' ')[1] if ' ' in lines[0] else '', session)
                return
            if scenario == 'broken-range':
                extra = 'Range: clock=yesterday-ish\r\n'
            else:
                with self.state:
                    if scenario == 'restart-on-play':
                        self.restart = 0
                        self.next_rtp = base
                    extra = 'Range: %s\r\nRTP-Info: url=trackID=1;seq=%d;rtptime=%d\r\n' % (
                        headers.get('range', 'npt=0-'), self.seq & 0xffff, self.next_rtp)
            self.answer(cseq, headers=session + extra)
            self.playing.set()
        elif method == 'PAUSE':
            if scenario == 'pause-error':
                self.answer(cseq, '500 Internal Server Error', session)
                return
            self.playing.clear()
            self.answer(cseq, headers=session)
        elif method == 'TEARDOWN':
            if scenario == 'slow-teardown':
                time.sleep(1)
            self.answer(cseq, headers=session)
            self.closed.set()
        else:
            self.answer(cseq, headers=session)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen(4)
log('READY', listener.getsockname()[1])
number = 0
while True:
    conn, _ = listener.accept()
    number += 1
    log('CONNECTION', number)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=Connection(conn).serve, daemon=True).start()
