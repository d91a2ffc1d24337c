"""Talks to the native-messaging host as the browser does.

Each message in either direction is a 4-byte little-endian length followed by that
many bytes of UTF-8 JSON, at most 1,048,576. `Host` starts the host (or attaches to
pipes given to it), writes page commands as frames and collects the host's frames on a
reader thread, so a caller can wait for the next event with a timeout.

Standard library only; runs under Debian's /usr/bin/python3.
"""
from __future__ import annotations

import json
import os
import queue
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Any, BinaryIO, Callable, Iterable, Optional

FRAME_LIMIT = 1_048_576
HEADER = struct.Struct("<I")


class ProtocolError(Exception):
    """The host wrote something that is not a valid native-messaging frame."""


def frame(body: bytes) -> bytes:
    """One native-messaging frame around `body` (no limit check: tests send bad ones)."""
    return HEADER.pack(len(body)) + body


def encode_command(command: Any) -> bytes:
    """A page command as frame body: dicts become compact JSON, texts UTF-8, bytes as is."""
    if isinstance(command, (bytes, bytearray)):
        return bytes(command)
    if isinstance(command, str):
        return command.encode("utf-8")
    return json.dumps(command, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def _reject_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"duplicate key {key!r}")
        out[key] = value
    return out


def _reject_constant(name):
    raise ValueError(f"non-standard JSON constant {name}")


def parse_host_json(body: bytes) -> Any:
    """Strict parse of a host message: UTF-8, no duplicate keys, no NaN/Infinity.

    Key order is kept (dicts preserve insertion order)."""
    return json.loads(
        body.decode("utf-8"),
        object_pairs_hook=_reject_duplicates,
        parse_constant=_reject_constant,
    )


@dataclass
class Event:
    """One frame the host wrote: its exact body bytes and, when it parses, its JSON."""

    body: bytes
    data: Any = None
    error: Optional[str] = None  # why the body did not parse as JSON
    at: float = field(default_factory=time.monotonic)

    @property
    def type(self) -> Optional[str]:
        return self.data.get("type") if isinstance(self.data, dict) else None

    def get(self, key, default=None):
        return self.data.get(key, default) if isinstance(self.data, dict) else default

    def text(self) -> str:
        return self.body.decode("utf-8", "backslashreplace")

    def __repr__(self) -> str:
        return f"Event({self.text()})"


class _End:
    """Marks the end of the host's output: clean at a frame boundary, or not."""

    def __init__(self, error: Optional[str]):
        self.error = error


def read_frame(stream: BinaryIO) -> Optional[bytes]:
    """Reads one frame; None at a clean end of stream; ProtocolError for anything else."""
    header = b""
    while len(header) < 4:
        chunk = stream.read(4 - len(header))
        if not chunk:
            if header:
                raise ProtocolError(f"output ended inside a frame header ({header.hex()})")
            return None
        header += chunk
    (length,) = HEADER.unpack(header)
    if length > FRAME_LIMIT:
        raise ProtocolError(f"frame header announces {length} bytes, over the {FRAME_LIMIT} limit")
    body = b""
    while len(body) < length:
        chunk = stream.read(length - len(body))
        if not chunk:
            raise ProtocolError(f"output ended after {len(body)} of {length} body bytes")
        body += chunk
    return body


def parse_frames(data: bytes) -> list[bytes]:
    """Splits a complete captured output into frame bodies; ProtocolError if it does not split."""
    bodies = []
    offset = 0
    while offset < len(data):
        if len(data) - offset < 4:
            raise ProtocolError(f"{len(data) - offset} stray bytes after the last frame")
        (length,) = HEADER.unpack_from(data, offset)
        if length > FRAME_LIMIT:
            raise ProtocolError(f"frame header announces {length} bytes, over the {FRAME_LIMIT} limit")
        if offset + 4 + length > len(data):
            raise ProtocolError(f"frame of {length} bytes cut short")
        bodies.append(data[offset + 4 : offset + 4 + length])
        offset += 4 + length
    return bodies


def make_event(body: bytes) -> Event:
    try:
        return Event(body, parse_host_json(body))
    except ValueError as exc:  # JSONDecodeError and UnicodeDecodeError are ValueErrors
        return Event(body, None, str(exc))


class Host:
    """A native-messaging host seen from the page's side.

    `Host.start(argv, env=...)` runs the program with its standard input and output
    connected to pipes; `Host(reader, writer)` attaches to streams opened elsewhere.
    Every frame the host writes is collected by a reader thread; `next_event` takes them
    in order. `on_event`, when given, is called on the reader thread for each event (the
    command-line driver prints with it)."""

    def __init__(
        self,
        reader: BinaryIO,
        writer: Optional[BinaryIO],
        process: Optional[subprocess.Popen] = None,
        on_event: Optional[Callable[[Event], None]] = None,
    ):
        self.process = process
        self._reader = reader
        self._writer = writer
        self._on_event = on_event
        self._events: "queue.Queue[Any]" = queue.Queue()
        self.received: list[Event] = []  # every event so far, also those already taken
        self.taken: list[Event] = []  # the events `next_event` has returned
        self.end: Optional[_End] = None  # set once the host's output has ended
        self.incarnation: Optional[str] = None  # learned from the first event
        self._request_counter = 0
        self._stderr_chunks: list[bytes] = []
        self._threads = [threading.Thread(target=self._read_loop, name="page-reader", daemon=True)]
        if process is not None and process.stderr is not None:
            self._threads.append(
                threading.Thread(target=self._drain_stderr, name="page-stderr", daemon=True)
            )
        for thread in self._threads:
            thread.start()

    # -- starting and stopping -------------------------------------------------------

    @classmethod
    def start(
        cls,
        argv: Iterable[str],
        env: Optional[dict] = None,
        cwd: Optional[str] = None,
        stdout: Optional[int] = None,
        on_event: Optional[Callable[[Event], None]] = None,
    ) -> "Host":
        """Starts `argv` as the browser would: stdin and stdout are pipes, stderr is kept.

        Pass `stdout=subprocess.DEVNULL` (or a descriptor) to give the host an output that
        is not read here."""
        process = subprocess.Popen(
            list(argv),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE if stdout is None else stdout,
            stderr=subprocess.PIPE,
            env=env,
            cwd=cwd,
            bufsize=0,
        )
        reader = process.stdout if stdout is None else _EmptyReader()
        return cls(reader, process.stdin, process, on_event)

    @property
    def pid(self) -> Optional[int]:
        return self.process.pid if self.process else None

    @property
    def stderr(self) -> bytes:
        """What the host wrote to standard error so far (complete once it has exited)."""
        return b"".join(self._stderr_chunks)

    def close_stdin(self) -> None:
        """The browser closing its end of the host's standard input."""
        if self._writer is not None:
            try:
                self._writer.close()
            except OSError:
                pass
            self._writer = None

    def wait(self, timeout: float = 10.0) -> int:
        """Waits for the process to end; its return code (negative: killed by that signal).

        Also waits (briefly) for the reader threads so that every frame written is collected."""
        if self.process is None:
            raise RuntimeError("attached host has no process to wait for")
        code = self.process.wait(timeout=timeout)
        for thread in self._threads:
            thread.join(timeout=2.0)
        return code

    def poll(self) -> Optional[int]:
        return self.process.poll() if self.process else None

    def kill(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)

    def __enter__(self) -> "Host":
        return self

    def __exit__(self, *exc) -> None:
        self.kill()
        self.close_stdin()

    # -- writing -------------------------------------------------------------------

    def send_raw(self, data: bytes) -> None:
        """Writes bytes to the host's standard input as they are (no frame around them)."""
        if self._writer is None:
            raise RuntimeError("standard input is closed")
        self._writer.write(data)
        self._writer.flush()

    def send(self, command: Any) -> bytes:
        """Sends one command as one frame: a dict as compact JSON, a text as UTF-8, bytes as is.

        Returns the body sent."""
        body = encode_command(command)
        self.send_raw(frame(body))
        return body

    def next_request_id(self) -> str:
        self._request_counter += 1
        return f"r{self._request_counter}"

    def command(self, type_: str, with_incarnation: bool = True, **fields) -> dict:
        """Builds and sends a command: adds a fresh request_id unless given and, after a
        hello, the host's incarnation unless given (pass incarnation=None to send null, or
        with_incarnation=False to leave the key out). Returns the command sent."""
        cmd: dict = {"type": type_}
        cmd["request_id"] = fields.pop("request_id") if "request_id" in fields else self.next_request_id()
        if with_incarnation and "incarnation" not in fields and self.incarnation is not None:
            cmd["incarnation"] = self.incarnation
        cmd.update(fields)
        self.send(cmd)
        return cmd

    # -- reading -------------------------------------------------------------------

    def _read_loop(self) -> None:
        error = None
        try:
            while True:
                body = read_frame(self._reader)
                if body is None:
                    break
                event = make_event(body)
                if self.incarnation is None and isinstance(event.get("incarnation"), str):
                    self.incarnation = event.get("incarnation")
                self.received.append(event)
                if self._on_event is not None:
                    self._on_event(event)
                self._events.put(event)
        except ProtocolError as exc:
            error = str(exc)
        except (OSError, ValueError) as exc:  # the stream was closed under the reader
            error = f"reading the host's output failed: {exc}"
        self.end = _End(error)
        self._events.put(self.end)

    def _drain_stderr(self) -> None:
        stream = self.process.stderr
        while True:
            chunk = stream.read(65536)
            if not chunk:
                return
            self._stderr_chunks.append(chunk)

    def next_event(self, timeout: float = 5.0) -> Event:
        """The next frame from the host. TimeoutError when none comes within `timeout`;
        EOFError when the host's output has ended (ProtocolError if it ended mid-frame)."""
        try:
            item = self._events.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no event from the host within {timeout} s") from None
        if isinstance(item, _End):
            self._events.put(item)  # stays the last item for every later call
            if item.error:
                raise ProtocolError(item.error)
            raise EOFError("the host's output has ended")
        self.taken.append(item)
        return item

    def events_until_end(self, timeout: float = 10.0) -> list[Event]:
        """Every remaining event up to the end of the host's output."""
        deadline = time.monotonic() + timeout
        events = []
        while True:
            try:
                events.append(self.next_event(max(0.0, deadline - time.monotonic())))
            except EOFError:
                return events

    def wait_for(self, predicate: Callable[[Event], bool], timeout: float = 5.0) -> list[Event]:
        """Events up to and including the first one that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        events = []
        while True:
            event = self.next_event(max(0.0, deadline - time.monotonic()))
            events.append(event)
            if predicate(event):
                return events

    def ack_for(self, request_id: str, timeout: float = 5.0) -> tuple[list[Event], Event]:
        """Waits for the acknowledgement of `request_id`: (events before it, the ack)."""
        events = self.wait_for(
            lambda e: e.type == "tavrel.ack" and e.get("request_id") == request_id, timeout
        )
        return events[:-1], events[-1]

    def request(self, type_: str, timeout: float = 5.0, **fields) -> tuple[list[Event], Event]:
        """Sends a command and waits for its acknowledgement (see `command`, `ack_for`)."""
        cmd = self.command(type_, **fields)
        return self.ack_for(cmd["request_id"], timeout)

    def hello(self, protocol: int = 2, timeout: float = 5.0, **fields) -> tuple[Event, Event]:
        """Sends a hello; returns (presence, ack). The first presence teaches the incarnation."""
        fields.setdefault("app_version", "page-driver")
        before, ack = self.request("tavrel.hello", timeout, protocol=protocol, **fields)
        presences = [e for e in before if e.type == "tavrel.presence"]
        if len(before) != 1 or not presences:
            raise AssertionError(f"expected one presence before the hello's ack, got {before}")
        return presences[0], ack


class _EmptyReader:
    """The reader of a host whose output goes elsewhere: it ends at once."""

    def read(self, _n: int) -> bytes:
        return b""


def host_env(base: Optional[dict] = None, **overrides: str) -> dict:
    """An environment for a host: `base` (default: this process's) with overrides."""
    env = dict(os.environ if base is None else base)
    env.update(overrides)
    return env
