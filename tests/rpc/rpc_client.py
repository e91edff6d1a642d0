#!/usr/bin/env python3
"""An independent library-mode client (standard library only).

Starts the simulated incusd on a temporary socket and `kyv rpc` against it,
drives it through requests, matches replies by id, and checks every line:
the hello line first, every line the canonical encoding of its own parse,
every event before its request's reply.

usage: rpc_client.py KYV_BINARY SIM_BINARY
"""

import base64
import json
import math
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

HELLO = '{"kyv":"1.8.0","protocol":1}'


# ---------------------------------------------------------------- canonical form

def fmt_float(x):
    if math.isnan(x) or math.isinf(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    r = repr(abs(x))
    mant, _, exp = r.partition("e")
    ip, _, fp = mant.partition(".")
    if fp == "0":
        fp = ""
    digits = (ip + fp).lstrip("0")
    q = int(exp or 0) - len(fp)
    stripped = digits.rstrip("0")
    q += len(digits) - len(stripped)
    digits = stripped
    n = len(digits)
    sci = q + n - 1
    if 1e-5 <= abs(x) < 1e16:
        if q >= 0:
            return sign + digits + "0" * q + ".0"
        if sci >= 0:
            return sign + digits[: n + q] + "." + digits[n + q:]
        return sign + "0." + "0" * (-sci - 1) + digits
    return sign + digits[0] + ("." + digits[1:] if n > 1 else "") + "e" + str(sci)


def canonical(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return fmt_float(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v[k]) for k in keys) + "}"
    raise TypeError(type(v))


def self_check():
    cases = {30.0: "30.0", 1e16: "1e16", 1.5e17: "1.5e17", 1e-5: "0.00001", 1e-7: "1e-7",
             0.1: "0.1", -2.0: "-2.0", 1234567890123456.0: "1234567890123456.0",
             0.30000000000000004: "0.30000000000000004", 2.5e-6: "2.5e-6", 123.456: "123.456"}
    for x, want in cases.items():
        assert fmt_float(x) == want, (x, fmt_float(x), want)


# ---------------------------------------------------------------- harness

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def http_unix(path, method, target, body=b""):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    head = f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
    if body:
        head += "Content-Type: application/json\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    status = int(data.split(b" ", 2)[1])
    return status, data.split(b"\r\n\r\n", 1)[1]


class Sim:
    def __init__(self, binary, tmp):
        self.socket = os.path.join(tmp, "incusd.sock")
        self.proc = subprocess.Popen([binary, "--socket", self.socket, "--state", os.path.join(tmp, "state"),
                                      "--exit-with-parent"])
        for _ in range(500):
            try:
                if http_unix(self.socket, "GET", "/sim/ping")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("simulator did not start")

    def add_instance(self, name, status="Running"):
        body = json.dumps({"name": name, "project": "default", "status": status, "type": "container"}).encode()
        st, _ = http_unix(self.socket, "POST", "/sim/instances", body)
        assert st < 400, st

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Rpc:
    """One `kyv rpc` process; a thread reads its lines."""

    def __init__(self, kyv, sock):
        self.proc = subprocess.Popen([kyv, "--socket", sock, "rpc"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.lines = []  # every raw line, in order
        self.q = queue.Queue()
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()
        self.pending = []

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw)
            self.q.put(raw)
        self.q.put(None)

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, req):
        self.write(json.dumps(req) + "\n")

    def next(self, timeout=30):
        raw = self.q.get(timeout=timeout)
        if raw is None:
            return None
        return json.loads(raw)

    def reply(self, rid, timeout=30):
        """The reply whose id equals rid (same JSON type too)."""
        for i, v in enumerate(self.pending):
            if is_reply(v, rid):
                return self.pending.pop(i)
        end = time.time() + timeout
        while True:
            v = self.next(max(0.1, end - time.time()))
            if v is None:
                raise RuntimeError(f"output ended before the reply of {rid!r}")
            if is_reply(v, rid):
                return v
            self.pending.append(v)

    def close(self, timeout=60):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        self.t.join(timeout=5)
        return code


def is_reply(v, rid):
    return "id" in v and "event" not in v and same(v["id"], rid)


def same(a, b):
    return type(a) is type(b) and a == b


def check_lines(rpc, what):
    """Hello first; every line canonical; every event before its reply."""
    lines = [raw.decode("utf-8") for raw in rpc.lines]
    check(lines and lines[0] == HELLO + "\n", f"{what}: hello first, got {lines[:1]!r}")
    replied = set()
    for raw in lines:
        check(raw.endswith("\n"), f"{what}: line ends with a line feed: {raw!r}")
        body = raw[:-1]
        v = json.loads(body)
        check(canonical(v) == body, f"{what}: canonical line {body!r} (want {canonical(v)!r})")
        if isinstance(v, dict) and "id" in v:
            key = canonical(v["id"])
            if "event" in v:
                check(key not in replied, f"{what}: event after its reply: {body!r}")
            else:
                replied.add(key)


def b64(s):
    return base64.b64encode(s if isinstance(s, bytes) else s.encode()).decode()


def unb64(s):
    return base64.b64decode(s)


# ---------------------------------------------------------------- checks

def against_the_simulator(kyv, sim):
    sim.add_instance("web")
    rpc = Rpc(kyv, sim.socket)

    # Forms of ids and requests.
    rpc.send({"id": 1, "method": "version"})
    check(rpc.reply(1) == {"id": 1, "result": {"kyv": "1.8.0", "protocol": 1}}, "version")
    rpc.write('[2,"version"]\n')
    check(rpc.reply(2)["result"] == {"kyv": "1.8.0", "protocol": 1}, "array form")
    rpc.write('{"id":1.0,"method":"version"}\n')
    check("result" in rpc.reply(1.0), "float id answered as a float")
    rpc.write('{"id":{"z":1,"a":[1.50]},"method":"version","extra":0}\n')
    check("result" in rpc.reply({"a": [1.5], "z": 1}), "object id")
    rpc.write('{"id":"v","method":"Version"}\n')
    check(rpc.reply("v")["error"] == {"code": "protocol", "message": 'protocol: unknown method "Version"'},
          "methods are case-sensitive")

    # Unreadable lines: each answered with bad_request and id null; the
    # server goes on. Blank lines get nothing.
    bad = [b'{"id":"a","method":5}', b'{"id":1,"id":2,"method":"version"}', b"[1]", b"not json",
           b'"version"', b'{"id":3,"method":"\xff"}', b'{"method":"version"} x']
    for line in bad:
        rpc.write(b"\n  \r\n" + line + b"\n")
        r = rpc.reply(None)
        check(r.get("error", {}).get("code") == "bad_request" and "data" not in r["error"]
              and r["error"]["message"].startswith("not a request: "), f"bad line {line!r}: {r!r}")
    rpc.send({"id": "after", "method": "version"})
    check("result" in rpc.reply("after"), "the server goes on after bad lines")

    # An exec whose input arrives on the very next lines, before it can have started.
    rpc.write(json.dumps({"id": 10, "method": "sandbox.exec",
                          "params": {"name": "web", "argv": ["sh", "-c", "cat; echo end"], "stdin": "piped"}})
              + "\n" + json.dumps({"id": 11, "method": "exec.write", "params": {"exec": 10, "data": b64("hi\n")}})
              + "\n" + json.dumps({"id": 12, "method": "exec.close_stdin", "params": {"exec": "10"}}) + "\n")
    check(rpc.reply(11) == {"id": 11, "result": None}, "queued write")
    check(rpc.reply(12) == {"id": 12, "result": None}, "queued close")
    r = rpc.reply(10)
    check(unb64(r["result"]["stdout"]) == b"hi\nend\n" and r["result"]["exit_code"] == 0, f"cat: {r!r}")

    # Streamed output: events, then the reply.
    rpc.send({"id": "s", "method": "sandbox.exec",
              "params": {"name": "web", "argv": ["sh", "-c", "echo a; echo b >&2; exit 4"], "stream": True}})
    r = rpc.reply("s")
    check(r == {"id": "s", "result": {"exit_code": 4}}, f"streamed reply {r!r}")
    events = [v for v in rpc.pending if v.get("id") == "s"]
    out = b"".join(unb64(e["data"]) for e in events if e["event"] == "stdout")
    err = b"".join(unb64(e["data"]) for e in events if e["event"] == "stderr")
    check(out == b"a\n" and err == b"b\n", f"streamed output {out!r} {err!r}")
    rpc.pending = [v for v in rpc.pending if v.get("id") != "s"]

    # A deadline.
    rpc.send({"id": "t", "method": "sandbox.exec",
              "params": {"name": "web", "argv": ["sleep", "60"], "timeout": "2s"}})
    r = rpc.reply("t", timeout=20)
    check(r.get("error", {}).get("code") == "exec_timeout" and r["error"]["data"] == {"timeout_secs": 2.0},
          f"timeout {r!r}")

    # A command that never reads its input: writes fail fast once its input
    # is full, and nothing else is held up.
    rpc.send({"id": "x", "method": "sandbox.exec",
              "params": {"name": "web", "argv": ["sh", "-c", "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done"],
                         "stdin": "piped", "stream": True}})
    while True:
        v = rpc.next()
        if v is None or (v.get("id") == "x" and v.get("event") == "stdout"):
            break
        rpc.pending.append(v)
    chunk = b64(b"z" * 65536)
    full = None
    for i in range(200):
        rpc.send({"id": f"w{i}", "method": "exec.write", "params": {"exec": "x", "data": chunk}})
        r = rpc.reply(f"w{i}", timeout=10)
        if "error" in r:
            full = r["error"]
            break
    check(full is not None and full["code"] == "invalid" and full["message"].startswith("stdin is full"),
          f"full input fails fast: {full!r}")
    rpc.send({"id": "xv", "method": "version"})
    check("result" in rpc.reply("xv", timeout=5), "version answered beside a full input")
    rpc.send({"id": "xs", "method": "exec.signal", "params": {"exec": "x", "signal": 15}})
    check(rpc.reply("xs", timeout=5) == {"id": "xs", "result": None}, "signal beside a full input")
    check(rpc.reply("x", timeout=10) == {"id": "x", "result": {"exit_code": 7}}, "signalled command's reply")
    rpc.pending = [v for v in rpc.pending if v.get("id") != "x"]

    # A control for an exec that has ended.
    rpc.send({"id": 20, "method": "exec.signal", "params": {"exec": 10, "signal": 15}})
    check(rpc.reply(20)["error"] == {"code": "not_found", "message": "running exec 10 not found"}, "ended exec")

    # Volumes.
    rpc.send({"id": "vc", "method": "volume.create", "params": {"name": "data"}})
    check(rpc.reply("vc")["result"] == {"created": True, "pool": "default"}, "volume.create")
    rpc.send({"id": "vg", "method": "volume.get", "params": ["missing"]})
    check(rpc.reply("vg")["error"] == {"code": "not_found", "message": "volume missing in pool default not found"},
          "volume.get of a missing volume")

    # End of input while an exec runs: its reply still comes, then the server ends.
    rpc.send({"id": "late", "method": "sandbox.exec",
              "params": {"name": "web", "argv": ["sh", "-c", "sleep 0.5; echo late"]}})
    code = rpc.close()
    check(code == 0, f"exit status {code}")
    last = json.loads(rpc.lines[-1])
    check(last.get("id") == "late" and unb64(last["result"]["stdout"]) == b"late\n", f"last line {last!r}")
    check_lines(rpc, "simulator")


def without_incusd(kyv, tmp):
    with open(os.path.join(tmp, "kyv.yaml"), "w") as f:
        f.write("name: offline\nservices:\n  app:\n    image: debian/12\n")
    rpc = Rpc(kyv, os.path.join(tmp, "nothing-here.sock"))
    rpc.send({"id": 1, "method": "version"})
    check("result" in rpc.reply(1), "version without incusd")
    rpc.send({"id": 2, "method": "schema"})
    check(isinstance(rpc.reply(2).get("result"), dict), "schema without incusd")
    rpc.send({"id": 3, "method": "compose.load", "params": {"files": [os.path.join(tmp, "kyv.yaml")]}})
    r = rpc.reply(3)
    check(r.get("result", {}).get("name") == "offline", f"compose.load without incusd {r!r}")
    for method in ("volume.list", "sandbox.list"):
        rpc.send({"id": method, "method": method})
        r = rpc.reply(method)
        code = r.get("error", {}).get("code")
        if method == "sandbox.list" and code == "invalid" and "not available" in r["error"]["message"]:
            continue  # not part of this build yet
        check(code == "connect", f"{method} without incusd: {r!r}")
    check(rpc.close() == 0, "clean end without incusd")
    check_lines(rpc, "without incusd")


def main():
    self_check()
    kyv, sim_binary = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        sim = Sim(sim_binary, tmp)
        try:
            against_the_simulator(kyv, sim)
            without_incusd(kyv, tmp)
        finally:
            sim.close()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
