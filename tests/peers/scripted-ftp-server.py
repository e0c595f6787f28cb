#!/usr/bin/python3
# A scripted FTP server (RFC 959, passive mode only; MLSD of RFC 3659) for what the FTP servers of
# cameras and recorders do and Debian's servers cannot be made to do. It logs in any user, lists
# one directory and serves its files; the scenario bends its replies or its listing:
#   plain                 none of the below
#   blank-after-reply     every reply is followed by an empty line (CR LF CR LF)
#   cr-cr-lf              every reply line ends with CR CR LF
#   banner                a line of text without a code comes before the 220 greeting
#   pasv-blanks           the 227 reply has blanks after its commas: (127, 0, 0, 1, p1, p2)
#   pasv-multiline        the 227 reply is multi-line, the address on its first line only
#   pasv-quotes-password  the 227 reply holds no address but quotes the password that logged in
#   mlsd-semicolon-names  file names hold "; " (event; 2024-01-01.jpg)
#   mlsd-capital-facts    fact names are written Type=, Size=, Modify=
#   mlsd-unreadable       the listing mixes in lines without facts (a LIST-style line, "total 2")
#
#   scripted-ftp-server.py SCENARIO [--port N]
# Prints "READY <port>" once listening on 127.0.0.1; logs "COMMAND <line>" per command received
# and "SENT <bytes> <path>" per completed transfer; serves until it is stopped.
import os, socket, sys, threading

from peerlog import log

scenario = sys.argv[1]
port = int(sys.argv[sys.argv.index('--port') + 1]) if '--port' in sys.argv else 0

# Binary content with CR, LF and every byte value, so that any conversion would show.
FRAME = bytes(range(256)) * 16 + b'\r\n\r\n\xff\xd9'
NAMES = ['event; 2024-01-01.jpg', 'a; b; c.jpg'] if scenario == 'mlsd-semicolon-names' else ['frame.jpg', 'clip 1.jpg']
FILES = {'/' + name: FRAME[:len(FRAME) - 7 * i] for i, name in enumerate(NAMES)}


def listing():
    fact = (lambda n: n.capitalize()) if scenario == 'mlsd-capital-facts' else (lambda n: n)
    lines = ['%s=cdir;%s=20240101120000; .' % (fact('type'), fact('modify'))]
    if scenario == 'mlsd-unreadable':
        lines.append('total 2')
    for path, data in FILES.items():
        lines.append('%s=file;%s=%d;%s=20240101120000; %s' % (fact('type'), fact('size'), len(data), fact('modify'),
                                                              path[1:]))
        if scenario == 'mlsd-unreadable':
            lines.append('-rw-r--r--   1 ftp ftp %8d Jan 01 12:00 %s' % (len(data), path[1:]))
    lines.append('%s=dir;%s=20240101120000; events' % (fact('type'), fact('modify')))
    return ''.join(line + '\r\n' for line in lines).encode()


def end_of_line():
    return '\r\r\n' if scenario == 'cr-cr-lf' else '\r\n'


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.pending = b''
        self.passive = None
        self.password = ''

    def reply(self, *lines):
        text = ''.join(line + end_of_line() for line in lines)
        if scenario == 'blank-after-reply':
            text += '\r\n'
        self.conn.sendall(text.encode())

    def command(self):
        while b'\n' not in self.pending:
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b'\n', 1)
        return line.rstrip(b'\r').decode('utf-8', 'replace')

    def open_passive(self):
        if self.passive:
            self.passive.close()
        self.passive = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.passive.bind(('127.0.0.1', 0))
        self.passive.listen(1)
        p = self.passive.getsockname()[1]
        if scenario == 'pasv-blanks':
            self.reply('227 Entering Passive Mode (127, 0, 0, 1, %d, %d)' % (p // 256, p % 256))
        elif scenario == 'pasv-multiline':
            self.reply('227-Entering Passive Mode (127,0,0,1,%d,%d)' % (p // 256, p % 256), '227 OK')
        elif scenario == 'pasv-quotes-password':
            self.reply('227 No passive address for the session of password %s' % self.password)
        else:
            self.reply('227 Entering Passive Mode (127,0,0,1,%d,%d).' % (p // 256, p % 256))

    def transfer(self, data, what):
        if not self.passive:
            self.reply('425 Use PASV first')
            return
        self.reply('150 Opening BINARY mode data connection')
        self.passive.settimeout(10)
        try:
            data_conn, _ = self.passive.accept()
        except OSError:
            self.reply('425 No data connection')
            return
        finally:
            self.passive.close()
            self.passive = None
        data_conn.sendall(data)
        data_conn.shutdown(socket.SHUT_WR)
        # As proftpd does: the final reply goes once the client has closed its side.
        data_conn.settimeout(10)
        try:
            while data_conn.recv(4096):
                pass
        except OSError:
            pass
        data_conn.close()
        log('SENT', len(data), what)
        self.reply('226 Transfer complete')

    def run(self):
        if scenario == 'banner':
            self.conn.sendall(b'Welcome to the recorder of the north gate\r\n')
        self.reply('220 Scripted FTP server ready')
        while True:
            line = self.command()
            if line is None:
                return
            log('COMMAND', line)
            verb, _, argument = line.partition(' ')
            verb = verb.upper()
            if verb == 'USER':
                self.reply('331 Password required for %s' % argument)
            elif verb == 'PASS':
                self.password = argument
                self.reply('230 User logged in')
            elif verb == 'TYPE':
                self.reply('200 Type set to %s' % argument)
            elif verb == 'PASV':
                self.open_passive()
            elif verb == 'MLSD':
                self.transfer(listing(), argument)
            elif verb == 'NLST':
                self.transfer(''.join(path[1:] + '\r\n' for path in FILES).encode(), argument)
            elif verb == 'RETR':
                path = argument if argument.startswith('/') else '/' + argument
                if path in FILES:
                    self.transfer(FILES[path], path)
                else:
                    self.reply('550 %s: No such file' % argument)
            elif verb == 'QUIT':
                self.reply('221 Goodbye')
                return
            else:
                self.reply('502 Command not implemented')


def serve(conn):
    try:
        Session(conn).run()
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen(8)
log('READY', listener.getsockname()[1])
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
