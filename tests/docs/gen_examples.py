"""Examples for the HTTP and accounts references, from real calls: each
family of tools gets a request and the answer a daemon gave it, and so do
each group of accounts routes and the routes that are not tools (a stream's
first event). Values that differ from run to run (times,
addresses, ids made at random, tokens) are shown as <placeholders>, so the
pages stay the same from one build to the next."""
import json
import re
import subprocess
import urllib.error
import urllib.request

# The calls, in order: (tool, arguments, shown). A call not shown only sets
# up what a later one reads, and must succeed. Each family's first shown
# call is its example.
TOOL_CALLS = [
    ("whoami", {}, True),
    ("guide", {"topic": "cli"}, True),
    ("org_get", {}, True),
    ("project_create", {"name": "ex-shop"}, True),
    ("environment_create", {"project": "ex-shop", "name": "staging"}, True),
    ("secret_create", {"name": "ex-api-key", "value": "c2VjcmV0"}, True),
    ("app_create", {"name": "ex-web", "project": "ex-shop", "source": {"image": "docker:nginx"}, "port": 80}, False),
    ("app_get", {"name": "ex-web"}, True),
    ("stack_validate", {"name": "ex-site", "compose": "services:\n  web:\n    image: images:debian/12\n"
                                                     "    deploy: {replicas: 2}\n"}, True),
    ("database_list", {}, True),
    ("job_list", {}, True),
    ("backup_destination_list", {}, True),
    ("build_list", {}, True),
    ("registry_list", {}, True),
    ("template_get", {"template": "builtin/whoami"}, True),
    ("notification_channel_list", {}, True),
    ("monitor_list", {}, True),
    ("volume_list", {}, True),
    ("sandbox_list", {}, True),
    ("instance_list", {}, True),
    ("preview_list", {"name": "ex-web"}, True),
    ("workspace_list", {}, True),
    ("ingress_status", {}, True),
    ("events", {"limit": 1}, True),
    ("history_query", {"kind": "project_create", "limit": 1}, True),
    ("audit_list", {"action": "project_create", "limit": 1}, True),
    ("metrics_query", {"metric": "cpu", "range": "1h"}, True),
    ("overview", {}, True),
    ("server_list", {}, True),
    ("host_policy", {}, True),
    ("superadmin_list", {}, True),
    ("agent_identity_list", {}, True),
    ("user_list", {}, True),
    ("member_list", {}, True),
    ("invitation_list", {}, True),
    ("token_list", {}, True),
    ("session_list", {}, True),
    ("ssh_key_list", {}, True),
]

# The first user's sign-in, and the password the accounts calls change it to.
EMAIL = "ex@example.com"
PASSWORD = "a long passphrase"
NEW_PASSWORD = "another long passphrase"

# Accounts routes, in order: (method, path, body, shown). The session cookie
# of the sign-in is sent with the ones after it.
ACCOUNT_CALLS = [
    ("GET", "/api/v1/auth/setup", None, True),
    ("GET", "/api/v1/auth/providers", None, True),
    ("POST", "/api/v1/auth/login", {"email": EMAIL, "password": PASSWORD}, True),
    ("GET", "/api/v1/auth/me", None, True),
    ("GET", "/api/v1/auth/sessions", None, True),
    ("POST", "/api/v1/auth/tokens", {"name": "ci", "org": "default", "expires": "90d", "scopes": ["deploy"]}, True),
    ("GET", "/api/v1/auth/tokens", None, False),
    ("POST", "/api/v1/auth/invitations", {"org": "default", "email": "bob@example.com", "role": "member"}, True),
    ("GET", "/api/v1/auth/orgs/default/members", None, True),
    ("GET", "/api/v1/auth/ssh-keys", None, True),
    ("GET", "/api/v1/auth/passkeys", None, True),
    ("GET", "/api/v1/auth/identities", None, True),
    ("GET", "/api/v1/auth/admin/users", None, True),
    ("GET", "/api/v1/auth/edge", None, True),
    ("POST", "/api/v1/auth/oauth/github/start", {"intent": "login"}, True),
    ("POST", "/api/v1/auth/password-reset/request", {"email": EMAIL}, True),
    ("POST", "/api/v1/auth/password", {"current_password": PASSWORD, "new_password": NEW_PASSWORD}, True),
    ("POST", "/api/v1/auth/logout", None, True),
]

# The routes that are not one tool each, in order: (route as the OpenAPI
# document names it, method, path, body), called on the unix socket after
# the tools; a stream needs a session, so it is read on the TCP listener
# signed in as the first user. A stream's example is its first event.
SURFACE_CALLS = [
    ("/healthz", "GET", "/healthz", None),
    ("/mcp", "POST", "/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                              "params": {"name": "whoami", "arguments": {}}}),
    ("/orgs/{org}/mcp", "POST", "/orgs/default/mcp", {"jsonrpc": "2.0", "id": 2, "method": "ping"}),
    ("/orgs/{org}/api/v1/tools/{tool}", "POST", "/orgs/default/api/v1/tools/project_list", {}),
    ("/orgs/{org}/api/v1/workspace/settings", "GET", "/orgs/default/api/v1/workspace/settings", None),
    ("/api/v1/audit/stream", "GET", "/api/v1/audit/stream?after=0", None),
]
STREAMS = ("/api/v1/audit/stream", "/api/v1/history/stream", "/api/v1/events")

TIME_KEYS = re.compile(r"(^|_)(at|since|until|time|from|to|started|finished|created|updated|expires|last_active|"
                       r"last_used|age|age_s|age_secs|uptime|duration_ms|took_ms|next_run|next|seq|events_seq|"
                       r"request_id|token|secret|fingerprint|hwaddr|seen|last_seen|user_agent)$")
# The host's own figures: they are this machine's, not kyv's.
HOST_KEYS = ("cpu", "mem", "disk", "net", "load", "swap")
VARYING = [
    (re.compile(r"\b\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z\b"), "<time>"),
    (re.compile(r"\b127\.0\.0\.1:\d+"), "127.0.0.1:<port>"),
    (re.compile(r"\b(?!127\.0\.0\.1\b)(?:\d{1,3}\.){3}\d{1,3}(/\d+)?\b"), "<address>"),
    (re.compile(r"\bkyv_(tok|inv|sess|setup)_[A-Za-z0-9_-]+"), r"kyv_\1_<token>"),
    (re.compile(r"\b[0-9a-f]{64}\b"), "<sha256>"),
    (re.compile(r"local\(uid \d+\)"), "local(uid <uid>)"),
    (re.compile(r"/tmp/kyv-docs\.[^/\s\"]+"), "<state root>"),
]


def masked(value, key=""):
    """`value` with what changes between runs replaced by placeholders, and
    long lists and texts cut short."""
    # A host figure or rate is null (a series empty) until it is first
    # measured: either reads as its placeholder.
    measured = key.endswith(("_pct", "_bytes", "_ms", "_secs", "_rate")) or key.startswith(HOST_KEYS)
    if isinstance(value, dict):
        return {k: masked(v, k) for k, v in value.items()}
    if isinstance(value, list):
        if (not value and measured and key.endswith(("_history", "_cores"))) or \
                (value and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value)):
            return f"<{key or 'numbers'}>"
        out = [masked(v, key) for v in value[:2]]
        if len(value) > 2:
            out.append(f"<{len(value) - 2} more>")
        return out
    if value is None and measured:
        return f"<{key}>"
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, (int, float)):
        if TIME_KEYS.search(key) or measured or key in ("memory", "rows", "written", "processes"):
            return f"<{key}>"
        if isinstance(value, float):
            return "<number>"
        return value
    if isinstance(value, str):
        if TIME_KEYS.search(key) and value:
            return f"<{key}>"
        for pattern, to in VARYING:
            value = pattern.sub(to, value)
        if len(value) > 240:
            value = value[:240] + "…"
        return value
    return value


def tool_examples(d):
    """{family: (tool, arguments, status, answer)} from real calls to the
    daemon `d` on its unix socket (the trusted local user)."""
    out = {}
    for tool, args, shown in TOOL_CALLS:
        family = tool.split("_", 1)[0]
        got = subprocess.run(["curl", "-sS", "--max-time", "60", "--unix-socket", d.socket, "-H",
                              "Content-Type: application/json", "-d", json.dumps(args), "-w", "\n%{http_code}",
                              f"http://kyv/api/v1/tools/{tool}"], capture_output=True, check=True).stdout.decode()
        text, _, status = got.rpartition("\n")
        if not shown and status != "200":
            raise RuntimeError(f"{tool}, which a later example needs, failed: {text}")
        if not shown or family in out:
            continue
        out[family] = (tool, args, int(status), masked(json.loads(text)))
    return out


def account_examples(d, kyv, env):
    """{group: (method, path, body, status, answer)} from real calls on the
    daemon's TCP listener, signed in as a first user made on the host."""
    subprocess.run([kyv, "user", "create", EMAIL], input=(PASSWORD + "\n").encode(), env=env,
                   capture_output=True, check=True)
    cookie = None
    out = {}
    for method, path, body, shown in ACCOUNT_CALLS:
        req = urllib.request.Request(f"http://127.0.0.1:{d.serve_port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode())
        req.add_header("Content-Type", "application/json")
        req.add_header("X-Kyv-Csrf", "1")
        if cookie:
            req.add_header("Cookie", cookie)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                status, text = r.status, r.read()
                set_cookie = r.headers.get("Set-Cookie")
        except urllib.error.HTTPError as e:
            status, text, set_cookie = e.code, e.read(), None
        if set_cookie:
            cookie = set_cookie.split(";", 1)[0]
        rest = path[len("/api/v1/auth/"):]
        group = rest.split("/", 1)[0] or "auth"
        if not shown or group in out:
            continue
        answer = masked(json.loads(text)) if text else None
        out[group] = (method, path, masked(body) if body else None, status, answer)
    return out


def session(d, password):
    """The session cookie of the first user signed in on the TCP listener."""
    req = urllib.request.Request(f"http://127.0.0.1:{d.serve_port}/api/v1/auth/login", method="POST",
                                 data=json.dumps({"email": EMAIL, "password": password}).encode())
    req.add_header("Content-Type", "application/json")
    req.add_header("X-Kyv-Csrf", "1")
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.headers["Set-Cookie"].split(";", 1)[0]


def first_event(d, path, cookie):
    """The first server-sent event of the stream at `path` on the daemon's
    TCP listener, as text with its data masked; the stream is closed once it
    has come."""
    proc = subprocess.Popen(["curl", "-sSN", "--max-time", "60", "-H", f"Cookie: {cookie}",
                             f"http://127.0.0.1:{d.serve_port}{path}"], stdout=subprocess.PIPE)
    lines = []
    try:
        for raw in proc.stdout:
            line = raw.decode().rstrip("\n")
            if line.startswith(":"):
                continue  # a keep-alive comment
            if not line and any(x.startswith("data:") for x in lines):
                break
            if line:
                lines.append(line)
    finally:
        proc.kill()
        proc.wait()
    if not any(x.startswith("data:") for x in lines):
        raise RuntimeError(f"{path} sent no event")
    out = []
    for line in lines:
        field, _, value = line.partition(": ")
        if field == "data":
            value = json.dumps(masked(json.loads(value)), sort_keys=True, ensure_ascii=False)
        elif field == "id":
            value = "<id>"
        out.append(f"{field}: {value}")
    return "\n".join(out)


def surface_examples(d):
    """{route: (method, path, body, status, answer)} from real calls to the
    daemon `d`, keyed by the route as the OpenAPI document names it; after
    account_examples, whose first user it signs in as."""
    out = {}
    cookie = None
    for route, method, path, body in SURFACE_CALLS:
        if route in STREAMS:
            cookie = cookie or session(d, NEW_PASSWORD)
            out[route] = (method, path, None, 200, first_event(d, path, cookie))
            continue
        cmd = ["curl", "-sS", "--max-time", "60", "--unix-socket", d.socket, "-X", method, "-o", "-",
               "-w", "\n%{http_code}", f"http://kyv{path}"]
        if body is not None:
            cmd[1:1] = ["-H", "Content-Type: application/json", "-d", json.dumps(body)]
        text, _, status = subprocess.run(cmd, capture_output=True, check=True).stdout.decode().rpartition("\n")
        out[route] = (method, path, body, int(status), masked(json.loads(text)) if text else None)
    return out


def block(request_line, body, status, answer):
    text = request_line
    if body is not None:
        text += "\n" + json.dumps(body, indent=2, sort_keys=True)
    text += f"\n\nHTTP {status}\n" if status else "\n\n"
    if isinstance(answer, str):
        text += answer
    elif answer is not None:
        text += json.dumps(answer, indent=2, sort_keys=True, ensure_ascii=False)
    return "```\n" + text.rstrip("\n") + "\n```\n"
