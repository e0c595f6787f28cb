#!/usr/bin/python3
# A WebSocket echo server (python3-websockets from Debian) on 127.0.0.1 for the client's tests:
# echoes text and binary messages unchanged, optionally asks for Basic credentials and speaks TLS.
# A text message "close-please" makes it close the connection with code 1000 itself.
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

    async def echo(ws, path=None):
        try:
            async for message in ws:
                if message == "close-please":
                    await ws.close(1000, "")
                    return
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
        kwargs = dict(max_size=args.max_size, process_request=show, ssl=context)
        if factory:
            kwargs["create_protocol"] = factory
        async with websockets.serve(echo, "127.0.0.1", 0, **kwargs) as server:
            port = server.sockets[0].getsockname()[1]
            print("READY %d" % port, flush=True)
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
