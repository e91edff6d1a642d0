#!/usr/bin/env python3
"""Watches the simulator's lifecycle events beside the follower, with a
stock websocket client. Usage: observe_events.py SOCKET. Prints "ready" once
subscribed, then every message on its own line until one whose action is
"test-end". Exits 3 without the websockets module, 1 on a timeout."""
import asyncio
import json
import sys

try:
    import websockets
except ImportError:
    sys.exit(3)


async def main(socket):
    uri = "ws://incus/1.0/events?type=lifecycle&all-projects=true"
    async with websockets.unix_connect(socket, uri=uri) as ws:
        print("ready", flush=True)
        while True:
            msg = await asyncio.wait_for(ws.recv(), timeout=60)
            print(msg, flush=True)
            if json.loads(msg).get("metadata", {}).get("action") == "test-end":
                return


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1]))
    except asyncio.TimeoutError:
        sys.exit(1)
