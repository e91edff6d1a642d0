"""An SMTP server that misbehaves in ways a real one will not, one way per run.

    notify_smtp_edge.py PORT SCENARIO

continuation-greeting: a three-line 220 greeting, then an ordinary session
without TLS. greeting-554: a 554 greeting. after-starttls: STARTTLS is
answered together with bytes that follow its reply. long-line: 5,000 bytes
without a line end. many-lines: a greeting of 101 continuation lines.
trickle: the greeting one byte a second, for ever. silent: nothing at all,
until the client goes. "ready" on standard output once it listens.
"""

import socket
import sys
import threading
import time

port, scenario = int(sys.argv[1]), sys.argv[2]


def lines(conn):
    buf = b""
    while True:
        while b"\r\n" not in buf:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
        line, buf = buf.split(b"\r\n", 1)
        yield line


def session(conn):
    try:
        if scenario == "greeting-554":
            conn.sendall(b"554 no service here\r\n")
        elif scenario == "long-line":
            conn.sendall(b"220 " + b"x" * 5000)
        elif scenario == "many-lines":
            conn.sendall(b"".join(b"220-line %d\r\n" % i for i in range(101)) + b"220 end\r\n")
        elif scenario == "trickle":
            while True:
                conn.sendall(b"2")
                time.sleep(1)
        elif scenario == "silent":
            while conn.recv(4096):
                pass
        else:
            if scenario == "continuation-greeting":
                conn.sendall(b"220-edge.test first\r\n220-second\r\n220 third\r\n")
            else:
                conn.sendall(b"220 edge.test\r\n")
            data = False
            for line in lines(conn):
                if data:
                    if line == b".":
                        data = False
                        conn.sendall(b"250 ok\r\n")
                    continue
                word = line.split(b" ")[0].upper()
                if word == b"EHLO":
                    conn.sendall(b"250-edge.test\r\n250 STARTTLS\r\n")
                elif word == b"STARTTLS":
                    conn.sendall(b"220 go ahead\r\n250 smuggled\r\n")
                elif word == b"DATA":
                    data = True
                    conn.sendall(b"354 go\r\n")
                elif word == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        time.sleep(0.2)
    except OSError:
        pass
    finally:
        conn.close()


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(16)
print("ready", flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=session, args=(c,), daemon=True).start()
