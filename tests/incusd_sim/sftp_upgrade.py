#!/usr/bin/env python3
"""Upgrades a connection on incusd's unix socket to SFTP and relays it to
stdin and stdout, so that `sftp -D` can talk to an instance through it.

usage: sftp_upgrade.py SOCKET PATH
"""
import os
import select
import socket
import sys


def main():
    sock_path, target = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    s.sendall(("GET %s HTTP/1.1\r\nHost: incus\r\nUpgrade: sftp\r\nConnection: Upgrade\r\n\r\n" % target).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        c = s.recv(1)
        if not c:
            break
        head += c
    status = head.split(b"\r\n", 1)[0].decode(errors="replace")
    if status.split(" ")[1:2] != ["101"]:
        sys.stderr.write("upgrade refused: %s\n" % status)
        return 1
    stdin, stdout = sys.stdin.fileno(), sys.stdout.fileno()
    open_in = True
    while True:
        fds = [s] + ([stdin] if open_in else [])
        readable, _, _ = select.select(fds, [], [])
        if s in readable:
            data = s.recv(65536)
            if not data:
                return 0
            os.write(stdout, data)
        if open_in and stdin in readable:
            data = os.read(stdin, 65536)
            if not data:
                open_in = False
                s.shutdown(socket.SHUT_WR)
            else:
                s.sendall(data)


if __name__ == "__main__":
    sys.exit(main())
