#!/usr/bin/python3
# Scripted devices for the discovery tests, run inside a network namespace the test made.
# Answers from every address given (each one a device), so one process stands for hundreds.
#
#   discovery-responder.py bcast --port P --addresses A,B,...   reply "DEVICE <addr>" to each probe
#   discovery-responder.py ssdp  --addresses A,B,... --http-port P --st TARGET
#                                [--scenario normal|edge|hang|slow|late|trickle|huge|flood] [--good-delay S]
#   discovery-responder.py sadp  --addresses A,B,... [--scenario normal|edge|addresses]
# ssdp slow: all but the last device answer at once and trickle their description for a minute;
# the last answers --good-delay seconds later (1 by default) with a good one. late: every device is
# silent for 5 s before it sends its good description. trickle: every device answers at once and
# trickles. huge: the first device's description is 2 MiB with a length, the second's 2 MiB
# without one, the rest are good. flood: each device answers with
# 6000 distinct locations (404s). sadp addresses: each device names addresses no device can have,
# another host's, and its own.
# Prints "READY" once listening, then one line per event ("PROBE ...", "GET <addr> <path>").
import argparse, http.server, random, time, socket, socketserver, struct, sys, threading

from peerlog import log as say

ap = argparse.ArgumentParser()
ap.add_argument('mode', choices=['bcast', 'ssdp', 'sadp'])
ap.add_argument('--port', type=int, default=0)
ap.add_argument('--addresses', required=True)
ap.add_argument('--http-port', type=int, default=0)
ap.add_argument('--st', default='')
ap.add_argument('--scenario', default='normal')
ap.add_argument('--iface-address', default='')
ap.add_argument('--good-delay', type=float, default=1.0)
a = ap.parse_args()
addresses = a.addresses.split(',')
def senders():
    out = []
    for addr in addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, 0))
        out.append((addr, s))
    return out


def listener(port, group=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(('0.0.0.0', port))
    if group:
        iface = a.iface_address or addresses[0]
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(iface))
    return s


def description(addr, path):
    if path == '/al.xml':
        # No modelNumber; a presentation port that is not a number.
        return ('<root><device><modelName>Cam X</modelName><manufacturer>Maker</manufacturer>'
                '<presentationURL>http://%s:80a/</presentationURL></device></root>' % addr)
    return ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            '<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><modelName>Cam %s</modelName>'
            '<modelNumber>M-%s</modelNumber><manufacturer>Maker</manufacturer>'
            '<manufacturerURL>http://maker.example/</manufacturerURL>'
            '<presentationURL>http://%s:8080/</presentationURL></device></root>' % (addr, addr, addr))


class Http(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        addr = self.connection.getsockname()[0]
        say('GET %s %s' % (addr, self.path))
        if self.path == '/hang.xml':
            time.sleep(60)  # a device that takes the connection and never answers
        if self.path == '/late.xml':
            time.sleep(5)  # a slow web server: silent for a while, then the whole description
        if self.path == '/trickle.xml':
            # Answers, then sends its description a byte every half second: never silent for long.
            self.send_response(200)
            self.send_header('Content-Length', '5000')
            self.end_headers()
            for _ in range(120):
                self.wfile.write(b' ')
                self.wfile.flush()
                time.sleep(0.5)
            return
        if self.path.startswith('/f'):
            self.send_error(404)
            return
        body = description(addr, self.path).encode()
        if self.path in ('/huge.xml', '/stream.xml'):
            body += b' ' * (2 * 1024 * 1024)
        if self.path == '/stream.xml':
            # No length: the body ends when the connection does.
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header('Content-Type', 'text/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


def ssdp_replies(addr):
    loc = 'http://%s:%d' % (addr, a.http_port)
    def reply(status, headers):
        return ('HTTP/1.1 %s\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n%sSERVER: test UPnP/1.0\r\n\r\n'
                % (status, ''.join('%s: %s\r\n' % h for h in headers))).encode()
    if a.scenario == 'edge':
        return [reply('404 Not Found', [('ST', a.st), ('LOCATION', loc + '/404.xml')]),
                reply('200 OK', [('ST', 'urn:other:device:1'), ('LOCATION', loc + '/wrong-st.xml')]),
                reply('200 OK', [('ST', a.st), ('LOCATION', 'http://10.213.0.99:%d/other-host.xml' % a.http_port)]),
                reply('200 OK', [('ST', a.st), ('LOCATION', 'http://device.invalid:%d/by-name.xml' % a.http_port)]),
                reply('302 Found', [('ST', a.st), ('AL', loc + '/al.xml')])]
    if a.scenario == 'hang':
        return [reply('200 OK', [('ST', a.st), ('LOCATION', loc + '/hang.xml')])]
    if a.scenario == 'slow':
        path = '/desc.xml' if addr == addresses[-1] else '/trickle.xml'
        return [reply('200 OK', [('ST', a.st), ('LOCATION', loc + path)])]
    if a.scenario in ('late', 'trickle'):
        return [reply('200 OK', [('ST', a.st), ('LOCATION', loc + '/%s.xml' % a.scenario)])]
    if a.scenario == 'huge':
        path = {addresses[0]: '/huge.xml', addresses[1]: '/stream.xml'}.get(addr, '/desc.xml')
        return [reply('200 OK', [('ST', a.st), ('LOCATION', loc + path)])]
    if a.scenario == 'flood':
        return [reply('200 OK', [('ST', a.st), ('LOCATION', loc + '/f%d.xml' % i)]) for i in range(6000)]
    # Devices repeat their answer: the second copy must not be fetched or reported again.
    one = reply('200 OK', [('ST', a.st), ('USN', 'uuid:%s::%s' % (addr, a.st)), ('LOCATION', loc + '/desc.xml')])
    return [one, one]


def sadp_replies(addr):
    def match(body):
        return ('<?xml version="1.0" encoding="UTF-8"?><ProbeMatch><Uuid>1</Uuid>%s</ProbeMatch>' % body).encode()
    good = match('<IPv4Address>%s</IPv4Address><DeviceDescription>Model %s</DeviceDescription><HttpPort>80</HttpPort>'
                 % (addr, addr))
    if a.scenario == 'addresses':
        named = ['0.0.0.0', '255.255.255.255', '127.0.0.1', '224.0.0.1', '10.213.0.99', addr]
        return [match('<IPv4Address>%s</IPv4Address><DeviceDescription>names %s</DeviceDescription>' % (n, n))
                for n in named]
    if a.scenario == 'edge':
        return [match('<DeviceDescription>no address</DeviceDescription>'),
                match('<IPv4Address>%s</IPv4Address><DeviceDescription>minus</DeviceDescription><HttpPort>-1</HttpPort>' % addr),
                match('<IPv4Address>%s</IPv4Address><DeviceDescription>big</DeviceDescription><HttpPort>81</HttpPort>' % addr)
                + b' ' * 2000,
                match('<IPv4Address>%s</IPv4Address><DeviceDescription>short</DeviceDescription><HttpPort>8000</HttpPort>' % addr)]
    return [good]


def send_paced(sock, replies, peer, passes=1):
    # A receiver starved of the processor (sanitizers, a loaded machine) still drops some: each
    # pass gives it the ones it missed again, and the repeats of those it took cost nothing.
    for _ in range(passes):
        for i, r in enumerate(replies):
            sock.sendto(r, peer)
            if i % 10 == 9:
                time.sleep(0.005)


def serve_udp(sock, replies_for, label):
    out = senders()
    while True:
        data, peer = sock.recvfrom(65535)
        text = data.decode('latin-1')
        if label == 'ssdp':
            if not text.startswith('M-SEARCH'):
                continue
            st = ''
            for line in text.split('\r\n'):
                if line.lower().startswith('st:'):
                    st = line[3:].strip()
            say('PROBE %s %s' % (peer[0], st))
            if st != a.st and st != 'ssdp:all':
                continue
        else:
            say('PROBE %s %d' % (peer[0], len(data)))
        if label == 'ssdp':
            # As UPnP devices do: each answers after a random delay within MX seconds, so that a
            # site's answers do not all arrive at once.
            mx = 1
            for line in text.split('\r\n'):
                if line.lower().startswith('mx:'):
                    try:
                        mx = max(0, min(int(line[3:].strip()), 5))
                    except ValueError:
                        pass
            for addr, s in out:
                replies = replies_for(addr)
                if a.scenario == 'flood':
                    # Paced, so that the searcher's receive buffer does not drop most of them.
                    threading.Thread(target=send_paced, args=(s, replies, peer, 3), daemon=True).start()
                    continue
                for r in replies:
                    if a.scenario == 'slow':
                        # The slow devices answer first, the good one after them.
                        delay = a.good_delay if addr == addresses[-1] else 0
                    elif a.scenario == 'trickle':
                        delay = 0  # at once, so that each round's answer comes in its own round
                    else:
                        delay = random.uniform(0, mx)
                    threading.Timer(delay, s.sendto, (r, peer)).start()
            continue
        for addr, s in out:
            for r in replies_for(addr):
                s.sendto(r, peer)


if a.mode == 'bcast':
    sock = listener(a.port)
    ready = 'READY'
    target = (sock, lambda addr: [('DEVICE %s' % addr).encode()], 'bcast')
elif a.mode == 'ssdp':
    server = Server(('0.0.0.0', a.http_port), Http)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sock = listener(1900, '239.255.255.250')
    target = (sock, ssdp_replies, 'ssdp')
else:
    sock = listener(37020, '239.255.255.250')
    target = (sock, sadp_replies, 'sadp')
say('READY')
serve_udp(*target)
