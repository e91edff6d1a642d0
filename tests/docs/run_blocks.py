#!/usr/bin/env python3
"""Runs the manual's runnable examples and compares what they print with
what the page shows.

    run_blocks.py KYV INCUSD_SIM SOURCE_DIR [--jobs N] [PAGE.md ...]

A runnable example is a fenced block whose info string is exactly `sh test`.
In it, a line starting with "$ " is a command (a line ending in a backslash,
or a here-document, continues it); the lines after it up to the next "$ "
line are what it prints (standard output and error together). In that
output `<word>` (any word in angle brackets: <id>, <time>) stands for any
run of non-space characters, a run of two or more spaces for any such run
(table columns widen with their cells), a line that is exactly `...` for any
number of lines, and trailing spaces and trailing blank lines do not count.
The exit status is not compared: a page may show a refusal.

Every other shell block (`sh`, `bash`, `shell`, `console`) must say why it
cannot run here: its info string is `sh not runnable here: REASON`. A shell
block with neither is an error, so no example goes untested unseen.

docs/getting-started.md runs first, in a directory where `build-bench/`
holds the programs under test: its blocks start the simulator and
`kyv serve` as a reader does, and every other page runs against that daemon,
in a bash of its own started with the environment the getting-started page
left (`$work`, `$netns`, INCUS_SOCKET, XDG_RUNTIME_DIR, KYV_SERVE_STATE_DIR,
...), in a directory of its own holding a copy of the repository's
examples/. Those pages run side by side (`--jobs`), each its blocks in order.
A page whose examples need a daemon started otherwise says so in a comment,
`<!-- docs-run: kyv serve ARGS -->`: it gets a simulator and a daemon of its
own, started with those arguments.
"""
import concurrent.futures
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon  # noqa: E402

FENCE = re.compile(r"^(\s{0,3})(`{3,}|~{3,})\s*(.*?)\s*$")
HEREDOC = re.compile(r"<<-?\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\1")
SHELLS = ("sh", "bash", "shell", "console")
NOT_RUN = re.compile(r"^(?:sh|bash|shell|console)\s+not runnable here:\s*(\S.*)$")
OWN_DAEMON = re.compile(r"<!--\s*docs-run:\s*kyv serve\s+(.*?)\s*-->")
COMMAND_LIMIT = 180  # seconds one command may take
WILD = re.compile(r"<[^<>\s]+>|\s{2,}")
FIRST = "getting-started.md"


class Command:
    def __init__(self, page, line, text):
        self.page, self.line, self.text = page, line, text
        self.expected = []


class Page:
    """A page's runnable commands, its blocks marked not runnable (line,
    reason), its unmarked shell blocks and the daemon arguments it asks for."""

    def __init__(self, path):
        self.path = path
        self.commands = []
        self.blocks = 0
        self.not_run = []
        self.not_run_lines = []  # each marked block's lines
        self.unmarked = []
        self.serve_args = None
        with open(path, encoding="utf-8") as f:
            text = f.read()
        m = OWN_DAEMON.search(text)
        if m:
            self.serve_args = shlex.split(m.group(1))
        self._read(text.splitlines())

    def _read(self, lines):
        i = 0
        while i < len(lines):
            m = FENCE.match(lines[i])
            if not m:
                i += 1
                continue
            start = i + 1
            indent, fence, info = m.groups()
            i += 1
            body = []
            while i < len(lines):
                close = FENCE.match(lines[i])
                if close and close.group(2)[0] == fence[0] and len(close.group(2)) >= len(fence) and not close.group(3):
                    break
                body.append((i + 1, lines[i][len(indent):] if lines[i].startswith(indent) else lines[i]))
                i += 1
            i += 1
            if info == "sh test":
                self.blocks += 1
                self._commands(body)
            elif (reason := NOT_RUN.match(info)) is not None:
                self.not_run.append((start, reason.group(1)))
                self.not_run_lines.append([text for _, text in body])
            elif info.split(" ", 1)[0] in SHELLS:
                self.unmarked.append((start, info))

    def _commands(self, body):
        current = None
        j = 0
        while j < len(body):
            no, text = body[j]
            if text.startswith("$ "):
                cmd = [text[2:]]
                # Continuations: a trailing backslash, or a here-document's body.
                while cmd[-1].endswith("\\") and j + 1 < len(body):
                    j += 1
                    cmd.append(body[j][1])
                for word in [h[1] for line in cmd for h in HEREDOC.findall(line)]:
                    while j + 1 < len(body):
                        j += 1
                        cmd.append(body[j][1])
                        if cmd[-1].strip() == word:
                            break
                current = Command(self.path, no, "\n".join(cmd))
                self.commands.append(current)
            elif current is not None:
                current.expected.append(text)
            j += 1


def blocks(path):
    """The commands of a page's `sh test` blocks, in order."""
    return Page(path).commands


def matches(expected, got):
    """`expected` (with <word>, space runs and `...` lines) against the lines printed."""
    def pattern(line):
        out = []
        last = 0
        for m in WILD.finditer(line):
            out.append(re.escape(line[last:m.start()]))
            out.append(r"\S+" if m.group(0).startswith("<") else r"\s{2,}")
            last = m.end()
        out.append(re.escape(line[last:]))
        return re.compile("".join(out))

    exp = [(None if e == "..." else pattern(e)) for e in expected]
    memo = {}

    def go(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(exp):
            r = j == len(got)
        elif exp[i] is None:
            r = any(go(i + 1, k) for k in range(j, len(got) + 1))
        else:
            r = j < len(got) and exp[i].fullmatch(got[j]) is not None and go(i + 1, j + 1)
        memo[(i, j)] = r
        return r

    return go(0, 0)


def trimmed(lines):
    out = [line.rstrip() for line in lines]
    while out and out[-1] == "":
        out.pop()
    return out


class Shell:
    """One bash for a page; each command is sourced from a file with its
    standard input closed, then a marker carries the end of its output."""

    def __init__(self, env, cwd, scratch, netns=None):
        self.scratch = scratch
        self.n = 0
        argv = ["bash", "--noprofile", "--norc"]
        if netns:
            argv = ["nsenter", f"--net={netns}", "--"] + argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                     start_new_session=True)

    def run(self, text):
        self.n += 1
        path = os.path.join(self.scratch, f"command-{self.n}.sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        marker = f"__kyv_docs_end_{self.n}__"
        self.proc.stdin.write(f". {path} </dev/null\nprintf '\\n{marker}\\n'\n".encode())
        self.proc.stdin.flush()
        out = bytearray()
        deadline = time.monotonic() + COMMAND_LIMIT
        end = f"\n{marker}\n".encode()
        fd = self.proc.stdout.fileno()
        while not out.endswith(end):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the command did not finish within {COMMAND_LIMIT} s")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                raise EOFError("the page's shell ended (an `exit` in a block?)")
            out += chunk
        text = out[: -len(end)].decode("utf-8", errors="replace")
        return text.split("\n") if text else []

    def environment(self):
        """The exported environment the page's commands left, with `work`
        and `netns` exported first."""
        path = os.path.join(self.scratch, "environment")
        self.run(f"export work netns 2>/dev/null; env -0 > {shlex.quote(path)}")
        with open(path, "rb") as f:
            pairs = [p.split(b"=", 1) for p in f.read().split(b"\0") if b"=" in p]
        return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}

    def close(self):
        """Ends the shell and everything it started in the background (its
        process group), within a bound."""
        try:
            os.killpg(self.proc.pid, 15)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.proc.poll()
            try:
                os.killpg(self.proc.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        else:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
        self.proc.wait()


def pages(source, chosen):
    """Every page of the manual (or the chosen ones), getting started first."""
    if chosen:
        found = [os.path.abspath(p) for p in chosen]
    else:
        found = []
        for d, _, files in os.walk(os.path.join(source, "docs")):
            found += [os.path.join(d, f) for f in files if f.endswith(".md")]
    first = os.path.join(source, "docs", FIRST)
    return [first] + sorted(p for p in found if p != first)


class Result:
    def __init__(self, rel):
        self.rel = rel
        self.ran = 0
        self.failures = 0
        self.lines = []
        self.seconds = 0.0

    def add_log(self, path):
        """The tail of a daemon's log, shown with the page's failures."""
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                self.lines.append(f"{path}:\n{f.read()[-4000:]}\n")


def run_page(page, env, home, scratch, netns=None, shell_out=None):
    """Runs a page's commands in a bash of its own; `shell_out` receives the
    shell instead of closing it (the getting-started page's shell holds the
    daemon)."""
    rel = page.rel
    res = Result(rel)
    os.makedirs(scratch, exist_ok=True)
    shell = Shell(env, home, scratch, netns)
    started = time.monotonic()
    try:
        for c in page.commands:
            res.ran += 1
            try:
                got = trimmed(shell.run(c.text))
            except (TimeoutError, EOFError) as e:
                res.failures += 1
                res.lines.append(f"FAIL {rel}:{c.line}\n  $ {c.text}\n  {e}\n")
                break
            expected = trimmed(c.expected)
            if not matches(expected, got):
                res.failures += 1
                res.lines.append(f"FAIL {rel}:{c.line}")
                res.lines.append("  command:")
                res.lines.append("\n".join("    $ " + line for line in c.text.split("\n")))
                res.lines.append("  expected:")
                res.lines.append("\n".join("    " + line for line in expected) or "    (nothing)")
                res.lines.append("  got:")
                res.lines.append("\n".join("    " + line for line in got) or "    (nothing)")
                res.lines.append("")
    finally:
        if shell_out is not None:
            shell_out.append(shell)
        else:
            shell.close()
    res.seconds = time.monotonic() - started
    return res


def base_env(scratch_root):
    """What a reader's fresh shell has: no kyv or incus settings of ours."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KYV_", "INCUS_", "XDG_")) and k not in ("work", "netns")}
    env.update({"HOME": os.path.join(scratch_root, "home"), "TMPDIR": os.path.join(scratch_root, "t"),
                "NO_COLOR": "1", "TERM": "dumb"})
    os.makedirs(env["HOME"], exist_ok=True)
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return env


def first_home(root, kyv, sim, source):
    """The getting-started page's directory: examples/ and a build-bench/
    whose programs are the ones under test."""
    home = os.path.join(root, "pages", FIRST)
    shutil.copytree(os.path.join(source, "examples"), os.path.join(home, "examples"))
    os.makedirs(os.path.join(home, "build-bench", "tools", "incusd-sim"))
    os.symlink(os.path.dirname(os.path.realpath(kyv)), os.path.join(home, "build-bench", "src"))
    os.symlink(os.path.realpath(sim), os.path.join(home, "build-bench", "tools", "incusd-sim", "incusd-sim"))
    return home


class PrivateNetwork:
    """A network namespace for the whole run, with its loopback up: what the
    pages publish and listen on (a balancer's port, a forward for the
    browser) meets no other test, and the pages still reach each other's."""

    def __init__(self):
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", "ip link set lo up && echo up && exec sleep infinity"],
                                     stdout=subprocess.PIPE, start_new_session=True)
        if self.proc.stdout.readline().strip() != b"up":
            raise RuntimeError("could not make a network namespace for the run (it needs root)")
        self.path = f"/proc/{self.proc.pid}/ns/net"

    def close(self):
        self.proc.kill()
        self.proc.wait()


def own_daemon(kyv, sim, args, netns):
    d = Daemon(kyv, sim, serve_args=args, wrapper=["nsenter", f"--net={netns}", "--"]).start()
    env = dict(d.env)
    env.update({"work": d.work, "netns": d.netns_path, "KYV_SERVE_STATE_DIR": os.path.join(d.work, "serve")})
    return d, env


def main():
    argv = sys.argv[1:]
    jobs = 4
    if "--jobs" in argv:
        k = argv.index("--jobs")
        jobs = max(1, int(argv[k + 1]))
        del argv[k:k + 2]
    kyv, sim, source = argv[:3]
    source = os.path.abspath(source)
    todo = []
    unmarked = []
    not_run = []
    for path in pages(source, argv[3:]):
        p = Page(path)
        p.rel = os.path.relpath(path, source)
        unmarked += [f"{p.rel}:{line}: ```{info}" for line, info in p.unmarked]
        not_run += [(p.rel, line, reason) for line, reason in p.not_run]
        todo.append(p)
    if unmarked:
        print("docs_examples: shell blocks that neither run (`sh test`) nor say why they cannot "
              "(`sh not runnable here: REASON`):")
        print("\n".join("  " + u for u in unmarked))
        return 1

    root = tempfile.mkdtemp(prefix="kyv-docs.")
    env0 = base_env(root)
    net = PrivateNetwork()
    results = []
    kept = []  # the getting-started shell: it holds the simulator and the daemon
    daemons = []
    shared = None
    try:
        first, rest = todo[0], [p for p in todo[1:] if p.commands]
        res = run_page(first, env0, first_home(root, kyv, sim, source), os.path.join(root, "scratch", FIRST), net.path,
                       kept)
        results.append(res)
        shared = kept[0].environment()
        if res.failures:
            rest = []  # the daemon the other pages need may not be there
            res.lines.append("(the other pages did not run: getting started failed)")
        lock = threading.Lock()

        def one(page):
            env = shared
            if page.serve_args is not None:
                d, env = own_daemon(kyv, sim, page.serve_args, net.path)
                with lock:
                    daemons.append(d)
                env["TMPDIR"] = env0["TMPDIR"]
            name = page.rel.replace("/", "_")
            home = os.path.join(root, "pages", name)
            shutil.copytree(os.path.join(source, "examples"), os.path.join(home, "examples"))
            r = run_page(page, env, home, os.path.join(root, "scratch", name), net.path)
            if r.failures:
                r.add_log(os.path.join(env["work"], "serve.log"))
            return r

        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            results += list(pool.map(one, rest))
        if any(r.failures for r in results) and shared.get("work"):
            res.add_log(os.path.join(shared["work"], "serve.log"))
    finally:
        for d in daemons:
            d.stop()
        for s in kept:
            s.close()
        net.close()
    failures = sum(r.failures for r in results)
    ran = sum(r.ran for r in results)
    for r in results:
        for line in r.lines:
            print(line)
        print(f"{r.rel}: {r.ran} command(s), {r.seconds:.1f} s")
    shutil.rmtree(root, ignore_errors=True)
    blocks_run = sum(p.blocks for p in todo)
    print(f"\ndocs_examples: {ran} command(s) in {blocks_run} block(s) on "
          f"{sum(1 for p in todo if p.commands)} page(s), {failures} failed; "
          f"{len(not_run)} block(s) not runnable here:")
    for rel, line, reason in not_run:
        print(f"  {rel}:{line}: {reason}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
