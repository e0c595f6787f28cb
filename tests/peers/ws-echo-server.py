#!/usr/bin/python3
# A WebSocket echo server (python3-websockets from Debian) on 127.0.0.1 for the client's tests:
# echoes text and binary messages unchanged, optionally asks for Basic credentials and speaks TLS.
# Text messages steer it into what misbehaving devices do ("stop-reading", "ignore-close" and
# "drop-on-close" are answered "ok" first, so that the client knows the peer has switched):
#   "close-please"   it closes the connection with code 1000 itself;
#   "stop-reading"   it never reads again (nor answers a close): the client's writes back up;
#   "ignore-close"   it reads and drops everything from then on, a close frame included;
#   "drop-on-close"  it answers the client's close frame, then drops the connection at once,
#                    without the TLS close_notify;
#   "stream"         it sends "tick <n>" messages every 20 ms until the connection ends;
#   "send-big <n>"   it sends one binary message of n bytes.
# Prints "READY <port>" once listening; every upgrade request's headers go to stdout as
# "HEADER name: value" lines.
import argparse
import asyncio
import ssl
import sys

import websockets
import websockets.server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--basic", help="login:password")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--max-size", type=int, default=32 * 1048576)
    args = parser.parse_args()

    class Discard(asyncio.Protocol):
        def data_received(self, data):
            pass

    class DropOnClose(asyncio.Protocol):
        # Client frames are masked; only the first byte of the next frame matters here: the
        # client sends nothing but its close frame after the "ok".
        def __init__(self, transport):
            self.transport = transport

        def data_received(self, data):
            if data and (data[0] & 0x0F) == 0x8:
                self.transport.write(b"\x88\x02\x03\xe8")
                self.transport.abort()

    async def forever():
        await asyncio.Future()

    async def echo(ws, path=None):
        try:
            async for message in ws:
                if message == "close-please":
                    await ws.close(1000, "")
                    return
                if message == "stop-reading":
                    await ws.send("ok")
                    ws.transport.pause_reading()
                    await forever()
                if message == "ignore-close":
                    await ws.send("ok")
                    ws.transport.set_protocol(Discard())
                    await forever()
                if message == "drop-on-close":
                    await ws.send("ok")
                    ws.transport.set_protocol(DropOnClose(ws.transport))
                    await forever()
                if message == "stream":
                    n = 0
                    while True:
                        await ws.send("tick %d" % n)
                        n += 1
                        await asyncio.sleep(0.02)
                if isinstance(message, str) and message.startswith("send-big "):
                    await ws.send(bytes(int(message.split()[1])))
                    continue
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    def show(path, headers):
        print("REQUEST " + path, flush=True)
        for name, value in headers.raw_items():
            print("HEADER %s: %s" % (name, value), flush=True)
        return None

    factory = None
    if args.basic:
        login, password = args.basic.split(":", 1)
        factory = websockets.basic_auth_protocol_factory(realm="test", credentials=(login, password))

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    async def serve():
        # No pings of its own: a stalled connection stays stalled until the client acts.
        kwargs = dict(max_size=args.max_size, process_request=show, ssl=context, ping_interval=None)
        if factory:
            kwargs["create_protocol"] = factory
        async with websockets.serve(echo, "127.0.0.1", 0, **kwargs) as server:
            port = server.sockets[0].getsockname()[1]
            print("READY %d" % port, flush=True)
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
