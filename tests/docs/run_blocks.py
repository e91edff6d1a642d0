#!/usr/bin/env python3
"""Runs the manual's runnable examples and compares what they print with
what the page shows.

    run_blocks.py KYV INCUSD_SIM SOURCE_DIR [PAGE.md ...]

A runnable example is a fenced block whose info string is exactly `sh test`.
In it, a line starting with "$ " is a command (a line ending in a backslash,
or a here-document, continues it); the lines after it up to the next "$ "
line are what it prints (standard output and error together). In that
output `<word>` (any word in angle brackets: <id>, <time>) stands for any
run of non-space characters, a line that is exactly `...` for any number of
lines, and trailing spaces and trailing blank lines do not count. The exit
status is not compared: a page may show a refusal.

Every page runs in one bash of its own, its blocks in order, starting in a
directory of its own that holds a copy of the repository's examples/; all
pages share one simulator and one `kyv serve`, started as scripts/demo
starts them, with the environment the demo sets (INCUS_SOCKET,
XDG_RUNTIME_DIR, KYV_DNS_DIR, KYV_SECRETS_CONFIG, WEB_PORT, kyv on PATH, and
`work`, the directory of the getting-started steps: `$work/serve` is the
daemon's state directory).
docs/getting-started.md runs first, then the other pages in path order.
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon import Daemon, free_port  # noqa: E402

FENCE = re.compile(r"^(\s{0,3})(`{3,}|~{3,})\s*(.*?)\s*$")
HEREDOC = re.compile(r"<<-?\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\1")
COMMAND_LIMIT = 180  # seconds one command may take
WILD = re.compile(r"<[^<>\s]+>")


class Command:
    def __init__(self, page, line, text):
        self.page, self.line, self.text = page, line, text
        self.expected = []


def blocks(path):
    """The commands of a page's `sh test` blocks, in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    commands = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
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
        if info != "sh test":
            continue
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
                current = Command(path, no, "\n".join(cmd))
                commands.append(current)
            elif current is not None:
                current.expected.append(text)
            j += 1
    return commands


def matches(expected, got):
    """`expected` (with <word> and `...` lines) against the lines printed."""
    def pattern(line):
        parts = WILD.split(line)
        return re.compile(r"\S+".join(re.escape(p) for p in parts))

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

    def __init__(self, env, cwd, scratch):
        self.scratch = scratch
        self.n = 0
        self.proc = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE,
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
        import select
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

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()


def pages(source, chosen):
    if chosen:
        return [os.path.abspath(p) for p in chosen]
    found = []
    for d, _, files in os.walk(os.path.join(source, "docs")):
        found += [os.path.join(d, f) for f in files if f.endswith(".md")]
    first = os.path.join(source, "docs", "getting-started.md")
    return sorted(found, key=lambda p: (p != first, p))


def main():
    kyv, sim, source = sys.argv[1:4]
    source = os.path.abspath(source)
    todo = [(p, blocks(p)) for p in pages(source, sys.argv[4:])]
    todo = [(p, c) for p, c in todo if c]
    if not todo:
        print("docs_examples: no `sh test` blocks in the manual yet")
        return 0
    failures = 0
    ran = 0
    with Daemon(kyv, sim) as d:
        env = dict(d.env)
        env["WEB_PORT"] = str(free_port())
        # The scratch directory of the getting-started steps: the daemon's
        # state is $work/serve, the simulator's socket $work/incusd.sock.
        env["work"] = d.work
        for page, commands in todo:
            rel = os.path.relpath(page, source)
            home = os.path.join(d.work, "pages", rel.replace("/", "_"))
            scratch = os.path.join(d.work, "scratch", rel.replace("/", "_"))
            os.makedirs(scratch)
            shutil.copytree(os.path.join(source, "examples"), os.path.join(home, "examples"))
            shell = Shell(env, home, scratch)
            started = time.monotonic()
            try:
                for c in commands:
                    ran += 1
                    try:
                        got = trimmed(shell.run(c.text))
                    except (TimeoutError, EOFError) as e:
                        failures += 1
                        print(f"FAIL {rel}:{c.line}\n  $ {c.text}\n  {e}\n")
                        break
                    expected = trimmed(c.expected)
                    if not matches(expected, got):
                        failures += 1
                        print(f"FAIL {rel}:{c.line}")
                        print("  command:")
                        print("\n".join("    $ " + line for line in c.text.split("\n")))
                        print("  expected:")
                        print("\n".join("    " + line for line in expected) or "    (nothing)")
                        print("  got:")
                        print("\n".join("    " + line for line in got) or "    (nothing)")
                        print()
            finally:
                shell.close()
            print(f"{rel}: {len(commands)} command(s), {time.monotonic() - started:.1f} s")
        if failures:
            print(f"\nkyv serve's log:\n{open(d.serve_log, errors='replace').read()[-4000:]}")
    print(f"docs_examples: {ran} command(s) on {len(todo)} page(s), {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
