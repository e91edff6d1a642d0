# Drives a kyv command on a pseudo-terminal: waits for its prompt, then
# types a line or interrupts it, and reports what the terminal showed, the
# echo flag and how kyv ended. Usage: data_pty.py MODE PROMPT LINE KYV ARGS...
# MODE is "type" (echo off expected), "answer" (echo stays on) or "sigint".
import json, os, pty, signal, sys

from pty_common import echo_on, read_rest, read_until, wait_echo_off

mode, prompt, line, kyv = sys.argv[1:5]
args = sys.argv[5:]


pid, fd = pty.fork()
if pid == 0:
    os.execv(kyv, [kyv] + args)

out = read_until(fd, prompt.encode())
report = {}
if mode in ("type", "sigint"):
    report["echo_off"] = wait_echo_off(fd)
if mode == "sigint":
    os.kill(pid, signal.SIGINT)
    _, status = os.waitpid(pid, 0)
    report["echo_after"] = echo_on(fd)
    report["signaled"] = os.WIFSIGNALED(status)
    print(json.dumps(report))
    sys.exit(0)
os.write(fd, line.encode() + b"\n")
out += read_rest(fd)
_, status = os.waitpid(pid, 0)
report["screen"] = out.decode("utf-8", "replace")
report["status"] = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
print(json.dumps(report))
