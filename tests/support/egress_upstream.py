#!/usr/bin/env python3
"""A TLS upstream for the egress proxy's tests: it echoes what it was sent
and echoes the secret it received (the X-Api-Key header) in every framing.

Usage: egress_upstream.py CERT KEY [ADDRESS]; prints "READY PORT" once it listens.
"""
import base64
import gzip
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIG = 2_000_000


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower().endswith("chunked"):
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.read(2)
        n = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(n) if n else b""

    def send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def secret(self):
        return self.headers.get("X-Api-Key", "")

    def echo(self, body):
        doc = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        # The same again in hex, which no scrubber rewrites: the tests read
        # what really arrived from it.
        doc["hex"] = json.dumps(doc).encode().hex()
        self.send(200, json.dumps(doc).encode(), [("Content-Type", "application/json"),
                                                  ("X-Echo", self.secret())])

    def do_POST(self):
        self.echo(self.read_body())

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.send_header("X-Echo", self.secret())
        self.end_headers()

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        s = self.secret().encode()
        enc = urllib.parse.quote(self.secret(), safe="-._~").encode()
        if path == "/echo":
            return self.echo(b"")
        if path == "/length":
            return self.send(200, b"raw=" + s + b" enc=" + enc + b" end",
                             [("X-Echo", self.secret()), ("X-Echo-Enc", enc.decode())])
        if path == "/big":
            body = bytearray(b"x" * BIG)
            for at in (0, 65_530, 1_048_570, BIG - len(s)):
                body[at:at + len(s)] = s
            return self.send(200, bytes(body))
        if path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(s) // 2
            for part in (b"start " + s[:half], s[half:] + b" middle " + s, b" end"):
                self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\nX-Trailer: " + s + b"\r\n\r\n")
            return
        if path == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"close " + s + b" end")
            self.close_connection = True
            return
        if path == "/gzip":
            return self.send(200, gzip.compress(b"zipped " + s), [("Content-Encoding", "gzip")])
        if path == "/hugechunk":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"10000000000\r\n")
            try:
                while True:
                    self.wfile.write(b"y" * 65536)
            except OSError:
                pass
            self.close_connection = True
            return
        if path == "/badchunkend":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"3\r\nabcXY0\r\n\r\n")
            return
        if path == "/204":
            self.send_response(204)
            self.end_headers()
            return
        if path == "/304":
            self.send_response(304)
            self.send_header("Content-Length", "50")
            self.end_headers()
            return
        if path == "/early":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </" + s + b">\r\n\r\n")
            return self.send(200, b"after hints", [("X-Echo", self.secret())])
        if path == "/hangup":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if path == "/ws":
            return self.websocket()
        self.send(404, b"no such path")

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        r = self.rfile
        while True:
            head = r.read(2)
            if len(head) < 2:
                break
            op = head[0] & 0x0F
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", r.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", r.read(8))[0]
            mask = r.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(r.read(n)))
            if n < 126:
                out = bytes([0x80 | op, n])
            elif n < 65536:
                out = bytes([0x80 | op, 126]) + struct.pack(">H", n)
            else:
                out = bytes([0x80 | op, 127]) + struct.pack(">Q", n)
            self.wfile.write(out + data)
            self.wfile.flush()
            if op == 8:
                break
        self.close_connection = True


def main():
    cert, key = sys.argv[1], sys.argv[2]
    address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    server = ThreadingHTTPServer((address, 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("READY", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
