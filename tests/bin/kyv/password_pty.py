# Drives `kyv user create` on a pseudo-terminal: types the entries the mode
# asks for, or interrupts the prompt, and reports what the terminal showed
# and its echo flag. Usage: password_pty.py MODE KYV STATE_DIR EMAIL
import json, os, pty, signal, sys

from pty_common import echo_on, read_rest, read_until, wait_echo_off

mode, kyv, state, email = sys.argv[1:5]


pid, fd = pty.fork()
if pid == 0:
    os.execv(kyv, [kyv, "user", "create", email, "--state-dir", state])

out = read_until(fd, b": ")
echo_during = not wait_echo_off(fd)
if mode == "sigint":
    os.kill(pid, signal.SIGINT)
    _, status = os.waitpid(pid, 0)
    echo_after = echo_on(fd)
    print(json.dumps({"echo_during": echo_during, "echo_after": echo_after,
                      "signaled": os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT}))
    sys.exit(0)
first, second = {"mismatch": (b"correct horse battery\n", b"correct horse batterz\n"),
                 "empty": (b"\n", b"\n"),
                 "ok": (b"correct horse battery\n", b"correct horse battery\n")}[mode]
os.write(fd, first)
out += read_until(fd, b"again: ")
wait_echo_off(fd)
os.write(fd, second)
rest = read_rest(fd)
_, status = os.waitpid(pid, 0)
print(json.dumps({"echo_during": echo_during, "status": os.WEXITSTATUS(status),
                  "screen": (out + rest).decode("utf-8", "replace")}))
