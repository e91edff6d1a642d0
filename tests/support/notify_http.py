"""The receiving end of notification deliveries over HTTP, on http.server.

    notify_http.py PORT SIGNING_KEY [CERT KEY]

Without CERT it is a webhook receiver; with them it serves HTTPS and stands
in for the chat services by the Host header (hooks.slack.com, the Discord
hosts, api.telegram.org). SIGNING_KEY ("-" for none) checks X-Kyv-Signature.

Webhook paths script the answer: /ok gives 200; /s/CODE[/RETRY_AFTER] gives
that status every time (301 with a Location); /seq/C1,C2,... one status per
request to that path, the last repeated (CODE:SECONDS adds a Retry-After).

Every request is recorded with its checks: the signature, the header order
(Content-Type, then X-Kyv-Event equal to the body's kind, X-Kyv-Delivery
equal to its id, the signature last), and the body's key order and
omissions. GET /_records answers the list.
"""

import hashlib
import hmac
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port = int(sys.argv[1])
key = None if sys.argv[2] == "-" else sys.argv[2].encode()
lock = threading.Lock()
records = []
counters = {}

ORDER = ["id", "org", "kind", "level", "stack", "service", "project", "instance", "message", "details", "at",
         "seq", "test"]
DISCORD = {"discord.com", "discordapp.com", "ptb.discord.com", "canary.discord.com"}


def webhook_checks(headers, raw):
    out = {}
    names = [k.lower() for k, _ in headers]
    own = [n for n in names if n in ("content-type", "x-kyv-event", "x-kyv-delivery", "x-kyv-signature")]
    want = ["content-type", "x-kyv-event", "x-kyv-delivery"] + (["x-kyv-signature"] if "x-kyv-signature" in names else [])
    out["own_headers"] = own
    try:
        pairs = json.loads(raw, object_pairs_hook=lambda p: p)
        body = dict(pairs)
        keys = [k for k, _ in pairs]
        out["key_order_ok"] = keys == [k for k in ORDER if k in keys]
        out["omissions_ok"] = body.get("service", None) != "" and all(
            body[k] is not None for k in ("project", "instance", "details") if k in body)
        hv = dict((k.lower(), v) for k, v in headers)
        out["order_ok"] = own == want and names[-1] == want[-1] and hv.get("content-type") == "application/json" \
            and hv.get("x-kyv-event") == body.get("kind") and hv.get("x-kyv-delivery") == body.get("id")
    except ValueError:
        out["key_order_ok"] = out["omissions_ok"] = out["order_ok"] = False
    sig = dict((k.lower(), v) for k, v in headers).get("x-kyv-signature")
    if sig is None:
        out["signature"] = None
    elif key is None:
        out["signature"] = "unexpected"
    else:
        good = "sha256=" + hmac.new(key, raw, hashlib.sha256).hexdigest()
        out["signature"] = "ok" if hmac.compare_digest(good, sig) else "bad"
    return out


def scripted(path):
    parts = path.strip("/").split("/")
    if parts[0] == "s" and len(parts) >= 2:
        return int(parts[1]), (parts[2] if len(parts) > 2 else None)
    if parts[0] == "seq" and len(parts) >= 2:
        codes = parts[1].split(",")
        with lock:
            n = counters.get(path, 0)
            counters[path] = n + 1
        code, _, retry = codes[min(n, len(codes) - 1)].partition(":")
        return int(code), retry or None
    return 200, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_records":
            with lock:
                body = json.dumps(records).encode()
            self.answer(200, body, [("Content-Type", "application/json")])
        else:
            self.answer(404)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        headers = list(self.headers.items())
        host = (self.headers.get("Host") or "").split(":")[0]
        entry = {"arrived_ms": time.time() * 1000, "host": host, "path": self.path, "headers": headers, "body": raw.decode("utf-8", "replace")}
        try:
            entry["json"] = json.loads(raw, object_pairs_hook=lambda p: p)
        except ValueError:
            entry["json"] = None
        if host == "hooks.slack.com":
            code, text, extra = self.slack()
        elif host in DISCORD:
            code, text, extra = self.discord()
        elif host == "api.telegram.org":
            code, text, extra = self.telegram(raw)
        else:
            entry.update(webhook_checks(headers, raw))
            code, retry = scripted(self.path)
            extra = []
            if code == 301:
                extra.append(("Location", "http://127.0.0.1/elsewhere"))
            if retry:
                extra.append(("Retry-After", retry))
            text = b"" if code < 300 else b"scripted %d" % code
        entry["status"] = code
        with lock:
            records.append(entry)
        self.answer(code, text, extra)

    def slack(self):
        if not self.path.startswith("/services/"):
            return 404, b"no_service", []
        if "/gone" in self.path:
            return 404, b"no_service", []
        if "/slow" in self.path:
            return 429, b"rate_limited", [("Retry-After", "30")]
        return 200, b"ok", []

    def discord(self):
        if not self.path.startswith("/api/webhooks/"):
            return 404, b'{"message": "404: Not Found"}', []
        if "/busy" in self.path:
            return 429, b'{"message": "You are being rate limited.", "retry_after": 2}', [("Retry-After", "2")]
        return 204, b"", []

    def telegram(self, raw):
        parts = self.path.split("/")
        token = parts[1][3:] if len(parts) > 2 and parts[1].startswith("bot") else ""
        if token != "123456:good-token_x" or parts[-1] != "sendMessage":
            return 401, b'{"ok": false, "error_code": 401, "description": "Unauthorized"}', []
        body = json.loads(raw)
        if body.get("chat_id") != "-1001234567890":
            return 400, b'{"ok": false, "error_code": 400, "description": "Bad Request: chat not found"}', []
        return 200, json.dumps({"ok": True, "result": {"message_id": 1, "text": body.get("text")}}).encode(), []


class Server(ThreadingHTTPServer):
    request_queue_size = 128  # ten senders at once must not overflow the backlog
    daemon_threads = True


server = Server(("127.0.0.1", port), Handler)
if len(sys.argv) > 4:
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
