"""Driving zarn-socket-probe (tools/socket-probe), the server socket of one capture, and the
peers it dials: a raw TLS listener that records the upgrade head byte for byte, and a TCP
listener that never answers. The network namespace they run in is tools/netns."""
from __future__ import annotations

import datetime
import json
import os
import pathlib
import queue
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE = ROOT / "build" / "linux" / "zarn-socket-probe"

TOKEN = "secret-token-4d1f9c"
CAPTURE = "cap-7"
INCARNATION = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"
FRAME_BYTES = 2070
HEADER_BYTES = 22

sys.path.insert(0, str(ROOT / "tools" / "proxies"))
from proxies import accept_each, read_head  # noqa: E402

DIALLING = re.compile(r"^(\S+) pid=\d+  INFO tavrel_host::connect: dialling (.*)$")


def probe_frame(sequence: int) -> bytes:
    """The probe's audio frame number `sequence` (its frames count from 1)."""
    header = b"ZARN\x02" + b"socket-probe" + sequence.to_bytes(4, "big") + b"\x00"
    samples = b"".join((1 + (i * 37) % 30000).to_bytes(2, "little", signed=True)
                       for i in range(1024))
    return header + samples


def silenced(frame: bytes) -> bytes:
    return frame[:HEADER_BYTES] + bytes(len(frame) - HEADER_BYTES)


class Probe:
    """One probe process: commands go to its stdin, its JSON events arrive in `events`."""

    def __init__(self, log_dir: pathlib.Path, host: str, port: int | None = None,
                 token: str = TOKEN, capture: str = CAPTURE, ca: pathlib.Path | None = None,
                 proxy: str | None = None, extra_args: tuple[str, ...] = (),
                 command: tuple[str, ...] = (str(PROBE),), env: dict | None = None,
                 log_filter: str | None = None):
        """`command` and `env` replace the program and its base environment (the Wine
        tests run the .exe through wine, with a log folder given as a Windows path)."""
        self.log_dir = log_dir
        args = [*command, "--host", host, "--token", token, "--capture", capture,
                "--incarnation", INCARNATION, *extra_args]
        if port is not None:
            args += ["--port", str(port)]
        env = dict(env) if env is not None else {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZARN_TAVREL_LOG_DIR": str(log_dir)}
        if ca is not None:
            env["SSL_CERT_FILE"] = str(ca)
        if proxy is not None:
            env["HTTPS_PROXY"] = proxy
        if log_filter is not None:
            env["ZARN_TAVREL_LOG"] = log_filter
        self.started = time.monotonic()
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.events: queue.Queue = queue.Queue()
        self.seen: list[dict] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            event = json.loads(line)
            event["at"] = time.monotonic() - self.started
            self.seen.append(event)
            self.events.put(event)
        self.events.put({"event": "exited"})

    def send(self, *commands: str) -> None:
        self.process.stdin.write("".join(c + "\n" for c in commands).encode())
        self.process.stdin.flush()

    def next_event(self, timeout=10.0) -> dict:
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no event from the probe; seen {self.seen}") from None

    def expect(self, name: str, timeout=10.0) -> dict:
        event = self.next_event(timeout)
        assert event["event"] == name, (name, event, self.seen)
        return event

    def end(self, timeout=10.0) -> str | None:
        """Waits for the task's end; the reason it gave (None without one). Checks that the
        process then exits with 0."""
        reason = None
        while True:
            event = self.next_event(timeout)
            if event["event"] == "reason":
                reason = event["text"]
            elif event["event"] == "ended":
                break
            elif event["event"] == "exited":
                raise AssertionError(f"probe exited without ending: {self.stderr()}")
        assert self.process.wait(timeout=15) == 0
        return reason

    def stderr(self) -> str:
        return self.process.stderr.read().decode(errors="replace") if self.process.poll() is not None else ""

    def log_lines(self) -> list[str]:
        path = self.log_dir / "zarn-tavrel.log"
        return path.read_text(encoding="utf-8").splitlines() if path.exists() else []

    def dialling_lines(self) -> list[re.Match]:
        return [m for m in map(DIALLING.match, self.log_lines()) if m]

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def log_time(text: str) -> float:
    """A log line's UTC time as seconds since the epoch."""
    stamp = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


class RawTlsRecorder:
    """A TLS listener on a loopback port that reads one request head, records its bytes and
    closes the connection without an answer."""

    def __init__(self, cert: pathlib.Path, key: pathlib.Path):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.heads: queue.Queue = queue.Queue()
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        accept_each(self.listener, self._record)

    def _record(self, connection: socket.socket) -> None:
        self.accepted += 1
        try:
            with self.context.wrap_socket(connection, server_side=True) as tls:
                self.heads.put(read_head(tls))
        except (OSError, ssl.SSLError):
            connection.close()

    def head(self, timeout=10.0) -> bytes:
        return self.heads.get(timeout=timeout)

    def stop(self) -> None:
        self.listener.close()


class SilentListener:
    """Accepts TCP connections and never sends a byte; records when each was accepted."""

    def __init__(self, address=("127.0.0.1", 0)):
        self.listener = socket.create_server(address)
        self.port = self.listener.getsockname()[1]
        self.accepted_at: list[float] = []
        self.connections: list[socket.socket] = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        accept_each(self.listener, self._hold)

    def _hold(self, connection: socket.socket) -> None:
        self.accepted_at.append(time.time())
        self.connections.append(connection)

    def stop(self) -> None:
        self.listener.close()
        for connection in self.connections:
            connection.close()
