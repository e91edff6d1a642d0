#!/usr/bin/env python3
"""A stand-in for a git forge, for tests of git sources, webhooks and
commit statuses.

One process, two loopback listeners: plain HTTP on --http-port and HTTPS on
--https-port (with --cert and --key). It prints "PORT <http port>" once both
listen. Tests steer it through "POST /_control" (a JSON object merged into
its settings) and read what it saw at "GET /_requests".

It speaks:
- git smart HTTP for /{owner}/{repo}.git/... by running git's own
  git-http-backend as CGI over the bare repositories under --repos;
  receive-pack is refused. Settings: "private" ({"owner/repo": [[user,
  token], ...]} or {"owner/repo": {user: token}}: 401 unless Basic credentials name a listed pair), "stall"
  ({"owner/repo": N}: an upload-pack answer stops after N bytes and hangs),
  "redirect" ({"owner/repo": port}: 302 to the same path on that port).
- the commit-status API, POST {/api/v3|/api/v1}/repos/{owner}/{repo}/
  statuses/{sha} (GitHub's "Bearer" and Gitea's "token" schemes).
  Settings: "tokens" ({"github": token, "gitea": token}), "status_repos"
  (the "owner/repo" names it knows), "answers" ({path: {"status": n,
  "body": text, "size": bytes}}), "delay" (seconds before answering),
  "status_redirect" ({path: port}: 307 there).
- a webhook sender, POST /_send {url, provider, event, payload, secret,
  delivery, no_delivery}: signs and posts the payload as that forge does
  (without its delivery id when no_delivery is true) and answers
  {"status": n, "body": text}.

Each request is recorded raw: the port, the method, the path as sent, the
headers in order and (except for git's packs) the body text; git requests
also carry "sent", the bytes git-http-backend answered.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import select
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "private": {},
    "stall": {},
    "redirect": {},
    "tokens": {},
    "status_repos": [],
    "answers": {},
    "delay": 0,
    "status_redirect": {},
    "requests": [],
    "statuses": 0,
}
REPOS = ""


def setting(name):
    with LOCK:
        return STATE[name]


def git_repo_of(path):
    """("owner/repo", rest) for a git path /owner/repo.git/rest, else None."""
    parts = path.split("/")
    if len(parts) < 4 or not parts[2].endswith(".git"):
        return None
    return parts[1] + "/" + parts[2][:-4], "/".join(parts[3:])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, code, body, headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(code)
        has_type = False
        for k, v in headers:
            has_type = has_type or k.lower() == "content-type"
            self.send_header(k, v)
        if not has_type:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, body, binary):
        entry = {
            "port": self.server.server_address[1],
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": "" if binary else body.decode("utf-8", "replace"),
            "body_len": len(body),
        }
        with LOCK:
            STATE["requests"].append(entry)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def handle_any(self):
        body = self.read_body()
        path, _, query = self.path.partition("?")
        if path == "/_control":
            with LOCK:
                STATE.update(json.loads(body or b"{}"))
            return self.send(200, {"ok": True})
        if path == "/_requests":
            with LOCK:
                return self.send(200, STATE["requests"])
        if path == "/_send":
            return self.send(200, send_webhook(json.loads(body)))
        git = git_repo_of(path)
        self.record(body, git is not None)
        if git:
            return self.git(git[0], git[1], query, body)
        if path.startswith("/api/v3/") or path.startswith("/api/v1/"):
            return self.status_api(path, body)
        self.send(404, {"message": "Not Found"})

    # ---- git smart HTTP ----

    def git(self, repo, rest, query, body):
        target = setting("redirect").get(repo)
        if target:
            scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
            where = "%s://127.0.0.1:%d%s" % (scheme, target, self.path)
            return self.send(302, b"", [("Location", where)])
        if "git-receive-pack" in rest or "service=git-receive-pack" in query:
            return self.send(403, b"forbidden\n", [("Content-Type", "text/plain")])
        pairs = setting("private").get(repo)
        if pairs is not None and not self.authorized(pairs):
            return self.send(401, b"authentication required\n",
                             [("Content-Type", "text/plain"), ("WWW-Authenticate", 'Basic realm="forge"')])
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": REPOS,
            "GIT_HTTP_EXPORT_ALL": "1",
            "PATH_INFO": self.path.partition("?")[0],
            "QUERY_STRING": query,
            "REQUEST_METHOD": self.command,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": self.client_address[0],
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_PROTOCOL": "HTTP/1.1",
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["HTTP_GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        done = subprocess.run(["git", "http-backend"], input=body, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = done.stdout.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        with LOCK:
            STATE["requests"][-1]["sent"] = len(payload)
        stall = setting("stall").get(repo)
        if stall is not None and "git-upload-pack" in self.path and self.command == "POST":
            return self.stall(status, headers, payload, stall)
        self.send(status, payload, headers)

    def authorized(self, pairs):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            return False
        try:
            user, _, token = base64.b64decode(auth[6:]).decode().partition(":")
        except Exception:
            return False
        if isinstance(pairs, dict):
            pairs = pairs.items()
        return [user, token] in [list(p) for p in pairs]

    def stall(self, status, headers, payload, after):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload[:after])
        self.wfile.flush()
        # Hang until the client goes away.
        while True:
            ready, _, _ = select.select([self.connection], [], [], 1.0)
            if ready:
                try:
                    if not self.connection.recv(1):
                        break
                except OSError:
                    break
        self.close_connection = True

    # ---- commit statuses ----

    def status_api(self, path, body):
        redirect = setting("status_redirect").get(path)
        if redirect:
            return self.send(307, b"", [("Location", "http://127.0.0.1:%d%s" % (redirect, path))])
        delay = setting("delay")
        if delay:
            time.sleep(delay)
        answer = setting("answers").get(path)
        if answer:
            data = answer.get("body", "").encode()
            if answer.get("size"):
                data = b"x" * answer["size"]
            return self.send(answer.get("status", 200), data, [("Content-Type", "text/plain")])
        dialect = "github" if path.startswith("/api/v3/") else "gitea"
        parts = path.split("/")
        # /api/vN/repos/OWNER/REPO/statuses/SHA
        if self.command != "POST" or len(parts) != 8 or parts[3] != "repos" or parts[6] != "statuses":
            return self.send(404, {"message": "Not Found"})
        scheme = "Bearer " if dialect == "github" else "token "
        token = setting("tokens").get(dialect)
        if token is None or self.headers.get("Authorization") != scheme + token:
            return self.send(401, {"message": "Bad credentials"})
        repo = urllib.request.unquote(parts[4]) + "/" + urllib.request.unquote(parts[5])
        if repo not in setting("status_repos"):
            return self.send(404, {"message": "Not Found"})
        if self.headers.get("Content-Type") != "application/json" or self.headers.get("Accept") != "application/json":
            return self.send(415, {"message": "Unsupported Media Type"})
        try:
            value = json.loads(body)
        except ValueError:
            return self.send(400, {"message": "Problems parsing JSON"})
        if not isinstance(value, dict) or value.get("state") not in ("pending", "success", "failure", "error") or \
                not isinstance(value.get("context"), str) or not isinstance(value.get("description"), str):
            return self.send(422, {"message": "Validation Failed"})
        with LOCK:
            STATE["statuses"] += 1
            ident = STATE["statuses"]
        self.send(201, {"id": ident, "state": value["state"], "context": value["context"],
                        "description": value["description"], "target_url": value.get("target_url"),
                        "created_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())})


def send_webhook(ask):
    """Posts a delivery signed as the named forge does."""
    payload = ask.get("payload", "")
    data = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
    secret = ask.get("secret", "").encode()
    provider = ask.get("provider", "github")
    event = ask.get("event", "push")
    delivery = ask.get("delivery") or str(uuid.uuid4())
    sig = hmac.new(secret, data, hashlib.sha256).hexdigest()
    if ask.get("upper"):
        sig = sig.upper()
    headers = [("Content-Type", "application/json")]
    url = ask["url"]
    github = [("X-GitHub-Event", event), ("X-GitHub-Delivery", delivery), ("X-Hub-Signature-256", "sha256=" + sig)]
    gitea = [("X-Gitea-Event", event), ("X-Gitea-Delivery", delivery), ("X-Gitea-Signature", sig)]
    if provider == "github":
        legacy = hmac.new(secret, data, hashlib.sha1).hexdigest()
        headers += github + [("X-Hub-Signature", "sha1=" + legacy), ("User-Agent", "GitHub-Hookshot/standin")]
    elif provider == "gitea":
        headers += gitea + github + [("User-Agent", "Go-http-client/1.1")]
    elif provider == "forgejo":
        headers += [("X-Forgejo-Event", event), ("X-Forgejo-Delivery", delivery), ("X-Forgejo-Signature", sig)]
        headers += gitea + github
    elif provider == "forgejo-only":
        headers += [("X-Forgejo-Event", event), ("X-Forgejo-Delivery", delivery), ("X-Forgejo-Signature", sig)]
    elif provider == "gitlab":
        headers += [("X-Gitlab-Event", event), ("X-Gitlab-Token", ask.get("secret", "")),
                    ("X-Gitlab-Event-UUID", delivery), ("User-Agent", "GitLab/standin")]
    elif provider == "generic":
        url += ("&" if "?" in url else "?") + "token=" + ask.get("secret", "")
    if ask.get("no_delivery"):
        # A replay that leaves the delivery's id out.
        headers = [(k, v) for k, v in headers if not k.endswith("-Delivery") and k != "X-Gitlab-Event-UUID"]
    for k, v in ask.get("headers", []):
        headers.append((k, v))
    req = urllib.request.Request(url, data=data, method="POST")
    for k, v in headers:
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return {"status": r.status, "body": r.read().decode("utf-8", "replace")}
    except urllib.error.HTTPError as e:
        return {"status": e.code, "body": e.read().decode("utf-8", "replace")}
    except OSError as e:
        return {"status": 0, "body": str(e)}


def sys_stdout_line(text):
    os.write(1, (text + "\n").encode())


def main():
    global REPOS
    p = argparse.ArgumentParser()
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--https-port", type=int)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--repos", required=True)
    a = p.parse_args()
    REPOS = a.repos
    servers = [ThreadingHTTPServer(("127.0.0.1", a.http_port), Handler)]
    if a.https_port:
        tls = ThreadingHTTPServer(("127.0.0.1", a.https_port), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)
    for s in servers:
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    sys_stdout_line("PORT %d" % a.http_port)
    threading.Event().wait()  # until the test ends us


if __name__ == "__main__":
    main()
