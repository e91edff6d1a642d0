#!/usr/bin/env python3
"""A stand-in for the edge provider's v4 API, for tests of its client.

Serves zones, DNS records and tunnel configurations from memory on a
loopback port. It prints "PORT <n>" once it listens. Tests steer it through
"/_control" (POST a JSON object) and read what it saw through "/_requests".

Control keys: "zones" ({name: id}), "records" (replaces all records),
"fail" ({"METHOD PATH-PREFIX": answer object}), "status" ({same: code}),
"raw" ({same: body text}), "rawhex" ({same: body bytes in hex}), "huge" (list of same: a body over 8 MiB).
"""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"zones": {}, "records": [], "configs": {}, "fail": {}, "status": {}, "raw": {}, "rawhex": {}, "huge": [],
         "requests": [], "next_id": 1}


def matches(rules, method, path):
    for key, value in rules.items():
        m, _, prefix = key.partition(" ")
        if m == method and path.startswith(prefix):
            return value
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def ok(self, result, code=200):
        self.answer(code, {"success": True, "errors": [], "messages": [], "result": result})

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        if path == "/_control":
            with LOCK:
                STATE.update(json.loads(raw or b"{}"))
            return self.ok(None)
        if path == "/_requests":
            with LOCK:
                return self.ok(STATE["requests"])
        if path == "/_state":
            with LOCK:
                return self.ok({"records": STATE["records"], "configs": STATE["configs"]})
        body = json.loads(raw) if raw else None
        with LOCK:
            STATE["requests"].append({"method": method, "path": self.path, "body": body,
                                      "authorization": self.headers.get("Authorization"),
                                      "content_type": self.headers.get("Content-Type"),
                                      "user_agent": self.headers.get("User-Agent")})
            full = self.path
            if full in STATE["huge"] or matches({k: 1 for k in STATE["huge"]}, method, full):
                return self.answer(200, b'{"success":true,"result":"' + b"x" * (8 * 1024 * 1024 + 16) + b'"}')
            raw_answer = matches(STATE["raw"], method, full)
            hex_answer = matches(STATE["rawhex"], method, full)
            if hex_answer is not None:
                return self.answer(matches(STATE["status"], method, full) or 200, bytes.fromhex(hex_answer))
            code = matches(STATE["status"], method, full) or 200
            if raw_answer is not None:
                return self.answer(code, raw_answer.encode())
            fail = matches(STATE["fail"], method, full)
            if fail is not None:
                return self.answer(code, fail)
            return self.route(method, path, query, body, code)

    def route(self, method, path, query, body, code):
        parts = [urllib.parse.unquote(p) for p in path.split("/") if p]
        # /client/v4 prefix is optional
        if parts[:2] == ["client", "v4"]:
            parts = parts[2:]
        if parts == ["zones"] and method == "GET":
            name = query.get("name", [""])[0]
            zid = STATE["zones"].get(name)
            return self.ok([{"id": zid, "name": name}] if zid else [], code)
        if len(parts) >= 3 and parts[0] == "zones" and parts[2] == "dns_records":
            zone = parts[1]
            if len(parts) == 3 and method == "GET":
                found = [r for r in STATE["records"] if r["zone"] == zone]
                for key in ("name", "type"):
                    if key in query:
                        found = [r for r in found if r.get(key) == query[key][0]]
                return self.ok([{k: v for k, v in r.items() if k != "zone"} for r in found], code)
            if len(parts) == 3 and method == "POST":
                rec = dict(body, zone=zone, id="rec%d" % STATE["next_id"])
                STATE["next_id"] += 1
                STATE["records"].append(rec)
                return self.ok({k: v for k, v in rec.items() if k != "zone"}, code)
            if len(parts) == 4:
                for i, r in enumerate(STATE["records"]):
                    if r["zone"] == zone and r["id"] == parts[3]:
                        if method == "DELETE":
                            del STATE["records"][i]
                            return self.ok({"id": parts[3]}, code)
                        if method in ("PUT", "PATCH"):
                            STATE["records"][i] = dict(body, zone=zone, id=parts[3])
                            return self.ok(dict(body, id=parts[3]), code)
                return self.answer(404, {"success": False, "errors": [{"code": 81044, "message": "Record not found"}]})
        if len(parts) == 5 and parts[0] == "accounts" and parts[2] == "cfd_tunnel" and parts[4] == "configurations":
            if method == "PUT":
                STATE["configs"][parts[1] + "/" + parts[3]] = body
                return self.ok({"tunnel_id": parts[3]}, code)
        return self.answer(404, {"success": False, "errors": [{"code": 7003, "message": "No route"}]})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def do_PATCH(self):
        self.handle_any("PATCH")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
