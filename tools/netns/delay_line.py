#!/usr/bin/python3
"""An Ethernet link with a delay of its own between two network namespaces (root needed).

This kernel has no netem, so the delay is made in user space: the program opens a TAP
device in each namespace (non-persistent: they vanish when it ends) and copies every
Ethernet frame read from one to the other once its fixed one-way delay has passed, in
order. Neither device offers segmentation offloads to the stack (no IFF_VNET_HDR), so each
frame on the link is at most MTU + 14 bytes, as on a real Ethernet.

As a program (started by `DelayedLink`):
  delay_line.py --one-way-ms D --left NS:IFNAME --right NS:IFNAME [--trace FILE]
prints {"ready": true} once both devices exist, forwards until its standard input ends or
it gets SIGTERM, then prints its figures as one JSON line: per direction the frames and
bytes carried, the largest frame, and how late the line began to write each frame past its
due time (median, p99, max in ms; its own jitter). One thread does it all, at a real-time
priority, its memory locked and Python's cyclic collector off (it makes no cycles, and a
collection over a long trace would hold it up), so that neither the machine's load nor a
lock moves its timing.

With --trace it also writes, as it ends, every frame it carried to FILE, each way in the
order read (which is the order written): per frame a header `<BddI` (0 left to right or 1
right to left; when the line read it from its source end and when it began to write it to
the far end, both `time.monotonic()` seconds, which every process of the machine shares;
its length), then the frame. `read_trace` reads it back.

Imported, `DelayedLink` starts it between two `NetNs` namespaces, gives each device an
address and MTU 1500, and stops it by its pid.

Standard library only; runs under Debian's /usr/bin/python3.
"""
from __future__ import annotations

import argparse
import collections
import ctypes
import fcntl
import gc
import json
import os
import pathlib
import select
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
from typing import NamedTuple

_CLONE_NEWNET = 0x40000000
_TUNSETIFF = 0x400454CA
_IFF_TAP = 0x0002
_IFF_NO_PI = 0x1000
_PR_SET_TIMERSLACK = 29
_MCL_CURRENT, _MCL_FUTURE = 1, 2
READ_LIMIT = 65536  # more than any frame a TAP device hands over
START_LIMIT = 10.0  # seconds for the line to report its devices ready
REALTIME_PRIORITY = 50  # it only waits and copies: it cannot starve the machine
WAYS = ("left_to_right", "right_to_left")
_TRACE_HEADER = struct.Struct("<BddI")


class Carried(NamedTuple):
    """One frame of a trace: its way (one of WAYS), when the line read it and when it began
    to write it (monotonic seconds), and the frame."""

    way: str
    read: float
    written: float
    frame: bytes


def _enter(namespace: str) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{namespace}", os.O_RDONLY)
    try:
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {namespace} failed")
    finally:
        os.close(fd)


def _open_tap(namespace: str, name: str) -> int:
    """A new TAP device `name` in `namespace` (the calling thread's namespace changes)."""
    _enter(namespace)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, _TUNSETIFF, struct.pack("16sH22x", name.encode(), _IFF_TAP | _IFF_NO_PI))
    return fd


class Direction:
    """One way of the link: frames read from `source` wait in order for their due time, then
    go to `sink`. The delay is fixed, so due times only grow and a FIFO keeps the order."""

    def __init__(self, source: int, sink: int, delay: float, trace: list | None = None):
        self.source, self.sink, self.delay = source, sink, delay
        self.queue: collections.deque = collections.deque()
        self.frames = self.bytes = self.largest = 0
        self.lateness: list[float] = []  # seconds past the due time, per frame written
        self.trace = trace  # (read, written, frame) per frame written, when tracing

    def receive(self) -> None:
        """Takes every frame the source holds."""
        while True:
            try:
                frame = os.read(self.source, READ_LIMIT)
            except BlockingIOError:
                return
            read = time.monotonic()
            self.queue.append((read + self.delay, read, frame))

    def send_due(self) -> None:
        while self.queue and (late := (now := time.monotonic()) - self.queue[0][0]) >= 0:
            _, read, frame = self.queue.popleft()
            try:
                os.write(self.sink, frame)  # the write itself is the far stack's work
            except OSError:  # the far device is down: the frame is lost, as on a wire
                continue
            if self.trace is not None:
                self.trace.append((read, now, frame))
            self.lateness.append(late)
            self.frames += 1
            self.bytes += len(frame)
            self.largest = max(self.largest, len(frame))

    def next_due(self) -> float | None:
        return self.queue[0][0] if self.queue else None

    def figures(self) -> dict:
        late = sorted(self.lateness) or [0.0]
        return {"frames": self.frames, "bytes": self.bytes, "largest_frame": self.largest,
                "late_ms": {"median": statistics.median(late) * 1e3,
                            "p99": late[min(len(late) - 1, int(len(late) * 0.99))] * 1e3,
                            "max": late[-1] * 1e3}}


def forward(ways: list[Direction], stop: int) -> None:
    """Carries frames both ways, on one thread, until `stop` (a descriptor) ends."""
    sources = [way.source for way in ways]
    while True:
        for way in ways:
            way.send_due()
        due = [d for d in (way.next_due() for way in ways) if d is not None]
        wait = max(0.0, min(due) - time.monotonic()) if due else None
        readable, _, _ = select.select([*sources, stop], [], [], wait)
        if stop in readable and not os.read(stop, 4096):
            return
        for way in ways:
            if way.source in readable:
                way.receive()


def write_trace(path: str, ways: list[Direction]) -> None:
    with open(path, "wb") as out:
        for index, way in enumerate(ways):
            for read, written, frame in way.trace:
                out.write(_TRACE_HEADER.pack(index, read, written, len(frame)))
                out.write(frame)


def read_trace(path) -> list[Carried]:
    """The frames of a trace written by --trace, in the order read per way."""
    data = pathlib.Path(path).read_bytes()
    carried, at = [], 0
    while at < len(data):
        way, read, written, size = _TRACE_HEADER.unpack_from(data, at)
        at += _TRACE_HEADER.size
        carried.append(Carried(WAYS[way], read, written, data[at:at + size]))
        at += size
    return carried


def steady() -> None:
    """The line is the instrument: it runs before the machine's other work, its waits end
    on time, not up to 50 us later, and it neither pages nor collects cycles."""
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(REALTIME_PRIORITY))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_TIMERSLACK, 1, 0, 0, 0)
    if libc.mlockall(_MCL_CURRENT | _MCL_FUTURE) != 0:
        raise OSError(ctypes.get_errno(), "mlockall failed")
    gc.disable()


def run(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--one-way-ms", type=float, required=True)
    parser.add_argument("--left", required=True, metavar="NS:IFNAME")
    parser.add_argument("--right", required=True, metavar="NS:IFNAME")
    parser.add_argument("--trace", metavar="FILE", help="write every frame carried to FILE")
    args = parser.parse_args(argv)
    steady()
    left = _open_tap(*args.left.split(":", 1))
    right = _open_tap(*args.right.split(":", 1))
    for fd in (left, right):
        os.set_blocking(fd, False)
    delay = args.one_way_ms / 1e3
    ways = {WAYS[0]: Direction(left, right, delay, [] if args.trace else None),
            WAYS[1]: Direction(right, left, delay, [] if args.trace else None)}

    def stopped(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stopped)
    print(json.dumps({"ready": True}), flush=True)
    try:
        forward(list(ways.values()), sys.stdin.fileno())
    finally:
        if args.trace:
            write_trace(args.trace, list(ways.values()))
        print(json.dumps({name: way.figures() for name, way in ways.items()}), flush=True)
    return 0


class DelayedLink:
    """The line between namespace `left` and `right` (each a `NetNs`), one-way delay
    `one_way_ms`, with `left_address` and `right_address` (CIDR) on its two devices, and
    its trace written to `trace` when given. `stop()` ends it by its pid and returns its
    figures (see the module's text); the trace is complete then."""

    DEVICE = "zdl0"

    def __init__(self, left, right, one_way_ms: float, left_address: str, right_address: str,
                 trace=None):
        line = [sys.executable, os.path.abspath(__file__), "--one-way-ms", str(one_way_ms),
                "--left", f"{left.name}:{self.DEVICE}", "--right", f"{right.name}:{self.DEVICE}"]
        if trace is not None:
            line += ["--trace", str(trace)]
        self.process = subprocess.Popen(line, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        try:
            self._wait_ready()
            for ns, address in ((left, left_address), (right, right_address)):
                for command in (["link", "set", self.DEVICE, "mtu", "1500", "up"],
                                ["addr", "add", address, "dev", self.DEVICE]):
                    subprocess.run(["ip", "-n", ns.name, *command], check=True,
                                   capture_output=True)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self) -> None:
        line: dict = {}
        reader = threading.Thread(
            target=lambda: line.update(text=self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(START_LIMIT)
        if not line.get("text", b"").startswith(b'{"ready"'):
            self.process.kill()
            self.process.wait(timeout=10)
            raise RuntimeError("the delay line did not start: "
                               + self.process.stderr.read().decode(errors="replace"))

    def stop(self) -> dict:
        figures: dict = {}
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=5)
                text = self.process.stdout.readline()
                figures = json.loads(text) if text else {}
            except (OSError, subprocess.TimeoutExpired, ValueError):
                self.process.kill()
                self.process.wait(timeout=10)
        return figures


if __name__ == "__main__":
    sys.exit(run())
