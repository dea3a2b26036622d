#!/usr/bin/python3
"""A WebSocket client (Debian's python3-websockets) that pipes bytes.

Standard input goes out as binary messages, binary messages come out on
standard output. Status lines go to standard error, one per event:
"open <subprotocol>", "refused <status>", "failed <reason>",
"closed <code> <reason>".

Options: --origin, --protocol (repeatable), --text (send one text message
after the upgrade), --stall (stop reading from the WebSocket after the
upgrade; standard input still goes out), --send-size N (send one binary message of N bytes after the upgrade),
--connect HOST:PORT (connect there instead of to the URL's host, which then
only names the Host header) and --bind ADDR (the local address to connect
from).
"""
import argparse
import asyncio
import os
import socket
import sys

import websockets
import websockets.exceptions


def status(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


async def pump_stdin(ws):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin.buffer)
    while True:
        data = await reader.read(65536)
        if not data:
            return
        await ws.send(data)


async def pump_ws(ws):
    out = sys.stdout.buffer
    async for message in ws:
        if isinstance(message, str):
            status("text")
            continue
        out.write(message)
        out.flush()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--origin")
    parser.add_argument("--protocol", action="append", default=[])
    parser.add_argument("--text", action="store_true")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--send-size", type=int, default=0)
    parser.add_argument("--connect")
    parser.add_argument("--bind")
    args = parser.parse_args()
    extra = {}
    if args.connect or args.bind:
        host, port = (args.connect or "").rsplit(":", 1) if args.connect else (None, None)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if args.bind:
            sock.bind((args.bind, 0))
        try:
            sock.connect((host, int(port)))
        except OSError as e:
            status(f"failed {type(e).__name__}: {e}")
            return
        extra["sock"] = sock
    try:
        ws = await websockets.connect(
            args.url, **extra, origin=args.origin, subprotocols=args.protocol or None,
            max_size=None, ping_interval=None, max_queue=1, read_limit=4096, write_limit=4096,
            compression=None, open_timeout=30)
    except websockets.exceptions.InvalidStatusCode as e:
        status(f"refused {e.status_code}")
        return
    except Exception as e:  # noqa: BLE001 - any failure is a status line
        status(f"failed {type(e).__name__}: {e}")
        return
    status(f"open {ws.subprotocol}")
    if args.text:
        await ws.send("hello")
    if args.send_size:
        await ws.send(os.urandom(args.send_size))
    if args.stall:
        ws.transport.pause_reading()
        await pump_stdin(ws)
        await asyncio.sleep(3600)
    tasks = [asyncio.ensure_future(pump_ws(ws)), asyncio.ensure_future(pump_stdin(ws))]
    try:
        await tasks[0]
    except websockets.exceptions.ConnectionClosed:
        pass
    tasks[1].cancel()
    await ws.wait_closed()
    status(f"closed {ws.close_code} {ws.close_reason}")


asyncio.run(main())
