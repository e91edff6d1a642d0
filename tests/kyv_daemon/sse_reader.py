#!/usr/bin/env python3
"""A server-sent events client on the standard library. Usage:
sse_reader.py URL [HEADER: VALUE ...]. Prints one JSON object a line: the
answer's status (and body when it is not a stream), then each event with its
id, event and data and each comment, with the arrival time in seconds
(monotonic), and finally {"end": ...} when the server closes the stream."""
import http.client
import json
import sys
import time
import urllib.parse


def out(obj):
    obj["t"] = time.monotonic()
    print(json.dumps(obj), flush=True)


def main(url, headers):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    path = u.path + ("?" + u.query if u.query else "")
    conn.request("GET", path, headers=dict(h.split(": ", 1) for h in headers))
    resp = conn.getresponse()
    if resp.status != 200:
        out({"status": resp.status, "body": resp.read().decode("utf-8", "replace")})
        return
    out({"status": 200, "content_type": resp.getheader("content-type")})
    event = {}
    while True:
        line = resp.readline()
        if not line:
            out({"end": "closed"})
            return
        line = line.decode("utf-8", "replace").rstrip("\n")
        if line == "":
            if event:
                out(event)
            event = {}
        elif line.startswith(":"):
            out({"comment": line[1:].strip()})
        else:
            key, _, value = line.partition(": ")
            event[key] = value


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2:])
    except (TimeoutError, OSError) as e:
        out({"end": "error", "error": str(e)})
