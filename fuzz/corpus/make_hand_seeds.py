#!/usr/bin/env python3
"""Writes the hand-made seeds that lead the fuzz targets into their less travelled paths: multipart
streams that open with a preamble line of dashes or end their delimiter lines in CR CR LF, H.26x
payloads whose pieces the next link refuses, AAC access units framed in ADTS, descriptions whose
entities grow past the text bound or name external files, mDNS answers (whole instances, answers
past the per-datagram bound, broken records) and FTP control replies (banners, multi-line and
preliminary replies, CR CR LF, endless lines). Each seed follows the input layout its target's
opening comment gives. Run again after changing one of those layouts."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def multipart():
    # Input of the multipart target: a settings byte (bits 2-7 the boundary's length), the boundary,
    # then reads, each a 16-bit length and its bytes.
    def stream(boundary, reads):
        return bytes([len(boundary) << 2]) + boundary + b"".join(struct.pack(">H", len(r)) + r for r in reads)
    jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(range(32)) + b"\xff\xd9"
    parts = b"".join(b"--b\r\nContent-Type: image/jpeg\r\n" + (b"Content-Length: %d\r\n" % len(jpeg) if i % 2 else b"")
                     + b"\r\n" + jpeg + b"\r\n" for i in range(4))
    # The preamble flushed with the response head, the parts in a later read.
    write("multipart", "dash-preamble", stream(b"b", [b"--preamble\r\n\r\n", parts + b"--b--\r\n"]))
    # Another boundary than announced, its line coming again only after the first part.
    other = parts.replace(b"--b\r\n", b"--camera\r\n")
    write("multipart", "other-boundary", stream(b"b", [other[:40], other[40:]]))
    write("multipart", "cr-cr-lf", stream(b"b", [parts.replace(b"--b\r\n", b"--b\r\r\n")[:60],
                                                parts.replace(b"--b\r\n", b"--b\r\r\n")[60:]]))


def operation(kind, payload):
    """One operation of FuzzH26x.h: a kind byte, a 16-bit length and the bytes."""
    return bytes([kind, len(payload) >> 8, len(payload) & 0xFF]) + payload


def operations_of(path):
    data = open(path, "rb").read()
    ops, at = [], 0
    while at + 3 <= len(data):
        length = (data[at + 1] << 8) | data[at + 2]
        ops.append([data[at], data[at + 3:at + 3 + length]])
        at += 3 + length
    return ops


def limited(take, refuse):
    """Kind 3: the next link takes `take` bytes of each piece (0: all) and refuses its call number
    `refuse` (counted from 1; 0: none)."""
    return 3 | (take << 2) | (refuse << 5)


def h26x_refused():
    # The GStreamer seeds with some payloads' pieces refused: a single unit, the start of a
    # fragmented unit (its start code and header, or its body after them), a middle fragment at
    # once or after one byte of it was taken, the later and the first unit of an aggregation packet.
    # A refusal costs the stream its sync, so the fragments after a refused one are dropped unread:
    # each seed refuses where the stream is still in sync.
    for target, source, name, kinds in [
        ("h264_over_rtp", "fua", "refused-fua", {1: limited(0, 1), 3: limited(0, 2), 7: limited(0, 1)}),
        ("h264_over_rtp", "fua", "refused-fua-middle", {8: limited(0, 1)}),
        ("h264_over_rtp", "fua", "refused-fua-middle-later", {8: limited(1, 2)}),
        ("h264_over_rtp", "stap", "refused-stap", {0: limited(0, 3), 1: limited(0, 1), 2: limited(2, 2)}),
        ("h265_over_rtp", "fu", "refused-fu", {0: limited(0, 1), 3: limited(0, 1), 4: limited(1, 2)}),
        ("h265_over_rtp", "ap", "refused-ap", {0: limited(0, 3), 1: limited(0, 1)}),
    ]:
        ops = operations_of(os.path.join(HERE, target, source))
        for index, kind in kinds.items():
            ops[index][0] = kind
        write(target, name, b"".join(operation(k, p) for k, p in ops))


def adts(raw, crc=False, blocks=1, length=None):
    """An ADTS frame (AAC LC, 48 kHz, two channels) around raw bytes."""
    header = 9 if crc else 7
    n = header + len(raw) if length is None else length
    h = bytes([0xFF, 0xF0 if crc else 0xF1, 0x4C, 0x80 | (n >> 11), (n >> 3) & 0xFF, ((n & 7) << 5) | 0x1F,
               0xFC | (blocks - 1)])
    return h + (b"\x00\x00" if crc else b"") + raw


def au_section(units):
    """RFC 3640 AAC-hbr: a 16-bit AU-headers-length, 13-bit sizes and 3-bit indexes, the units."""
    bits = 16 * len(units)
    headers = b"".join(struct.pack(">H", len(u) << 3) for u in units)
    return struct.pack(">H", bits) + headers + b"".join(units)


def aac():
    hbr = bytes([13, 3, 3])
    raw = bytes(range(0x21, 0x61))
    write("aac_rtp", "adts-hbr", hbr + operation(0, au_section([adts(raw), adts(raw[:20])])))
    write("aac_rtp", "adts-crc", hbr + operation(0, au_section([adts(raw, crc=True)])))
    # Two raw blocks in one ADTS frame, and a frame length other than the unit's: no decoder can
    # be given either.
    write("aac_rtp", "adts-unreadable",
          hbr + operation(0, au_section([adts(raw, blocks=2)])) + operation(0, au_section([adts(raw, length=9)]))
          + operation(0, au_section([adts(raw)])))
    # No AU headers at all (every width 0): each payload is one unit.
    write("aac_rtp", "adts-no-au-headers", bytes([0, 0, 0]) + operation(0, adts(raw)) + operation(0, adts(raw, crc=True)))


def repository():
    root = b'<repository xmlns="urn:kovra:driver-description" type="at:pelto30" version="3">'
    driver = b'<driver name="d" version="1.0"/>'

    def named(text):
        """A description valid against the schema, with the text as a model's name."""
        return root + driver + b"<device><model><name>" + text + b"</name></model></device></repository>"

    # Entities of text that, nested, add more than the text bound to the document's content.
    big = b"x" * 4000
    doctype = (b'<!DOCTYPE repository [<!ENTITY a "' + big + b'"><!ENTITY b "' + b"&a;" * 10 + b'">'
               b'<!ENTITY c "' + b"&b;" * 10 + b'">]>')
    for schema in (0, 1):
        write("repository_loader", "entity-text-%d.xml" % schema,
              bytes([schema]) + doctype + named(b"&c;"))
    # One entity, each reference within the text bound and all of them past it. Only the schema's
    # scanner reads a DTD's entities: without it they are unknown.
    models = b"".join(b"<device><model><name>&a;</name></model></device>" for _ in range(70))
    write("repository_loader", "entity-text-many-1.xml",
          b"\x01" + b'<!DOCTYPE repository [<!ENTITY a "' + big + b'">]>' + root + driver + models + b"</repository>")
    # External entities: a general one in content, a parameter one in the internal subset, an
    # external DTD subset, and a document naming a schema of its own.
    external = b'<!DOCTYPE repository [<!ENTITY e SYSTEM "file:///etc/hostname">]>' + named(b"&e;")
    parameter = b'<!DOCTYPE repository [<!ENTITY % p SYSTEM "http://127.0.0.1:9/p.dtd"> %p;]>' + named(b"M")
    subset = b'<!DOCTYPE repository SYSTEM "/etc/hostname">' + named(b"M")
    hint = named(b"M").replace(b'version="3">', b'version="3" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
                               b' xsi:schemaLocation="urn:kovra:driver-description file:///etc/hostname">', 1)
    for name, document in [("external-entity", external), ("external-parameter-entity", parameter),
                           ("external-subset", subset), ("schema-hint", hint)]:
        for schema in (0, 1):
            write("repository_loader", "%s-%d.xml" % (name, schema), bytes([schema]) + document)


class Dns:
    """A DNS message: header, then records written name by name (no compression unless asked)."""

    def __init__(self, response=True):
        self.counts = [0, 0, 0, 0]
        self.body = b""
        self.flags = 0x8400 if response else 0

    @staticmethod
    def name(dotted):
        out = b""
        for label in dotted.split("."):
            if label:
                out += bytes([len(label)]) + label.encode()
        return out + b"\x00"

    def record(self, section, owner, rtype, rdata, raw_owner=None):
        self.counts[section] += 1
        self.body += (raw_owner if raw_owner is not None else self.name(owner)) + struct.pack(
            ">HHIH", rtype, 0x8001, 120, len(rdata)) + rdata
        return self

    def bytes(self):
        return struct.pack(">HHHHHH", 0, self.flags, *self.counts) + self.body


TYPE = "_rtsp._tcp.local"
A, PTR, TXT, AAAA, SRV = 1, 12, 16, 28, 33


def srv(port, target):
    return struct.pack(">HHH", 0, 0, port) + Dns.name(target)


def txt(*items):
    return b"".join(bytes([len(i)]) + i for i in items)


def datagram(message):
    """One datagram of the mdns_answers target: a 16-bit length and the bytes."""
    return struct.pack(">H", len(message)) + message


def mdns():
    cam = "Cam One." + TYPE
    whole = (Dns().record(1, TYPE, PTR, Dns.name(cam))
             .record(3, cam, SRV, srv(554, "cam.local")).record(3, cam, TXT, txt(b"path=/live", b"model"))
             .record(3, "cam.local", A, bytes([192, 168, 1, 20])).record(3, "cam.local", AAAA, bytes(15) + b"\x01"))
    write("mdns_answers", "whole-instance", datagram(whole.bytes()))
    # The same instance told over three datagrams, the host's address first.
    write("mdns_answers", "instance-in-pieces",
          datagram(Dns().record(1, "cam.local", A, bytes([10, 0, 0, 7])).bytes())
          + datagram(Dns().record(1, TYPE, PTR, Dns.name(cam)).bytes())
          + datagram(Dns().record(1, cam, SRV, srv(8554, "cam.local")).record(1, cam, TXT, txt(b"a=b")).bytes())
          + datagram(Dns().record(1, "cam.local", A, bytes([169, 254, 3, 4])).bytes()))
    # More PTR answers than the browser reads from one datagram, owners compressed to the first.
    many = Dns()
    many.record(1, TYPE, PTR, Dns.name("cam0." + TYPE))
    for i in range(1, 300):
        label = ("c%d" % i).encode()
        many.record(1, None, PTR, bytes([len(label)]) + label + b"\xc0\x0c", raw_owner=b"\xc0\x0c")
    write("mdns_answers", "answers-past-the-bound", datagram(many.bytes()) + datagram(many.bytes()))
    # Broken records: a TXT item longer than its data, an SRV cut short, a pointer loop, a query.
    loop = Dns()
    loop.counts[1] = 1
    loop.body = b"\xc0\x0c" + struct.pack(">HHIH", PTR, 1, 120, 2) + b"\xc0\x0c"
    write("mdns_answers", "broken-records",
          datagram(Dns().record(1, cam, TXT, b"\x09short").bytes())
          + datagram(Dns().record(1, cam, SRV, b"\x00\x00\x00").bytes())
          + datagram(loop.bytes()) + datagram(Dns(response=False).record(0, TYPE, PTR, b"").bytes())
          + datagram(b"\x00" * 11))


def ftp():
    # Input of ftp_control_reply: byte 0 sets the server's write size (bit 7: in KiB), byte 1 the
    # commands' kinds; the rest is what the server sends.
    for name, settings, replies in [
        ("login", b"\x00\x00", b"220 ready\r\n331 password\r\n230 in\r\n200 type\r\n257 \"/\"\r\n221 bye\r\n"),
        ("banner-and-multiline", b"\x03\x05",
         b"Welcome to the camera\r\nplease log in\r\n220-first\r\n220 second\r\n331-a\r\n 331 not yet\r\n331 b\r\n"
         b"230 in\r\n\r\n\r\n200 ok\r\n"),
        ("transfer", b"\x01\xff", b"220 ready\r\n150 opening\r\n226 done\r\n125 again\r\n250 ok\r\n"),
        ("cr-cr-lf-and-lone-ends", b"\x00\x0a", b"220 ready\r\r\n331 pw\n230 in\r200 ok\f500 no\r\n"),
        ("refused", b"\x02\x00", b"220 ready\r\n530 not logged in\r\n"),
        ("unexpected", b"\x07\x00", b"220 ready\r\nHTTP/1.0 400 Bad Request\r\n"),
        ("endless-line", b"\x83\x00", b"220 " + b"x" * 70000 + b"\r\n"),
        ("endless-reply", b"\x81\x00", b"220-start\r\n" + (b"220-" + b"t" * 1000 + b"\r\n") * 70 + b"220 end\r\n"),
    ]:
        write("ftp_control_reply", name, settings + replies)


if __name__ == "__main__":
    multipart()
    h26x_refused()
    aac()
    repository()
    mdns()
    ftp()
