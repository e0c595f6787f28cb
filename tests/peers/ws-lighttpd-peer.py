#!/usr/bin/python3
# lighttpd (Debian) with mod_wstunnel on 127.0.0.1 for the WebSocket client's tests: lighttpd does
# the upgrade, Digest or Basic authorisation and the framing; payloads go to a TCP echo backend run
# here. /ws-digest asks for Digest (MD5, qop=auth), /ws-basic for Basic, /ws for nothing; login
# admin, password secret. With --tls the port speaks TLS. Prints "READY <port>"; SIGTERM stops both.
import argparse
import os
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()
    run = tempfile.mkdtemp(prefix="kovra-wsl-")
    os.chmod(run, 0o755)
    backend = Server(("127.0.0.1", 0), Echo)
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    port = free_port()
    tls = ""
    modules = '"mod_auth", "mod_authn_file", "mod_wstunnel"'
    if args.tls:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", run + "/server.key",
                        "-out", run + "/server.pem", "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(run + "/server.key", 0o644)
        modules += ', "mod_openssl"'
        tls = 'ssl.engine = "enable"\nssl.pemfile = "%s/server.pem"\nssl.privkey = "%s/server.key"\n' % (run, run)
    os.makedirs(run + "/www")
    with open(run + "/users", "w") as f:
        f.write("admin:secret\n")
    with open(run + "/lighttpd.conf", "w") as f:
        f.write('''server.port = %d
server.bind = "127.0.0.1"
server.document-root = "%s/www"
server.errorlog = "%s/error.log"
server.modules = ( %s )
%s
auth.backend = "plain"
auth.backend.plain.userfile = "%s/users"
auth.require = (
  "/ws-basic" => ( "method" => "basic", "realm" => "testrealm", "require" => "valid-user" ),
  "/ws-digest" => ( "method" => "digest", "realm" => "testrealm", "require" => "valid-user", "algorithm" => "MD5" ),
)
$HTTP["url"] =~ "^/ws" {
  wstunnel.server = ( "" => (( "host" => "127.0.0.1", "port" => %d )) )
  wstunnel.frame-type = "text"
}
''' % (port, run, run, modules, tls, run, backend.server_address[1]))
    server = subprocess.Popen(["lighttpd", "-D", "-f", run + "/lighttpd.conf"])

    def stop(*_):
        server.terminate()
        server.wait()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            if server.poll() is not None:
                print("lighttpd failed", flush=True)
                return 1
            threading.Event().wait(0.05)
    print("READY %d" % port, flush=True)
    server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
