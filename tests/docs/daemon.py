"""The simulator and `kyv serve`, started the way scripts/demo starts them,
for the manual's checks: a temporary directory holds the simulator's socket,
the daemon's state and the environment a user has after getting started."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    def __init__(self, kyv, sim, netns=True, serve_args=(), wrapper=()):
        self.kyv = os.path.realpath(kyv)
        self.sim = os.path.realpath(sim)
        self.work = tempfile.mkdtemp(prefix="kyv-docs.")
        self.netns = netns
        self.serve_args = list(serve_args)
        self.wrapper = list(wrapper)  # what the simulator and the daemon run under
        self.procs = []
        w = self.work
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("KYV_") and k not in ("INCUS_PROJECT",)}
        self.serve_port = free_port()
        self.env.update({
            "PATH": os.path.dirname(self.kyv) + os.pathsep + self.env.get("PATH", "/usr/bin:/bin"),
            "INCUS_SOCKET": f"{w}/incusd.sock",
            "XDG_RUNTIME_DIR": f"{w}/run",
            "XDG_STATE_HOME": f"{w}/state-home",
            "KYV_DNS_DIR": f"{w}/dns",
            "KYV_SECRETS_CONFIG": f"{w}/secrets.toml",
            "HOME": f"{w}/home",
            "NO_COLOR": "1",
            "TERM": "dumb",
        })
        for d in ("run", "state-home", "dns", "home"):
            os.makedirs(f"{w}/{d}", exist_ok=True)

    def _wait(self, proc, log, ready, what, tries=600):
        for _ in range(tries):
            if ready():
                return
            if proc.poll() is not None:
                break
            time.sleep(0.1)
        with open(log, errors="replace") as f:
            raise RuntimeError(f"{what} did not start:\n{f.read()}")

    def start(self):
        w = self.work
        sim_log = f"{w}/sim.log"
        sim = subprocess.Popen(self.wrapper + [self.sim, "--socket", self.env["INCUS_SOCKET"], "--state", f"{w}/sim", "--exit-with-parent"],
                               stdout=open(sim_log, "w"), stderr=subprocess.STDOUT, env=self.env)
        self.procs.append(sim)
        self._wait(sim, sim_log, lambda: os.path.exists(self.env["INCUS_SOCKET"]), "the simulator")
        cmd = [self.kyv, "serve", "--state-dir", f"{w}/serve", "--listen", f"127.0.0.1:{self.serve_port}"]
        cmd += self.serve_args
        if self.netns:
            # The guests' bridges live in the simulator's network namespace:
            # the daemon (whose balancer reaches them) runs there, as in the demo.
            ns = json.loads(self.sim_get("/sim/netns"))["metadata"]["path"]
            self.netns_path = ns
            cmd = ["nsenter", f"--net={ns}"] + cmd
        cmd = self.wrapper + cmd
        serve_log = f"{w}/serve.log"
        self.serve_log = serve_log
        serve = subprocess.Popen(cmd, stdout=open(serve_log, "w"), stderr=subprocess.STDOUT, env=self.env)
        self.procs.append(serve)
        sock = f"{w}/run/kyv/serve.sock"
        self._wait(serve, serve_log, lambda: self._healthy(sock), "kyv serve")
        self.socket = sock
        return self

    def sim_get(self, path):
        return self._unix_get(self.env["INCUS_SOCKET"], path)

    def serve_get(self, path):
        return self._unix_get(self.socket, path)

    @staticmethod
    def _unix_get(sock_path, path):
        out = subprocess.run(["curl", "-fsS", "--max-time", "30", "--unix-socket", sock_path, f"http://local{path}"],
                             check=True, capture_output=True)
        return out.stdout.decode()

    def _healthy(self, sock):
        if not os.path.exists(sock):
            return False
        try:
            return json.loads(self._unix_get(sock, "/healthz")).get("ok") is True
        except (subprocess.CalledProcessError, ValueError):
            return False

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        shutil.rmtree(self.work, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
