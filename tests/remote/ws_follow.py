#!/usr/bin/python3
"""WebSocket clients of the event feed for the end-to-end tests, driven by JSON lines.

ws_follow.py PORT follow CLIENTS EXPECT SECONDS
    opens CLIENTS connections, prints {"event":"ready"}, then prints
    {"event":"got","payload":[[texts of client 1], ...]} once every client has EXPECT
    texts or SECONDS have passed.
ws_follow.py PORT close
    pings, then closes; prints {"event":"closed","payload":{"pong":..,"close_code":..}}.
ws_follow.py PORT big
    sends a 1 MiB message; prints {"event":"big","payload":{"closed":..,"code":..}}.
"""
import asyncio
import json
import sys

import websockets


def say(event, payload=None):
    print(json.dumps({"event": event, "payload": payload}), flush=True)


async def collect(ws, expect, seconds):
    texts = []
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while len(texts) < expect:
        left = end - loop.time()
        if left <= 0:
            break
        try:
            texts.append(await asyncio.wait_for(ws.recv(), left))
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            break
    if expect == 0:
        try:
            texts.append(await asyncio.wait_for(ws.recv(), seconds))
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass
    return texts


async def follow(url, clients, expect, seconds):
    conns = [await websockets.connect(url) for _ in range(clients)]
    # The server answers pings only once it has subscribed the connection to the feed.
    for ws in conns:
        await asyncio.wait_for(await ws.ping(), 5)
    say("ready")
    got = await asyncio.gather(*(collect(ws, expect, seconds) for ws in conns))
    say("got", got)
    for ws in conns:
        await ws.close()


async def close(url):
    out = {}
    ws = await websockets.connect(url, close_timeout=2)
    pong = await ws.ping(b"hi")
    try:
        await asyncio.wait_for(pong, 2)
        out["pong"] = True
    except asyncio.TimeoutError:
        out["pong"] = False
    await ws.close()
    # A Close frame came back from the server, not only our own went out.
    out["close_code"] = ws.close_rcvd.code if ws.close_rcvd else None
    say("closed", out)


async def big(url):
    ws = await websockets.connect(url, close_timeout=2)
    closed = False
    try:
        await ws.send("x" * (1024 * 1024))
        await asyncio.wait_for(ws.wait_closed(), 3)
        closed = True
    except websockets.ConnectionClosed:
        closed = True
    except asyncio.TimeoutError:
        closed = ws.closed
    say("big", {"closed": closed, "code": ws.close_rcvd.code if ws.close_rcvd else None})


def main():
    port, mode = sys.argv[1], sys.argv[2]
    url = f"ws://127.0.0.1:{port}/ws"
    if mode == "follow":
        asyncio.run(follow(url, int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])))
    elif mode == "close":
        asyncio.run(close(url))
    else:
        asyncio.run(big(url))


if __name__ == "__main__":
    main()
