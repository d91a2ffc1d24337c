#!/usr/bin/python3
"""The stand-in API server for black-box tests: a WebSocket server over TLS that records what
the client sends and does what the test tells it.

Started by a test (tools/api-server/peer.py starts it and stops it by its pid). It prints one
JSON event per line on standard output and takes one JSON command per line on standard input.

Events:
  {"event": "listening", "port": N}
  {"event": "upgrade", "connection": C, "request_line": "GET /ws/... HTTP/1.1",
   "headers": [[name, value], ...]}                    (in the order the client sent them)
  {"event": "refused", "connection": C, "status": S, "request_line": ..., "headers": ...}
  {"event": "held", "connection": 0, "request_line": ..., "headers": ...}
                                        (an upgrade request arrived; --admit-delay holds it)
  {"event": "frame", "connection": C, "opcode": "binary"|"text"|"ping"|"pong"|"close",
   "size": N, "data": base64}                           (every frame the client sends)
  {"event": "closed", "connection": C, "code": N, "reason": text}   (the connection ended)
  {"event": "done", "id": I}          the command with that "id" has been carried out (below)

Commands (to every open connection, or to {"connection": C}); each may carry an "id", which
its "done" event repeats once the server has acted on it: the Ping or Close frame is in the
connection's transport, the TCP connection dropped, the reading paused or resumed.
  {"cmd": "ping", "data": "abc"}          a Ping with that payload
  {"cmd": "close", "code": 4410, "reason": "bye"}   a Close frame, then the closing handshake
  {"cmd": "close", "empty": true}         a Close frame without a payload (no code)
  {"cmd": "drop"}                         TCP dropped without a Close frame
  {"cmd": "pause_reading"} / {"cmd": "resume_reading"}   stop or go on reading (no Pongs then)
  {"cmd": "ignore_pings"}                 go on reading (and reporting) Pings but answer none

Options: --refuse-status N answers the upgrade with HTTP N; --refuse-phrase TEXT and
--refuse-body TEXT give that answer's reason phrase (default: the standard one) and body
(default: none); --tls-max 1.1 offers only TLS 1.1; --admit-delay S answers each upgrade only
S seconds after its request arrived.
"""
from __future__ import annotations

import argparse
import asyncio
import base64
import http
import json
import ssl
import sys

import websockets
from websockets.frames import Close
from websockets.legacy.protocol import State
from websockets.legacy.server import WebSocketServerProtocol

OPCODES = {0x0: "continuation", 0x1: "text", 0x2: "binary", 0x8: "close", 0x9: "ping",
           0xA: "pong"}


def emit(**event) -> None:
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Status:
    """An HTTP status the way the server writes it, also for codes without a name."""

    def __init__(self, code: int, phrase: str | None = None):
        self.value = code
        try:
            self.phrase = http.HTTPStatus(code).phrase
        except ValueError:
            self.phrase = "Test Status"
        if phrase is not None:
            self.phrase = phrase


async def close_started(websocket: WebSocketServerProtocol, closing: asyncio.Future) -> None:
    """Returns once `closing` has handed the connection's Close frame to its transport (or
    has ended: the connection was closing already)."""
    while websocket.close_sent is None and websocket.state is State.OPEN and not closing.done():
        await asyncio.sleep(0)


class RecordingProtocol(WebSocketServerProtocol):
    """Reports every frame the client sends before the library handles it."""

    connection_id = 0
    ignoring_pings = False

    async def pong(self, data=b"") -> None:
        if not self.ignoring_pings:
            await super().pong(data)

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        emit(event="frame", connection=self.connection_id, opcode=OPCODES.get(frame.opcode, "?"),
             size=len(frame.data), data=base64.b64encode(frame.data).decode())
        return frame


class Server:
    def __init__(self, refuse_status: int | None, admit_delay: float,
                 refuse_phrase: str | None = None, refuse_body: str = ""):
        self.refuse_status = refuse_status
        self.refuse_phrase = refuse_phrase
        self.refuse_body = refuse_body.encode()
        self.admit_delay = admit_delay
        self.connections: dict[int, RecordingProtocol] = {}
        self.next_id = 1

    def request_of(self, path, headers) -> dict:
        return {"request_line": f"GET {path} HTTP/1.1", "headers": [list(i) for i in headers.raw_items()]}

    async def process_request(self, path, headers):
        if self.admit_delay:
            emit(event="held", connection=0, **self.request_of(path, headers))
            await asyncio.sleep(self.admit_delay)
        if self.refuse_status is None:
            return None
        emit(event="refused", connection=0, status=self.refuse_status, **self.request_of(path, headers))
        return (Status(self.refuse_status, self.refuse_phrase),
                [("Content-Length", str(len(self.refuse_body)))], self.refuse_body)

    async def handler(self, websocket: RecordingProtocol, path: str):
        connection = self.next_id
        self.next_id += 1
        websocket.connection_id = connection
        self.connections[connection] = websocket
        emit(event="upgrade", connection=connection, **self.request_of(path, websocket.request_headers))
        try:
            async for _ in websocket:
                pass
        except websockets.ConnectionClosed:
            pass
        finally:
            self.connections.pop(connection, None)
            emit(event="closed", connection=connection, code=websocket.close_code,
                 reason=websocket.close_reason)

    async def command(self, line: str) -> None:
        command = json.loads(line)
        targets = list(self.connections.values())
        if "connection" in command:
            targets = [c for c in targets if c.connection_id == command["connection"]]
        for websocket in targets:
            kind = command["cmd"]
            if kind == "ping":
                await websocket.ping(command.get("data", "").encode())
            elif kind == "close" and command.get("empty"):
                await close_started(websocket, asyncio.ensure_future(
                    websocket.write_close_frame(Close(1005, ""), b"")))
            elif kind == "close":
                await close_started(websocket, asyncio.ensure_future(
                    websocket.close(command.get("code", 1000), command.get("reason", ""))))
            elif kind == "drop":
                websocket.transport.abort()
            elif kind == "pause_reading":
                websocket.transport.pause_reading()
            elif kind == "resume_reading":
                websocket.transport.resume_reading()
            elif kind == "ignore_pings":
                websocket.ignoring_pings = True


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--refuse-status", type=int)
    parser.add_argument("--refuse-phrase")
    parser.add_argument("--refuse-body", default="")
    parser.add_argument("--tls-max", choices=["1.1", "1.2", "1.3"])
    parser.add_argument("--admit-delay", type=float, default=0.0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Serves weak certificates (SHA-1, short keys) too: judging them is the client's job.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(args.cert, args.key)
    if args.tls_max == "1.1":
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    elif args.tls_max == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2

    server = Server(args.refuse_status, args.admit_delay, args.refuse_phrase, args.refuse_body)
    async with websockets.serve(server.handler, args.host, args.port, ssl=context,
                                create_protocol=RecordingProtocol,
                                process_request=server.process_request,
                                ping_interval=None, max_size=None) as running:
        port = running.sockets[0].getsockname()[1]
        emit(event="listening", port=port)
        reader = asyncio.StreamReader()
        await asyncio.get_running_loop().connect_read_pipe(
            lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while line := await reader.readline():
            if line.strip():
                await server.command(line.decode())
                emit(event="done", id=json.loads(line).get("id"))


if __name__ == "__main__":
    asyncio.run(main())
