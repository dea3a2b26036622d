#!/usr/bin/env python3
"""Keystroke round trip over plaxond's WebSocket listener (loopback, no TLS),
beside the daemon's own Unix socket and plain `ssh -tt` to a loopback sshd,
in one run: the same Python client (asyncio, the `websockets` package) types
one byte at a time into a raw `cat` and times its echo. A second WebSocket
client, with the framing written here, shows what the package itself costs.
Every link is open at once and each key goes round all of them in turn, so
that the machine's drift (clock speed, neighbours) falls on every row alike;
medians of the per-round medians. With --perf-stat or --only, the links run
one after the other instead, each under its own count of the daemon's work.

    wss_keys.py PLAXOND [--base PLAXOND] [--keys N] [--rounds N] [--no-ssh] [--only unix|websocket]
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

try:
    import websockets
except ImportError:
    print("wss_keys: the python3 websockets package is missing (scripts/install-deps installs it)")
    sys.exit(0)

TOKEN = "benchbenchbenchbenchbenchbench00"
SHELL = "stty raw -echo; echo READY; exec cat"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(kind, payload):
    return kind + struct.pack(">I", len(payload)) + payload


def control(text):
    return frame(b"C", text.encode())


class Frames:
    """Frames out of a byte stream that arrives in pieces."""

    def __init__(self, read):
        self.read = read
        self.pending = b""

    async def next(self):
        while True:
            if len(self.pending) >= 5:
                length = struct.unpack(">I", self.pending[1:5])[0]
                if len(self.pending) >= 5 + length:
                    kind, payload = self.pending[:1], self.pending[5:5 + length]
                    self.pending = self.pending[5 + length:]
                    return kind, payload
            piece = await self.read()
            if not piece:
                raise EOFError("stream ended")
            self.pending += piece

    async def until_data(self, marker):
        seen = b""
        while marker not in seen:
            kind, payload = await self.next()
            if kind == b"D":
                seen = (seen + payload)[-64:]


class UnixLink:
    async def open(self, daemon):
        self.reader, self.writer = await asyncio.open_unix_connection(daemon.socket)

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def read(self):
        return await self.reader.read(65536)

    async def close(self):
        self.writer.close()


class WsLink:
    async def open(self, daemon):
        self.ws = await websockets.connect(
            f"ws://127.0.0.1:{daemon.port}/ws", subprotocols=[f"plaxond.{TOKEN}"] if isinstance(daemon, Daemon) else None,
            origin=f"http://127.0.0.1:{daemon.port}", compression=None, max_size=None)

    async def send(self, data):
        await self.ws.send(data)

    async def read(self):
        try:
            return await self.ws.recv()
        except websockets.ConnectionClosed:
            return b""

    async def close(self):
        await self.ws.close()


class PlainWsLink:
    """The same WebSocket with the framing written here on asyncio streams:
    the websockets package's own cost per message stays out of it."""

    async def open(self, daemon):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", daemon.port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.writer.write((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Sec-WebSocket-Protocol: plaxond.{TOKEN}\r\nOrigin: http://127.0.0.1:{daemon.port}\r\n"
                           "\r\n").encode())
        await self.writer.drain()
        head = await self.reader.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(f"websocket upgrade refused: {head[:80]!r}")
        self.pending = b""

    async def send(self, data):
        n = len(data)  # masked with zeros: the payload goes as it is
        length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 \
            else bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.writer.write(b"\x82" + length + b"\0\0\0\0" + data)
        await self.writer.drain()

    async def read(self):
        while True:
            b = self.pending
            if len(b) >= 2:
                n, at = b[1] & 0x7f, 2
                if n == 126:
                    n, at = (struct.unpack(">H", b[2:4])[0], 4) if len(b) >= 4 else (1 << 62, 0)
                elif n == 127:
                    n, at = (struct.unpack(">Q", b[2:10])[0], 10) if len(b) >= 10 else (1 << 62, 0)
                if len(b) >= at + n:
                    self.pending = b[at + n:]
                    if b[0] & 0x0f in (0, 1, 2):  # data, not ping or pong
                        return b[at:at + n]
                    if b[0] & 0x0f == 8:
                        return b""
                    continue
            piece = await self.reader.read(65536)
            if not piece:
                return b""
            self.pending += piece

    async def close(self):
        self.writer.close()


TRANSPORTS = (("unix socket", UnixLink), ("websocket", WsLink), ("websocket, plain client", PlainWsLink))


class EchoServer:
    """A WebSocket echo server with the framing written here: what the
    websockets package costs a client per round trip, with nothing behind
    the socket but this loop, is the floor under the package's rows."""

    async def start(self):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def serve(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        pending = b""
        while True:
            piece = await reader.read(65536)
            if not piece:
                break
            pending += piece
            while len(pending) >= 2:  # short unfragmented frames: what the keys send
                n = pending[1] & 0x7f
                if n >= 126 or len(pending) < 6 + n:
                    break
                mask, payload = pending[2:6], pending[6:6 + n]
                opcode, pending = pending[0] & 0x0f, pending[6 + n:]
                if opcode == 8:
                    writer.close()
                    return
                if opcode <= 2:  # pings and pongs are not echoed
                    writer.write(bytes([0x80 | opcode, n]) + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            await writer.drain()
        writer.close()

    def stop(self):
        self.server.close()


async def echo_keys(server, link_type, keys):
    """Median round trip of one byte through the echo server."""
    link = link_type()
    await link.open(server)
    median = (await time_keys({"echo": echo_link(link)}, keys))["echo"]
    await link.close()
    return median


async def hello(link, frames):
    """Opens the protocol on `link` and takes the daemon's answer."""
    await link.send(control('{"op":"hello","proto":1,"min_proto":1,"role":"control","caps":["events"],'
                            '"client":"wss_keys"}'))
    await frames.next()


class Daemon:
    def __init__(self, binary, root):
        self.root = root
        for d in ("run", "state/plaxon", "home"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        token = os.path.join(root, "state/plaxon/pair.token")
        with open(token, "w") as f:
            f.write(TOKEN)
        os.chmod(token, 0o600)
        self.port = free_port()
        self.socket = os.path.join(root, "run/plaxond/plaxond.sock")
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(root, "run"),
                   XDG_STATE_HOME=os.path.join(root, "state"), HOME=os.path.join(root, "home"))
        for name in ("PLAXOND_SOCK", "PLAXOND_WSS", "PLAXOND_WSS_ORIGIN"):
            env.pop(name, None)
        self.process = subprocess.Popen([binary, "serve", "--wss", f"127.0.0.1:{self.port}"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "err"), "w"))
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                if os.path.exists(self.socket):
                    break
            except OSError:
                pass
            if time.time() > deadline:
                raise RuntimeError(f"{binary} did not start")
            time.sleep(0.02)

    async def session(self, link_type):
        """A raw `cat` session created over the Unix socket, attached over `link_type`."""
        maker = UnixLink()
        await maker.open(self)
        frames = Frames(maker.read)
        await hello(maker, frames)
        await maker.send(control('{"op":"create","name":null,"cwd":null,"argv":["/bin/sh","-c","%s"],'
                                 '"env":[],"rows":24,"cols":80,"seq":1}' % SHELL))
        while True:
            kind, payload = await frames.next()
            if kind == b"C" and b'"created"' in payload:
                break
        session_id = json.loads(payload)["id"]
        await maker.close()
        link = link_type()
        await link.open(self)
        frames = Frames(link.read)
        await hello(link, frames)
        await link.send(control('{"op":"attach","target":"%s","create_if_missing":null,"rows":24,"cols":80,'
                                '"mode":"interact","seq":2}' % session_id))
        await frames.until_data(b"READY")
        return link, frames

    def stop(self):
        self.process.terminate()
        self.process.wait()


def perf_stat_start(pid):
    """`perf stat` on the daemon's threads while the keys are typed."""
    out = tempfile.mktemp(prefix="wss-keys-perf-")
    process = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "task-clock,context-switches,instructions,raw_syscalls:sys_enter",
                                "-p", str(pid), "-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    return process, out


def perf_stat_stop(started, keys):
    process, out = started
    process.send_signal(2)
    process.wait()
    values = {}
    with open(out) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[0] and not line.startswith("#"):
                try:
                    values[parts[2]] = float(parts[0]) / keys
                except ValueError:
                    pass
    os.unlink(out)
    return values


async def time_keys(links, keys):
    """The median round trip of each of `links` (name: send, wait, link), each
    key going round all of them in turn."""
    samples = {name: [] for name in links}
    for i in range(keys):
        key = bytes([ord("a") + i % 26])
        for name, (send, wait, _) in links.items():
            start = time.perf_counter()
            await send(key)
            await wait(key)
            samples[name].append((time.perf_counter() - start) * 1e6)
    return {name: statistics.median(s) for name, s in samples.items()}


def daemon_link(link, frames):
    async def send(key):
        await link.send(frame(b"D", key))
    return send, frames.until_data, link


def echo_link(link):
    async def wait(key):
        seen = b""
        while key not in seen:
            seen += await link.read()
    return link.send, wait, link


async def interleaved_round(daemons, echo, keys):
    """One round with every link open: each key goes round all of them."""
    links = {}
    for name, daemon in daemons.items():
        for transport, link_type in TRANSPORTS:
            links[f"{name} {transport}"] = daemon_link(*await daemon.session(link_type))
    for transport, link_type in TRANSPORTS[1:]:
        link = link_type()
        await link.open(echo)
        links[f"echo server {transport}"] = echo_link(link)
    medians = await time_keys(links, keys)
    for _, _, link in links.values():
        await link.close()
    return medians


async def plaxond_keys(daemon, link_type, keys, stats=None):
    link, frames = await daemon.session(link_type)
    started = perf_stat_start(daemon.process.pid) if stats is not None else None
    median = (await time_keys({"daemon": daemon_link(link, frames)}, keys))["daemon"]
    if started:
        stats.append(perf_stat_stop(started, keys))
    await link.close()
    return median


class Sshd:
    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.key = os.path.join(root, "id")
        for path, kind in ((os.path.join(root, "host"), "ed25519"), (self.key, "ed25519")):
            subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", path], check=True)
        shutil.copy(self.key + ".pub", os.path.join(root, "authorized_keys"))
        os.makedirs("/run/sshd", exist_ok=True)
        config = os.path.join(root, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {root}/host\n"
                    f"AuthorizedKeysFile {root}/authorized_keys\nPidFile {root}/sshd.pid\nUsePAM no\n"
                    "StrictModes no\nPermitRootLogin yes\nPasswordAuthentication no\nLogLevel QUIET\n")
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("sshd did not start")
                time.sleep(0.02)

    async def keys(self, keys):
        process = await asyncio.create_subprocess_exec(
            "ssh", "-tt", "-p", str(self.port), "-i", self.key, "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=QUIET",
            f"{os.environ.get('USER', 'root')}@127.0.0.1", SHELL,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen = b""
        while b"READY" not in seen:
            piece = await process.stdout.read(4096)
            if not piece:
                raise RuntimeError("ssh ended")
            seen = (seen + piece)[-64:]
        samples = []
        for i in range(keys):
            key = bytes([ord("a") + i % 26])
            start = time.perf_counter()
            process.stdin.write(key)
            await process.stdin.drain()
            seen = b""
            while key not in seen:
                seen = (seen + await process.stdout.read(4096))[-64:]
            samples.append((time.perf_counter() - start) * 1e6)
        process.kill()
        await process.wait()
        return statistics.median(samples)

    def stop(self):
        self.process.terminate()
        self.process.wait()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("plaxond")
    parser.add_argument("--base")
    parser.add_argument("--keys", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-ssh", action="store_true")
    parser.add_argument("--perf-stat", action="store_true", help="the daemon's CPU, switches, instructions, system calls per key")
    parser.add_argument("--only", choices=("unix", "websocket"), help="one transport (for perf stat on the daemon)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="plaxon-wss-keys-")
    daemons = {"plaxond": Daemon(args.plaxond, os.path.join(root, "new"))}
    if args.base:
        daemons["base"] = Daemon(args.base, os.path.join(root, "base"))
    sshd = None
    if not args.no_ssh and shutil.which("ssh") and os.path.exists("/usr/sbin/sshd"):
        try:
            os.makedirs(os.path.join(root, "ssh"))
            sshd = Sshd(os.path.join(root, "ssh"))
        except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
            print(f"wss_keys: no loopback sshd ({e}); ssh rows skipped")
    echo = EchoServer()
    await echo.start()
    results = {}
    stats = {}
    try:
        for _ in range(args.rounds):
            if not args.only and not args.perf_stat:
                for name, median in (await interleaved_round(daemons, echo, args.keys)).items():
                    results.setdefault(name, []).append(median)
            else:
                for name, daemon in daemons.items():
                    for transport, link in TRANSPORTS:
                        if args.only and not transport.startswith(args.only):
                            continue
                        results.setdefault(f"{name} {transport}", []).append(
                            await plaxond_keys(daemon, link, args.keys,
                                               stats.setdefault(f"{name} {transport}", []) if args.perf_stat else None))
                if not args.only:
                    for transport, link in TRANSPORTS[1:]:
                        results.setdefault(f"echo server {transport}", []).append(
                            await echo_keys(echo, link, args.keys))
            if sshd:
                results.setdefault("ssh -tt", []).append(await sshd.keys(args.keys))
    finally:
        echo.stop()
        for daemon in daemons.values():
            daemon.stop()
        if sshd:
            sshd.stop()
        shutil.rmtree(root, ignore_errors=True)
    print(f"keystroke round trip, raw cat, {args.keys} keys x {args.rounds} rounds, "
          f"median of round medians (load {os.getloadavg()[0]:.1f}):")
    for name, medians in results.items():
        print(f"  {name:<34} {statistics.median(medians):7.1f} us   rounds: "
              + " ".join(f"{m:.0f}" for m in medians))
    for name, runs in stats.items():
        merged = {k: statistics.median(r.get(k, 0) for r in runs)
                  for k in ("task-clock", "context-switches", "instructions", "raw_syscalls:sys_enter")}
        print(f"  {name:<34} per key, daemon: {merged['task-clock'] * 1000:.1f} us CPU, "
              f"{merged['context-switches']:.2f} context switches, {merged['instructions'] / 1000:.1f}k instructions, "
              f"{merged['raw_syscalls:sys_enter']:.1f} system calls")
    if args.only:
        return
    floor = statistics.median(results["echo server websocket"]) - statistics.median(
        results["echo server websocket, plain client"])
    print(f"  the websockets package's own cost per round trip (its client over the plain one, "
          f"both against the echo server): {floor:+.1f} us")
    for name in daemons:
        unix = statistics.median(results[f"{name} unix socket"])
        ws = statistics.median(results[f"{name} websocket"])
        plain = statistics.median(results[f"{name} websocket, plain client"])
        print(f"  {name}: websocket - unix socket = {ws - unix:+.1f} us, {ws - unix - floor:+.1f} us "
              f"without the package's own cost (with the plain client {plain - unix:+.1f} us)")


asyncio.run(main())
