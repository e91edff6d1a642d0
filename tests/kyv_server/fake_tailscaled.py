"""A stand-in for tailscaled's local API on a unix socket: whois and status.

Usage: fake_tailscaled.py SOCKET READY_FILE
"""
import json
import os
import socketserver
import sys
import urllib.parse

PEERS = {
    "100.64.0.2": {"UserProfile": {"LoginName": "Ada@Example.com"},
                   "Node": {"Name": "laptop.tail.ts.net.", "Tags": []}},
    "100.64.0.3": {"UserProfile": {"LoginName": "tagged-devices"},
                   "Node": {"ComputedName": "ci", "Tags": ["tag:CI", 7]}},
    "100.64.0.4": {"UserProfile": {}},
}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        path = line.split(" ")[1]
        url = urllib.parse.urlparse(path)
        status, body = 404, "not found"
        if url.path == "/localapi/v0/whois":
            addr = urllib.parse.parse_qs(url.query)["addr"][0]
            ip = addr.rsplit(":", 1)[0].strip("[]")
            if ip == "100.64.0.9":
                status, body = 403, "x" * 300
            elif ip in PEERS:
                status, body = 200, json.dumps(PEERS[ip])
        elif url.path == "/localapi/v0/status":
            status, body = 200, json.dumps({"Self": {"DNSName": "Box.Tail.ts.net.", "HostName": "Box"}})
        self.wfile.write(f"HTTP/1.0 {status} X\r\nContent-Type: application/json\r\n\r\n{body}".encode())


sock, ready = sys.argv[1], sys.argv[2]
if os.path.exists(sock):
    os.unlink(sock)
with socketserver.UnixStreamServer(sock, Handler) as server:
    open(ready, "w").close()
    server.serve_forever()
