#!/usr/bin/python3
# RTSP server on GStreamer's gst-rtsp-server (Debian 12: gir1.2-gst-rtsp-server-1.0, python3-gi).
# Run it with the SYSTEM interpreter /usr/bin/python3 (the one that has python3-gi).
#
#   gst-rtsp-server.py --port 8554 --mount '/h264=( videotestsrc is-live=true ! x264enc ! rtph264pay name=pay0 pt=96 )' ...
#     --bind ADDR            default 127.0.0.1 (use ::1 or 0.0.0.0 as needed)
#     --auth basic|digest|both  --user U --password P [--realm R]   (OPTIONS stays open, DESCRIBE+ need auth)
#     --tls-cert C --tls-key K  the port then speaks rtsps:// (TLS), tunnelling over TLS works too
#     --protocols udp,tcp[,mcast]  --mcast-range A1-A2:P1-P2  --mcast-iface IF  --shared
#     --session-timeout N    Session: id;timeout=N, session expires N s after the last keep-alive
#     --onvif                ONVIF server/factory classes (Require: onvif-replay, Rate-Control, Frames)
#     --log-requests         prints "REQUEST <METHOD>" for every request a client makes, and
#                            "PLAY-RANGE <value>" for the Range header of every PLAY that has one
#     --report-rtcp          prints "RTCP" for every RTCP packet (receiver report) a client sends
#     --backchannel LAUNCH   with --onvif: the ONVIF audio back channel of every mount (LAUNCH holds an
#                            element named depay_backchannel); a fakesink named backchannel_sink in it
#                            prints "BACKCHANNEL <bytes> <pts in ns>" for every buffer it gets
# Prints "READY <port>" on stdout once listening; exits on SIGTERM/SIGINT.
import argparse, ctypes, signal, sys
import gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtsp', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtsp, GstRtspServer, GLib, Gio

from peerlog import log


ap = argparse.ArgumentParser()
ap.add_argument('--port', default='8554')
ap.add_argument('--bind', default='127.0.0.1')
ap.add_argument('--mount', action='append', required=True, help='PATH=LAUNCH (repeatable)')
ap.add_argument('--auth', choices=['none', 'basic', 'digest', 'both'], default='none')
ap.add_argument('--user', default='admin')
ap.add_argument('--password', default='secret')
ap.add_argument('--realm')
ap.add_argument('--tls-cert')
ap.add_argument('--tls-key')
ap.add_argument('--protocols', default='udp,tcp')
ap.add_argument('--mcast-range', default='239.255.42.1-239.255.42.9:5000-5100')
ap.add_argument('--mcast-iface')
ap.add_argument('--shared', action='store_true', help='one pipeline shared by all clients (needed for multicast)')
ap.add_argument('--onvif', action='store_true')
ap.add_argument('--session-timeout', type=int, default=0)
ap.add_argument('--log-requests', action='store_true')
ap.add_argument('--report-rtcp', action='store_true')
ap.add_argument('--backchannel')
a = ap.parse_args()

Gst.init(None)
server = GstRtspServer.RTSPOnvifServer() if a.onvif else GstRtspServer.RTSPServer()
server.set_address(a.bind)
server.set_service(str(a.port))

protos = a.protocols.split(',')
lower = GstRtsp.RTSPLowerTrans(0)
for p in protos:
    lower |= {'udp': GstRtsp.RTSPLowerTrans.UDP, 'tcp': GstRtsp.RTSPLowerTrans.TCP,
              'mcast': GstRtsp.RTSPLowerTrans.UDP_MCAST}[p]

addr_pool = None
if 'mcast' in protos:
    addrs, ports = a.mcast_range.split(':')
    (alo, ahi), (plo, phi) = addrs.split('-'), ports.split('-')
    addr_pool = GstRtspServer.RTSPAddressPool()
    addr_pool.add_range(alo, ahi, int(plo), int(phi), 1)   # last arg: multicast TTL

need_role = a.auth != 'none' or bool(a.tls_cert)
if need_role:
    auth = GstRtspServer.RTSPAuth()
    if a.realm:
        auth.set_realm(a.realm)
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', 'user')
    if a.auth in ('basic', 'both'):
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
    if a.auth in ('digest', 'both'):
        auth.add_digest(a.user, a.password, token)
    if a.auth == 'basic':
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    elif a.auth == 'digest':
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    elif a.auth == 'both':
        # the GI binding accepts a single enum value only; call the C function with BASIC|DIGEST
        ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
        ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        lib = ctypes.CDLL('libgstrtspserver-1.0.so.0')
        lib.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.gst_rtsp_auth_set_supported_methods(ctypes.pythonapi.PyCapsule_GetPointer(auth.__gpointer__, None), 3)
    else:
        auth.set_default_token(token)        # TLS without user check
    if a.tls_cert:
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(a.tls_cert, a.tls_key or a.tls_cert))
    server.set_auth(auth)

mounts = server.get_mount_points()
for m in a.mount:
    path, launch = m.split('=', 1)
    if a.onvif:
        f = GstRtspServer.RTSPOnvifMediaFactory()
        f.set_media_gtype(GstRtspServer.RTSPOnvifMedia)
        f.set_replay_support(True)
        if a.backchannel:
            f.set_backchannel_launch(a.backchannel)
            def on_backchannel(factory, media):
                sink = media.get_element().get_by_name('backchannel_sink')
                if sink:
                    sink.set_property('signal-handoffs', True)
                    sink.connect('handoff',
                                 lambda s, buf, pad: log('BACKCHANNEL', buf.get_size(), buf.pts))
            f.connect('media-configure', on_backchannel)
    else:
        f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(launch)
    f.set_shared(a.shared)
    f.set_protocols(lower)
    if addr_pool:
        f.set_address_pool(addr_pool)
    if a.report_rtcp:
        def on_configure(factory, media):
            def on_prepared(m):
                for i in range(m.n_streams()):
                    m.get_stream(i).get_rtpsession().connect(
                        'on-receiving-rtcp', lambda *args: log('RTCP'))
            media.connect('prepared', on_prepared)
        f.connect('media-configure', on_configure)
    if a.mcast_iface:
        f.set_multicast_iface(a.mcast_iface)
    if need_role:
        f.add_role_from_structure(Gst.Structure.from_string(
            'user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true')[0])
    mounts.add_factory(path, f)

if a.session_timeout:
    def on_client(srv, client):
        def on_session(c, sess):
            sess.set_timeout(a.session_timeout)
            sess.set_property('extra-timeout', 0)     # default adds 5 s of grace
        client.connect('new-session', on_session)
    server.connect('client-connected', on_client)
    spool = server.get_session_pool()
    GLib.timeout_add_seconds(1, lambda: (spool.cleanup(), True)[1])

if a.log_requests:
    methods = {'options': 'OPTIONS', 'describe': 'DESCRIBE', 'setup': 'SETUP', 'play': 'PLAY', 'pause': 'PAUSE',
               'teardown': 'TEARDOWN', 'get-parameter': 'GET_PARAMETER', 'set-parameter': 'SET_PARAMETER'}
    def on_request(ctx, method):
        log('REQUEST', method)
        if method == 'PLAY':
            res, value = ctx.request.get_header(GstRtsp.RTSPHeaderField.RANGE, 0)
            if res == GstRtsp.RTSPResult.OK:
                log('PLAY-RANGE', value)
    def on_client_requests(srv, client):
        for signal_name, method in methods.items():
            client.connect(signal_name + '-request', lambda c, ctx, m=method: on_request(ctx, m))
    server.connect('client-connected', on_client_requests)

if server.attach(None) == 0:
    print('attach failed (port in use?)', file=sys.stderr)
    sys.exit(1)
log('READY', server.get_bound_port())
loop = GLib.MainLoop()
for s in (signal.SIGTERM, signal.SIGINT):
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, loop.quit)
loop.run()
