"""A daemon side for the SSH proxy pump's tests: serves websockets on the unix
socket named by the first argument, prints "ready", and by path:
  /exit     binary "hi", then {"type": "exit"}, then waits
  /error    {"type": "error", "message": "closed after being idle"}
  /refused  {"type": "error"}
  /noise    texts the pump ignores, an empty binary, binary "ok", then closes
  /drop     drops the connection without a close frame
  anything else  echoes binary messages until closed
"""
import asyncio
import json
import sys

import websockets


async def handler(ws, *args):
    path = ws.request.path if hasattr(ws, "request") else ws.path
    if path == "/exit":
        await ws.send(b"hi")
        await ws.send(json.dumps({"type": "exit"}))
        await asyncio.sleep(30)
    elif path == "/error":
        await ws.send(json.dumps({"type": "error", "message": "closed after being idle"}))
        await asyncio.sleep(30)
    elif path == "/refused":
        await ws.send(json.dumps({"type": "error"}))
        await asyncio.sleep(30)
    elif path == "/noise":
        for t in ["not json", json.dumps({"x": 1}), json.dumps({"type": "other"})]:
            await ws.send(t)
        await ws.send(b"")
        await ws.send(b"ok")
        await ws.close()
    elif path == "/drop":
        ws.transport.abort()
    else:
        try:
            async for m in ws:
                if isinstance(m, bytes):
                    await ws.send(m)
        except websockets.ConnectionClosed:
            pass


async def main():
    async with websockets.unix_serve(handler, sys.argv[1], ping_interval=None, max_size=None):
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        await asyncio.Future()


asyncio.run(main())
