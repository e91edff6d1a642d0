"""The daemon side of kyv ssh-proxy's tests: serves websockets on the unix
socket named by the first argument, prints "ready", then for each
connection sends the request's path and query as one binary message,
echoes the first binary message it receives and closes."""
import asyncio
import sys

import websockets


async def handler(ws, *args):
    path = ws.request.path if hasattr(ws, "request") else ws.path
    await ws.send((path + "\n").encode())
    try:
        async for m in ws:
            if isinstance(m, bytes):
                await ws.send(m)
                break
    except websockets.ConnectionClosed:
        return
    await ws.close()


async def main():
    async with websockets.unix_serve(handler, sys.argv[1], ping_interval=None, max_size=None):
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        await asyncio.Future()


asyncio.run(main())
