#!/usr/bin/env python3
"""Follows the simulator's event stream with a stock websocket client.

Usage: ws_events.py SOCKET QUERY COUNT
Prints "ready" once subscribed, then each of COUNT messages on its own line.
Exits 3 when the websockets module is missing, 1 on a timeout.
"""
import asyncio
import sys

try:
    import websockets
except ImportError:
    sys.exit(3)


async def main(socket, query, count):
    async with websockets.unix_connect(socket, uri="ws://incus/1.0/events?" + query) as ws:
        print("ready", flush=True)
        for _ in range(count):
            msg = await asyncio.wait_for(ws.recv(), timeout=20)
            print(msg, flush=True)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
    except asyncio.TimeoutError:
        sys.exit(1)
