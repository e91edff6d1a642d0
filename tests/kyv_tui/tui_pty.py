# Drives `kyv tui` on a pseudo-terminal and reads what a person would see,
# through the pyte terminal emulator. Usage: tui_pty.py KYV SCRIPT.json
#
# The script is {"cols", "rows", "env": {...}, "steps": [...], "stdout_file"}.
# Steps: {"wait": TEXT} (until the screen shows it), {"wait_gone": TEXT},
# {"wait_reversed": TEXT} (a reversed run holding TEXT), {"wait_bytes": TEXT}
# (anywhere in what was written so far), {"keys": TEXT},
# {"click": [COL, ROW]}, {"wheel": "up"|"down"}, {"resize": [COLS, ROWS]},
# {"signal": NAME}, {"hangup": true} (close the terminal's other end),
# {"snap": NAME}, {"exit": true} (wait for the end),
# {"idle": SECONDS} (bytes written and CPU used meanwhile, per second) and
# {"latency": KEY, "until": TEXT} (time until a reversed run shows TEXT),
# {"timed": NAME, "until": TEXT, "keys": KEYS, "reversed": BOOL} (time from
# the keys, or from the start without them, until the screen shows TEXT).
# "argv" runs another program than `KYV tui` (a peer for a benchmark);
# "cwd" is the program's working directory; "ctty": false leaves the pty not the controlling terminal, so a hangup
# sends no SIGHUP.
# It prints one JSON object: the snapshots (lines, reversed runs, colours
# in use, faint cells), "failed" (the first step that timed out, with the
# screen), the exit status, `stty -g` before and after, and facts about the
# byte stream.
import fcntl, json, os, re, select, signal, struct, subprocess, sys, termios, threading, time

import pyte

kyv, script_path = sys.argv[1:3]
script = json.load(open(script_path))
cols, rows = script.get("cols", 120), script.get("rows", 40)


class Screen(pyte.Screen):
    """A pyte screen that also keeps SGR 2 (faint), which pyte drops."""

    def __init__(self, c, r):
        super().__init__(c, r)
        self.faint_on = False
        self.faint = set()

    def select_graphic_rendition(self, *attrs, **kw):
        for a in attrs or (0,):
            if a == 2:
                self.faint_on = True
            elif a in (0, 22):
                self.faint_on = False
        super().select_graphic_rendition(*attrs, **kw)

    def draw(self, data):
        y, x0 = self.cursor.y, self.cursor.x
        super().draw(data)
        x1 = self.cursor.x if self.cursor.y == y else self.columns
        for x in range(x0, max(x1, x0 + 1)):
            (self.faint.add if self.faint_on else self.faint.discard)((x, y))


    # pyte 0.8 lacks SU and SD, which ncurses uses to scroll a region (the
    # event feed); without them the emulated screen keeps stale rows that a
    # real terminal has moved.
    def _scroll(self, count, at_top):
        top, bottom = self.margins or pyte.screens.Margins(0, self.lines - 1)
        y, x = self.cursor.y, self.cursor.x
        self.cursor.y = top
        (self.delete_lines if at_top else self.insert_lines)(count or 1)
        self.cursor.y, self.cursor.x = y, x

    def scroll_up(self, count=None, **kw):
        self._scroll(count, True)

    def scroll_down(self, count=None, **kw):
        self._scroll(count, False)


class Stream(pyte.ByteStream):
    csi = dict(pyte.ByteStream.csi, S="scroll_up", T="scroll_down")


screen = Screen(cols, rows)
stream = Stream(screen)
raw = bytearray()
lock = threading.Lock()

master, slave = os.openpty()


def winsize(fd, c, r):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", r, c, 0, 0))


def stty(fd):
    return subprocess.run(["stty", "-g"], stdin=fd, capture_output=True, text=True).stdout.strip()


winsize(slave, cols, rows)
before = stty(slave)
env = dict(os.environ)
env.update({"TERM": "xterm-256color"})
env.update(script.get("env", {}))
for k, v in list(env.items()):
    if v is None:
        del env[k]
out = open(script["stdout_file"], "wb") if script.get("stdout_file") else slave
ctty = script.get("ctty", True)
spawned = time.monotonic()
proc = subprocess.Popen(script.get("argv", [kyv, "tui"]), stdin=slave, stdout=out, stderr=slave, env=env, start_new_session=True,
                        cwd=script.get("cwd"), preexec_fn=(lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if ctty else None)
done = threading.Event()


def pump():
    while True:
        try:
            r, _, _ = select.select([master], [], [], 0.1)
        except (OSError, ValueError):
            break
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            with lock:
                raw.extend(chunk)
                stream.feed(chunk)
        elif done.is_set() and proc.poll() is not None:
            break


reader = threading.Thread(target=pump, daemon=True)
reader.start()


def lines():
    with lock:
        # `display` renders the whole screen at every read: once a check, not
        # once a row (a check took 40 renders, long enough to hide how soon
        # the screen was right).
        return list(screen.display)


def reversed_runs():
    out = []
    with lock:
        for y in range(screen.lines):
            run = ""
            for x in range(screen.columns):
                ch = screen.buffer[y][x]
                if ch.reverse:
                    run += ch.data
                elif run:
                    out.append([y, run])
                    run = ""
            if run:
                out.append([y, run])
    return out


def snap():
    with lock:
        fgs = sorted({screen.buffer[y][x].fg for y in range(screen.lines) for x in range(screen.columns)})
        bold = sum(1 for y in range(screen.lines) for x in range(screen.columns) if screen.buffer[y][x].bold)
        faint = len(screen.faint)
    return {"lines": lines(), "reversed": reversed_runs(), "fgs": fgs, "bold": bold, "faint": faint}


def until(pred, limit=30, pause=0.02):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(pause)
    return pred()


result = {"snaps": {}, "failed": None, "latency": [], "timed": {}}
for step in script.get("steps", []):
    ok = True
    if "timed" in step:
        t0 = spawned
        if step.get("keys"):
            t0 = time.monotonic()
            os.write(master, step["keys"].encode())
        if step.get("reversed"):
            ok = until(lambda: any(step["until"] in r for _, r in reversed_runs()), step.get("limit", 30), 0.002)
        else:
            ok = until(lambda: any(step["until"] in l for l in lines()), step.get("limit", 30), 0.002)
        result["timed"][step["timed"]] = time.monotonic() - t0
    elif "wait" in step:
        ok = until(lambda: any(step["wait"] in l for l in lines()), step.get("limit", 30))
    elif "wait_match" in step:
        pattern = re.compile(step["wait_match"])
        ok = until(lambda: any(pattern.search(l) for l in lines()), step.get("limit", 30))
    elif "wait_bytes" in step:
        ok = until(lambda: step["wait_bytes"].encode() in bytes(raw), step.get("limit", 30))
    elif "wait_gone" in step:
        ok = until(lambda: not any(step["wait_gone"] in l for l in lines()), step.get("limit", 30))
    elif "wait_reversed" in step:
        ok = until(lambda: any(step["wait_reversed"] in r for _, r in reversed_runs()), step.get("limit", 30))
    elif "keys" in step:
        os.write(master, step["keys"].encode())
    elif "click" in step:
        c, r = step["click"]
        os.write(master, f"\x1b[<0;{c + 1};{r + 1}M".encode())
        os.write(master, f"\x1b[<0;{c + 1};{r + 1}m".encode())
    elif "wheel" in step:
        os.write(master, f"\x1b[<{65 if step['wheel'] == 'down' else 64};10;10M".encode())
    elif "resize" in step:
        c, r = step["resize"]
        with lock:
            screen.resize(r, c)
        winsize(slave, c, r)
        os.kill(proc.pid, signal.SIGWINCH)
    elif "signal" in step:
        os.kill(proc.pid, getattr(signal, "SIG" + step["signal"]))
    elif "hangup" in step:
        os.close(master)
    elif "snap" in step:
        result["snaps"][step["snap"]] = snap()
    elif "latency" in step:
        # Key-to-screen time of one key: until the reversed row shows the text.
        t0 = time.monotonic()
        os.write(master, step["latency"].encode())
        ok = until(lambda: any(step["until"] in r for _, r in reversed_runs()), 10)
        result["latency"].append(time.monotonic() - t0)
    elif "idle" in step:
        def cpu():
            with open(f"/proc/{proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        with lock:
            b0 = len(raw)
        c0, t0 = cpu(), time.monotonic()
        time.sleep(step["idle"])
        with lock:
            b1 = len(raw)
        c1, t1 = cpu(), time.monotonic()
        result["idle"] = {"bytes_per_s": (b1 - b0) / (t1 - t0), "cpu_per_s": (c1 - c0) / (t1 - t0)}
    elif "exit" in step:
        pass
    if not ok:
        result["failed"] = {"step": step, "screen": lines()}
        break

try:
    status = proc.wait(timeout=30)
except subprocess.TimeoutExpired:
    proc.kill()
    status = proc.wait()
done.set()
reader.join(5)
result["status"] = status
result["before"] = before
result["after"] = stty(slave)
result["final"] = lines()
data = bytes(raw)
def last(seq):
    return data.rfind(seq)
result["alt_left"] = last(b"\x1b[?1049l") > last(b"\x1b[?1049h") >= 0
result["mouse_off"] = last(b"\x1b[?1006;1000l") > last(b"\x1b[?1006;1000h") >= 0
result["bytes"] = len(data)
result["osc"] = b"\x1b]" in data
print(json.dumps(result))
