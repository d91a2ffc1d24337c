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


class ApiServer:
    """One server process; `stop()` ends it by its pid. Events arrive in `events` (and are
    all kept in `seen`), each with "at": this process's monotonic time when it was read."""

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
            self.seen.append(event)
            self.events.put(event)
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
        self.process.stdin.write((json.dumps(command) + "\n").encode())
        self.process.stdin.flush()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
