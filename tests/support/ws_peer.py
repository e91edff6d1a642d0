"""An independent websocket peer for the client's tests: serves on the unix
socket named by the first argument and prints "ready" once it listens.

What it does depends on the request path:
  ...refuse...    the handshake is refused with 403
  ...fragment...  sends one text and one binary message in fragments
  ...ping...      pings, waits for the pong, then says "pong received"
  ...close...     closes with 4000 "bye"
  ...slow...      waits half a second, then sends "late"
  anything else   sends the path, then echoes every message until closed
"""
import asyncio
import http
import sys

import websockets


async def refuse(path, headers):
    if "refuse" in path:
        return http.HTTPStatus.FORBIDDEN, [], b"no\n"
    return None


async def handler(ws, *args):
    path = ws.path
    if "fragment" in path:
        await ws.send(["frag", "mented ", "text"])
        await ws.send([b"\x00\x01", b"\x02"])
    elif "ping" in path:
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 5)
        await ws.send("pong received")
    elif "close" in path:
        await ws.close(4000, "bye")
        return
    elif "slow" in path:
        await asyncio.sleep(0.5)
        await ws.send("late")
    else:
        await ws.send(path)
    async for message in ws:
        await ws.send(message)


async def main():
    async with websockets.unix_serve(handler, sys.argv[1], process_request=refuse,
                                     ping_interval=None):
        try:
            sys.stdout.write("ready\n")
            sys.stdout.flush()
            sys.stdout.close()
        except BrokenPipeError:
            pass
        await asyncio.Future()


asyncio.run(main())
