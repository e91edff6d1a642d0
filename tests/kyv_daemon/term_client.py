"""A terminal websocket client for the serve tests.

term_client.py URL TOKEN PLAN [close]
PLAN is a JSON list of [bytes to send, text to wait for in the output],
with "text" as a third element to send the first as a text message (a
resize). With "close" the client closes once the plan is done (a dropped
tab); otherwise it reads until the daemon ends the session.
Prints one JSON object: the output as text, the text messages, and the
close code.
"""
import asyncio
import json
import sys

import websockets


async def main():
    url, token, plan = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    close_after = len(sys.argv) > 4 and sys.argv[4] == "close"
    headers = {"Authorization": "Bearer " + token} if token else {}
    out = b""
    texts = []
    code = None
    try:
        async with websockets.connect(url, extra_headers=headers, open_timeout=30) as ws:
            try:
                for step in plan:
                    send, until = step[0], step[1]
                    if send and len(step) > 2 and step[2] == "text":
                        await ws.send(send)
                    elif send:
                        await ws.send(send.encode())
                    while until.encode() not in out:
                        m = await asyncio.wait_for(ws.recv(), 60)
                        if isinstance(m, bytes):
                            out += m
                        else:
                            texts.append(json.loads(m))
                if close_after:
                    await ws.close()
                    code = "closed"
                while not close_after:
                    m = await asyncio.wait_for(ws.recv(), 60)
                    if isinstance(m, bytes):
                        out += m
                    else:
                        texts.append(json.loads(m))
            except websockets.ConnectionClosed as e:
                code = e.rcvd.code if e.rcvd else None
            except asyncio.TimeoutError:
                code = "timeout"
    except websockets.InvalidStatusCode as e:
        code = e.status_code
    print(json.dumps({"out": out.decode(errors="replace"), "texts": texts, "close": code}))


asyncio.run(main())
