"""Corporate proxies for the connection's tests: tinyproxy (plain, with Basic auth, with a
ConnectPort rule) and a scripted fake proxy that answers CONNECT with exact bytes.

Each is started by a test on a loopback port and stopped by its own process group (tinyproxy)
or by closing its socket (the fake), so nothing is left running."""
from __future__ import annotations

import os
import pathlib
import signal
import socket
import subprocess
import threading
import time


def read_head(connection: socket.socket) -> bytes:
    """What the peer sends up to and including the first blank line, or until it ends."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk:
            break
        head += chunk
    return head


def accept_each(listener: socket.socket, handle) -> None:
    """Calls `handle` with each accepted connection until the listener is closed."""
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        handle(connection)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tinyproxy:
    """tinyproxy in the foreground (-d) in a process group of its own."""

    def __init__(self, folder: pathlib.Path, basic_auth: tuple[str, str] | None = None,
                 connect_ports: list[int] | None = None):
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        lines = [f"Port {self.port}", "Listen 127.0.0.1", "Timeout 30", "MaxClients 20",
                 "Allow 127.0.0.1", "LogLevel Info", f"LogFile \"{folder / 'tinyproxy.log'}\"",
                 "DisableViaHeader Yes"]
        if basic_auth:
            lines.append(f"BasicAuth {basic_auth[0]} {basic_auth[1]}")
        for port in connect_ports or []:
            lines.append(f"ConnectPort {port}")
        config = folder / "tinyproxy.conf"
        config.write_text("\n".join(lines) + "\n")
        self.log = folder / "tinyproxy.log"
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", str(config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("tinyproxy did not start: " +
                                       self.process.stderr.read().decode(errors="replace"))
                time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


class FakeProxy:
    """Accepts connections on a loopback port, records what each sends up to the blank line,
    and answers with `reply` (bytes, or None to never answer); with `close_after_reply` it
    then closes, else it relays nothing and keeps the connection open."""

    def __init__(self, reply: bytes | None, close_after_reply: bool = False):
        self.reply = reply
        self.close_after_reply = close_after_reply
        self.requests: list[bytes] = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections: list[socket.socket] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        accept_each(self.listener, self._answer)

    def _answer(self, connection: socket.socket) -> None:
        self.connections.append(connection)
        self.requests.append(read_head(connection))
        if self.reply is not None:
            connection.sendall(self.reply)
            if self.close_after_reply:
                connection.close()

    def stop(self) -> None:
        self.listener.close()
        for connection in self.connections:
            connection.close()
