"""Starts the stand-in API server (server.py) for a test and talks to it."""
from __future__ import annotations

import json
import pathlib
import queue
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
# How long a command may take the server, at most.
COMMAND_LIMIT = 10.0


class ApiServer:
    """One server process; `stop()` ends it by its pid. Events arrive in `events` (and are
    all kept in `seen`), each with "at": this process's monotonic time when it was read.
    `command()` returns once the server has carried the command out."""

    def __init__(self, cert: pathlib.Path, key: pathlib.Path, host="127.0.0.1", port=0,
                 refuse_status: int | None = None, tls_max: str | None = None,
                 admit_delay: float | None = None, refuse_phrase: str | None = None,
                 refuse_body: str | None = None):
        args = [sys.executable, str(HERE / "server.py"), "--host", host, "--port", str(port),
                "--cert", str(cert), "--key", str(key)]
        if refuse_status is not None:
            args += ["--refuse-status", str(refuse_status)]
        if tls_max is not None:
            args += ["--tls-max", tls_max]
        if admit_delay is not None:
            args += ["--admit-delay", str(admit_delay)]
        if refuse_phrase is not None:
            args += ["--refuse-phrase", refuse_phrase]
        if refuse_body is not None:
            args += ["--refuse-body", refuse_body]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.events: queue.Queue = queue.Queue()
        self.seen: list[dict] = []
        self._done: queue.Queue = queue.Queue()  # the server's "done" events, apart
        self._next_id = 1
        threading.Thread(target=self._read, daemon=True).start()
        listening = self.next_event(timeout=20)
        if listening.get("event") != "listening":
            self.stop()
            raise RuntimeError(f"api server did not start: {listening}")
        self.host = host
        self.port = listening["port"]

    def _read(self) -> None:
        for line in self.process.stdout:
            event = json.loads(line)
            event["at"] = time.monotonic()
            if event.get("event") == "done":
                self._done.put(event)
                continue
            self.seen.append(event)
            self.events.put(event)
        self._done.put({"event": "exited"})
        self.events.put({"event": "exited", "stderr": self.process.stderr.read().decode(errors="replace")})

    def next_event(self, timeout=10.0) -> dict:
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no event from the api server") from None

    def wait_for(self, predicate, timeout=10.0) -> dict:
        deadline = time.monotonic() + timeout
        while True:
            event = self.next_event(max(0.0, deadline - time.monotonic()))
            if predicate(event):
                return event

    def command(self, **command) -> None:
        """Sends a command and waits (up to COMMAND_LIMIT s) until the server has carried it
        out."""
        command_id, self._next_id = self._next_id, self._next_id + 1
        self.process.stdin.write((json.dumps({**command, "id": command_id}) + "\n").encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + COMMAND_LIMIT
        while True:
            try:
                done = self._done.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"the api server did not carry out {command}") from None
            if done.get("event") == "exited":
                raise RuntimeError(f"the api server ended before carrying out {command}")
            if done.get("id") == command_id:
                return

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
