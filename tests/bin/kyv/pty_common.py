# What the pseudo-terminal drivers of the command-line tests share: reading
# until a prompt and watching the terminal's echo flag.
import os, termios, time


def read_until(fd, needle):
    data = b""
    while needle not in data:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def read_rest(fd):
    """Everything until the child closes the terminal."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def wait_echo_off(fd):
    # The prompt comes before echo goes off: wait for the switch itself.
    deadline = time.monotonic() + 30
    while echo_on(fd) and time.monotonic() < deadline:
        time.sleep(0.002)
    return not echo_on(fd)
