#!/usr/bin/env python3
"""Load drivers for `kyv serve` on its unix socket, rerunnable by hand.

  serve_load.py burst [--streams N] [--build DIR | --socket PATH]
      Opens N `GET /api/v1/events` streams at once (one asyncio gather) and
      counts how each began: "200", another status, or the exception.

  serve_load.py soak [--clients N] [--minutes M] [--build DIR]
      N clients in a loop of mixed calls (reads of every kind, MCP, event
      streams opened and left, the OpenAPI document, scaling a stack) for M
      minutes, sampling the daemon's RSS and threads every 5 s. Prints the
      RSS after the first minute and at the end, and their ratio.

With --build (default build-bench) the driver starts the simulator and the
daemon from that build in a temporary directory of its own and stops them
at the end; with --socket it drives a daemon that is already running.
Each run prints one JSON line last.
"""

import argparse
import asyncio
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def rss_and_threads(pid):
    rss_kb, threads = 0, 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss_kb / 1024.0, threads


class Daemon:
    """The simulator and `kyv serve` of a build, in a directory of their own."""

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.work = tempfile.mkdtemp(prefix="kyv-load-")
        self.sim = None
        self.serve = None
        self.socket = os.path.join(self.work, "run", "kyv", "serve.sock")

    def __enter__(self):
        kyv = os.path.join(self.build, "src", "kyv")
        sim = os.path.join(self.build, "tools", "incusd-sim", "incusd-sim")
        for b in (kyv, sim):
            if not os.access(b, os.X_OK):
                sys.exit(f"serve_load: {b} is missing; build it first (make bench)")
        incus = os.path.join(self.work, "incusd.sock")
        env = dict(os.environ)
        for k in ("INCUS_PROJECT", "KYV_ORG", "KYV_URL", "KYV_TOKEN", "KYV_SERVE_STATE_DIR"):
            env.pop(k, None)
        env.update(
            INCUS_SOCKET=incus,
            XDG_RUNTIME_DIR=os.path.join(self.work, "run"),
            XDG_STATE_HOME=os.path.join(self.work, "state-home"),
            KYV_DNS_DIR=os.path.join(self.work, "dns"),
            KYV_SECRETS_CONFIG=os.path.join(self.work, "secrets.toml"),
            KYV_SERVE_SOCKET=self.socket,
        )
        for d in ("run", "state-home", "dns"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        self.log = open(os.path.join(self.work, "serve.log"), "wb")
        self.sim = subprocess.Popen(
            [sim, "--socket", incus, "--state", os.path.join(self.work, "sim"), "--exit-with-parent"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait(lambda: os.path.exists(incus), "the simulator")
        http_unix(incus, "POST", "/sim/images", {"aliases": ["base"], "type": "container"})
        self.serve = subprocess.Popen([kyv, "serve", "--state-dir", os.path.join(self.work, "serve")],
                                      env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self._wait(lambda: self._healthy(), "kyv serve")
        self.pid = self.serve.pid
        return self

    def _healthy(self):
        if self.serve.poll() is not None:
            sys.exit(f"serve_load: kyv serve exited with {self.serve.returncode}; see {self.log.name}")
        try:
            return http_unix(self.socket, "GET", "/healthz", timeout=2)[0] == 200
        except OSError:
            return False

    @staticmethod
    def _wait(ok, what):
        until = time.monotonic() + 60
        while not ok():
            if time.monotonic() > until:
                sys.exit(f"serve_load: {what} did not come up")
            time.sleep(0.05)

    def __exit__(self, *exc):
        for p in (self.serve, self.sim):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        subprocess.run(["rm", "-rf", self.work], check=False)


def http_unix(path, method, target, body=None, timeout=30):
    """One blocking request; (status, body)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s.sendall(head.encode() + b"\r\n" + data)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    status = int(out.split(b" ", 2)[1]) if out.startswith(b"HTTP/1.1 ") else 0
    return status, out.partition(b"\r\n\r\n")[2]


async def request(path, method, target, body=None, read_for=None):
    """One request; its status (0 when no status line came). With read_for,
    a stream is read for that many seconds and then left."""
    reader, writer = await asyncio.open_unix_connection(path, limit=1 << 20)
    try:
        data = b"" if body is None else json.dumps(body).encode()
        head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        writer.write(head.encode() + b"\r\n" + data)
        await writer.drain()
        line = await reader.readline()
        status = int(line.split(b" ", 2)[1]) if line.startswith(b"HTTP/1.1 ") else 0
        if read_for is None:
            await reader.read()
        else:
            try:
                await asyncio.wait_for(reader.read(), read_for)
            except asyncio.TimeoutError:
                pass
        return status
    finally:
        writer.close()


async def burst(args, socket_path):
    held = []

    async def one():
        reader, writer = await asyncio.open_unix_connection(socket_path)
        writer.write(b"GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n")
        await writer.drain()
        line = await asyncio.wait_for(reader.readline(), 120)
        held.append(writer)
        return line.split(b" ", 2)[1].decode() if line.startswith(b"HTTP/1.1 ") else "no status line"

    began = time.monotonic()
    results = await asyncio.gather(*(one() for _ in range(args.streams)), return_exceptions=True)
    took = time.monotonic() - began
    counts = {}
    for r in results:
        key = type(r).__name__ if isinstance(r, BaseException) else r
        counts[key] = counts.get(key, 0) + 1
    for w in held:
        w.close()
    return {"mode": "burst", "streams": args.streams, "outcomes": counts, "seconds": round(took, 2)}


# The mix of the soak: (weight, method, target, body, seconds a stream is read).
MIX = [
    (6, "POST", "/api/v1/tools/whoami", {}, None),
    (6, "POST", "/api/v1/tools/overview", {}, None),
    (6, "POST", "/api/v1/tools/stack_list", {}, None),
    (6, "POST", "/api/v1/tools/stack_status", {"name": "soak"}, None),
    (4, "POST", "/api/v1/tools/stack_logs", {"name": "soak", "service": "web", "lines": 50}, None),
    (4, "POST", "/api/v1/tools/org_list", {}, None),
    (4, "POST", "/api/v1/tools/sandbox_list", {}, None),
    (4, "POST", "/api/v1/tools/instance_list", {}, None),
    (3, "POST", "/api/v1/tools/audit_list", {"limit": 50}, None),
    (3, "POST", "/api/v1/tools/events", {"limit": 100}, None),
    (3, "GET", "/api/v1/tools", None, None),
    (2, "GET", "/api/v1/openapi.json", None, None),
    (4, "GET", "/healthz", None, None),
    (3, "POST", "/mcp", {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}, None),
    (3, "POST", "/mcp", {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                         "params": {"name": "stack_status", "arguments": {"name": "soak"}}}, None),
    (3, "GET", "/api/v1/events", None, 2.0),
]

COMPOSE = "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    deploy:\n      replicas: {}\n"


async def soak(args, socket_path, pid):
    status, body = http_unix(socket_path, "POST", "/api/v1/tools/stack_deploy",
                             {"name": "soak", "compose": COMPOSE.format(2), "wait": True}, timeout=300)
    if status != 200:
        sys.exit(f"serve_load: stack_deploy answered {status}: {body[:400]!r}")
    weights = [m[0] for m in MIX]
    counts = {}
    latencies = []
    stop_at = time.monotonic() + args.minutes * 60
    rng = random.Random(1)

    async def client():
        while time.monotonic() < stop_at:
            _, method, target, body, read_for = rng.choices(MIX, weights)[0]
            t0 = time.monotonic()
            try:
                s = await request(socket_path, method, target, body, read_for)
                key = str(s)
            except Exception as e:  # every failure counts, by its kind
                key = type(e).__name__
            if read_for is None:
                latencies.append(time.monotonic() - t0)
            counts[key] = counts.get(key, 0) + 1

    async def writer():
        # The stack scaled back and forth: rollouts, events and records.
        n = 0
        while time.monotonic() < stop_at:
            n += 1
            try:
                s = await request(socket_path, "POST", "/api/v1/tools/stack_scale",
                                  {"name": "soak", "service": "web", "replicas": 1 + n % 2})
                key = f"scale {s}"
            except Exception as e:  # counted as the clients' are
                key = f"scale {type(e).__name__}"
            counts[key] = counts.get(key, 0) + 1
            await asyncio.sleep(5)

    samples = []

    async def sampler():
        t0 = time.monotonic()
        while time.monotonic() < stop_at + 1:
            rss, threads = rss_and_threads(pid)
            samples.append((round(time.monotonic() - t0), round(rss, 1), threads))
            await asyncio.sleep(5)

    await asyncio.gather(sampler(), writer(), *(client() for _ in range(args.clients)))
    # After the load: the threads the daemon keeps, and its RSS at rest.
    await asyncio.sleep(10)
    rest_rss, rest_threads = rss_and_threads(pid)
    first_minute = next((s[1] for s in samples if s[0] >= 60), samples[-1][1])
    end = samples[-1][1]
    latencies.sort()
    p = lambda q: round(latencies[int(q * (len(latencies) - 1))], 3) if latencies else None
    return {"mode": "soak", "clients": args.clients, "minutes": args.minutes, "answers": counts,
            "p50_s": p(0.5), "p99_s": p(0.99), "rss_mb_start": samples[0][1], "rss_mb_first_minute": first_minute,
            "rss_mb_end": end, "rss_mb_max": max(s[1] for s in samples),
            "end_over_first_minute": round(end / first_minute, 3), "rss_mb_at_rest": round(rest_rss, 1),
            "threads_at_rest": rest_threads, "samples": samples}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=["burst", "soak"])
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--socket")
    ap.add_argument("--pid", type=int, help="the daemon's process, with --socket (soak)")
    ap.add_argument("--streams", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--minutes", type=float, default=10)
    args = ap.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def run(socket_path, pid):
        if args.mode == "burst":
            return asyncio.run(burst(args, socket_path))
        return asyncio.run(soak(args, socket_path, pid))

    if args.socket:
        if args.mode == "soak" and not args.pid:
            sys.exit("serve_load: soak with --socket needs --pid")
        out = run(args.socket, args.pid)
    else:
        with Daemon(args.build) as d:
            out = run(d.socket, d.pid)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
