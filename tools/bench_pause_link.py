#!/usr/bin/python3
"""Times a capture's pause, as the page sees it, over an MTU 1500 link with a delay of its own.

On loopback a frame is one segment and nothing waits for an ACK, so how the host's writes
meet a real link (segments of at most 1448 bytes of data, a round trip per ACK, the server's
delayed ACKs) does not show there. This run puts the host and its simulated machine in one
network namespace and the stand-in API server (tools/api-server, 192.0.2.10:443, a test
CA) in another, joined by tools/netns/delay_line.py: a user-space Ethernet line between two
TAP devices that holds every frame for half the round trip each way, in order (this kernel
has no netem). The TAP devices offer no segmentation offload, so the stack hands the line
frames of at most 1514 bytes; the run checks the largest it carried. Both ends send with
--congestion: reno by default, loss-based as Windows' CUBIC is (a network namespace may pick
only from net.ipv4.tcp_allowed_congestion_control, here reno and bbr; bbr cuts the window to
four segments for a round trip or more every 10 s, which at 300 ms holds the audio back for
as long).

For each round trip of --rtt-ms (40, 120 and 300 ms by default) it starts the line, measures
the link's round trip (median of TCP connects refused by the server's namespace), starts
the host on the simulated softphone machine and releases a capture as a page does, then
pauses it --pauses times (12), one every --cycle seconds (3), resuming it halfway through
each cycle (after a failed barrier, with a fresh token first). A pause on an admitted socket
is acknowledged only once the server's Pong to the host's barrier Ping is back, so its
acknowledgement takes one round trip and the host's own few milliseconds; a Ping held
behind unacknowledged data takes up to two round trips.

The verdict judges the host's own part, not the line's: from the page's command to the Ping
leaving the host's end of the line, plus from the Pong reaching that end to the page reading
the ack. The line traces every frame it carries with when it read it and when it began to
write it (delay_line.py --trace), so its delay for these two frames is measured, not
assumed, and a hiccup of the line (a late forward of the Ping or the Pong) is the line's.
The frames travel inside TLS, but TLS records keep their framing in the clear:
tools/netns/line_trace.py puts each connection's TCP stream back together per way from the
trace and cuts it into records, each with the line's times for the segment that completed
it. Every WebSocket message is one record of its own, and what TLS adds to a message is read
off the audio frames (the host's commonest record), so the Ping and the Pong have known
lengths: the Ping is the one record of its length that left the host between the command
and its ack, which the line delivered before the server reported the Ping; the Pong is the
first record of its length that left the server on that connection after the Ping reached
it, which the line delivered before the ack. A pause whose Ping or Pong is not found so is
unmeasured, an error, never a pass. The line's read time is when the Ping left the host: a
stall of the line itself before that read would count to the host.

Prints per round trip: the pause acknowledgement time from the page's command to the
host's ack (median, p95, max; beside the round trip plus 20 ms), the time from the command
to the server reading the Ping (one way, unless the Ping waited), barrier failures (a token
request), the frame latency per channel over the fastest frame of each steady stretch
between commands (mic, call, and the call frame after its mic frame: a late call channel
shows there), the line's figures (the largest frame each way and how late the line itself
wrote frames: median, p99, max, its own jitter, with a note past 5 ms at p99), and per
barrier (median [min..max]): the host's part and its two halves, the line's delay for the
Ping and for the Pong, and the server's time from Ping to Pong; these add up to the
acknowledgement time. Exits 1 when the host does not stream both channels, a pause or
resume is refused, the host exits other than 0 or the link carried a frame over 1514
bytes; with --check also when the host's part of a pause passes 20 ms or is unmeasured, or
a barrier fails. `scripts/bench brief` runs one pause at 40 ms without --check.
Root needed.
"""
from __future__ import annotations

import argparse
import base64
import collections
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "api-server"))
sys.path.insert(0, str(ROOT / "tools" / "page"))
sys.path.insert(0, str(ROOT / "tools" / "netns"))
from bench_capture import machine_file  # noqa: E402  (the softphone machine, own SID)
from certs import make_test_pki  # noqa: E402
from delay_line import WAYS, DelayedLink, read_trace  # noqa: E402
from line_trace import tls_records  # noqa: E402
from native_host import Host  # noqa: E402
from netns import NetNs  # noqa: E402
from peer import ApiServer  # noqa: E402

API_HOST = NetNs.ADDRESS
HOST_SIDE, SERVER_SIDE = "192.0.2.1", "192.0.2.2"  # the link's two ends
TOKEN = "bench-token"
HOST_TO_SERVER, SERVER_TO_HOST = WAYS  # the host's namespace is the line's left end
HOST_LIMIT = 0.020  # the host's part of a pause acknowledgement, at most
ACK_MARGIN = 0.020  # shown: a pause acknowledgement within the round trip and this much
# The line's own p99 lateness past which its hiccups show in the end-to-end figures (not
# in the host's part): a quarter of the host's 20 ms.
LINE_LATE_LIMIT = HOST_LIMIT / 4
BARRIER_PAYLOAD = b"zarn-pause"
APPLICATION_DATA = 23  # a TLS record's content type
MAX_TLS_ADDED = 64  # what TLS adds to a message, at most (TLS 1.3 with AES-GCM: 17 bytes)
LARGEST_FRAME = 1514  # Ethernet header and an MTU of 1500
FRAME_BYTES = 22 + 2 * 1024  # an audio frame: header and 64 ms of 16 kHz samples
FRAME_PERIOD = 0.064
MIC, CALL = 0, 1
MIN_CHANNEL_FRAMES_PER_S = 12.0  # of 15.6: less is a channel that does not stream
SETTLE_AFTER_COMMAND = 0.5  # seconds after an ack before frames count as steady
START_LIMIT = 30.0  # seconds from the host's start to its admission, at the longest RTT


def nearest_rank(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * len(ordered) + 0.5) - 1))]


def spread_ms(values: list[float]) -> str:
    if not values:
        return "none"
    return (f"{statistics.median(values) * 1e3:6.1f} {nearest_rank(values, 0.95) * 1e3:6.1f} "
            f"{max(values) * 1e3:6.1f}")


def wait_until_time(moment: float) -> None:
    """Paces the cycle: returns at `moment` (monotonic)."""
    while (left := moment - time.monotonic()) > 0:
        time.sleep(left)


class Page:
    """The page's side of one capture: its handle, generation, floor and the statuses."""

    def __init__(self, host: Host):
        self.host = host
        self.capture, self.generation, self.floor = None, 0, 0

    def newest_status(self, after: float = 0.0, predicate=lambda e: True, timeout: float = 10.0):
        """The newest status received after `after` (monotonic) that satisfies `predicate`,
        waiting up to `timeout` for one."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in list(self.host.received)
                     if e.type == "tavrel.status" and e.at > after and predicate(e)]
            if found:
                return found[-1]
            if self.host.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("no status from the host")
            try:
                self.host.next_event(timeout=max(0.0, min(0.5, deadline - time.monotonic())))
            except TimeoutError:
                pass

    def command(self, type_: str, timeout: float = 10.0, **fields):
        """Sends a command; returns (the time it was written, its ack)."""
        request_id = self.host.next_request_id()
        sent = time.monotonic()
        self.host.command(type_, request_id=request_id, **fields)
        _, ack = self.host.ack_for(request_id, timeout)
        if not ack.get("ok"):
            raise RuntimeError(f"{type_} refused: {ack.text()}")
        if "generation" in ack.data:
            self.generation = ack.get("generation")
        return sent, ack

    def start(self) -> None:
        self.host.hello(app_version="bench")
        _, ack = self.command("tavrel.start", timeout=START_LIMIT, session_id=str(uuid.uuid4()),
                              token=TOKEN, api_host=API_HOST, paused=True)
        self.capture = ack.get("capture")
        self.newest_status(predicate=lambda e: e.get("state") in ("admitted", "streaming"),
                           timeout=START_LIMIT)

    def resume(self, after: float):
        """Resumes with the proof of the newest status issued after `after`. A pause whose
        barrier failed has lost the socket and asked for a token: the page gives a fresh one
        and waits for the new socket's admission first."""
        received = list(self.host.received)
        if [e for e in received if e.type == "tavrel.token_needed" and e.at > after]:
            after, _ = self.command("tavrel.token", capture=self.capture, token=TOKEN)
            self.newest_status(after, lambda e: e.get("state") in ("admitted", "streaming"),
                               timeout=START_LIMIT)
        privacy = self.newest_status(after).get("privacy")
        self.floor = max(self.floor, privacy["floor_revision"]) + 1
        return self.command("tavrel.resume", capture=self.capture, generation=self.generation,
                            ownership_fence=privacy["ownership_fence"],
                            floor_revision=self.floor, status_seq=privacy["status_seq"])

    def pause(self):
        self.floor += 1
        return self.command("tavrel.pause", capture=self.capture, generation=self.generation,
                            floor_revision=self.floor)


def link_rtt(host_ns: NetNs, count: int) -> float:
    """The link's round trip: median time of TCP connects the server's namespace refuses
    (a SYN out, a RST back), after one that fills the neighbour caches."""
    def connects() -> list[float]:
        times = []
        for index in range(count + 1):
            probe = socket.socket()
            probe.settimeout(5)
            started = time.monotonic()
            try:
                probe.connect((API_HOST, 9))
            except ConnectionRefusedError:
                if index:
                    times.append(time.monotonic() - started)
            finally:
                probe.close()
        return times

    times = host_ns.call(connects)
    if not times:
        raise RuntimeError("the link refused no connect: no round trip measured")
    return statistics.median(times)


def frame_latency(frames: list[dict], windows: list[tuple[float, float]]) -> dict:
    """Per channel, each frame's arrival past the window's fastest, against the 64 ms cadence
    of the ticks; and each call frame's arrival after its mic frame. Frames of one connection
    arrive in the order written: a tick's mic frame, then its call frame."""
    out: dict[str, list[float]] = {"mic": [], "call": [], "call after mic": []}
    for begin, end in windows:
        inside = [f for f in frames if begin <= f["at"] < end]
        while inside and inside[0]["source"] != MIC:  # the first whole tick
            inside.pop(0)
        ticks = [(inside[i]["at"], inside[i + 1]["at"]) for i in range(0, len(inside) - 1, 2)
                 if inside[i]["source"] == MIC and inside[i + 1]["source"] == CALL]
        if len(ticks) < 4 or len(ticks) * 2 < len(inside) - 1:
            continue  # not a steady stretch
        base = min(mic - index * FRAME_PERIOD for index, (mic, _) in enumerate(ticks))
        for index, (mic, call) in enumerate(ticks):
            out["mic"].append(mic - index * FRAME_PERIOD - base)
            out["call"].append(call - index * FRAME_PERIOD - base)
            out["call after mic"].append(call - mic)
    return out


def ws_frame_bytes(payload: int, masked: bool) -> int:
    """A WebSocket frame's size: its header, its mask (the client's frames) and payload."""
    length_field = 0 if payload < 126 else 2 if payload < 65536 else 8
    return 2 + length_field + (4 if masked else 0) + payload


class Unmeasured(Exception):
    """A pause whose barrier the line's trace does not show plainly."""


def barrier_record_sizes(records: list) -> tuple[int, int]:
    """The TLS record lengths of the barrier's Ping and of its Pong. What TLS adds to a
    message is read off the audio frames, the host's commonest record."""
    lengths = collections.Counter(r.length for r in records if r.way == HOST_TO_SERVER
                                  and r.content_type == APPLICATION_DATA)
    if not lengths:
        raise Unmeasured("the line's trace holds no TLS record from the host")
    commonest = lengths.most_common(1)[0][0]
    added = commonest - ws_frame_bytes(FRAME_BYTES, masked=True)
    if not 0 <= added <= MAX_TLS_ADDED:
        raise Unmeasured(f"the host's commonest TLS record ({commonest} bytes) is no audio frame")
    return (ws_frame_bytes(len(BARRIER_PAYLOAD), masked=True) + added,
            ws_frame_bytes(len(BARRIER_PAYLOAD), masked=False) + added)


def barrier_timing(records: list, sizes: tuple[int, int], pause: dict) -> dict:
    """One pause's barrier as the line carried it, and so the host's part of its
    acknowledgement. The Ping is the one record of its size that left the host between the
    page's command and the ack, delivered before the server reported its Ping; the Pong, the
    first record of its size back on that connection that left the server after the Ping
    reached it, delivered before the ack."""
    ping_size, pong_size = sizes
    sent, acked = pause["sent"], pause["acked"]
    pings = [r for r in records if r.way == HOST_TO_SERVER and r.content_type == APPLICATION_DATA
             and r.length == ping_size and sent < r.read < acked]
    if len(pings) != 1:
        raise Unmeasured(f"{len(pings)} Ping-sized TLS records left the host between the "
                         "command and its ack, not one")
    ping = pings[0]
    if pause["server_ping"] is None or pause["server_ping"] < ping.written:
        raise Unmeasured("the server reported no Ping after the line delivered the one found")
    pongs = [r for r in records if r.way == SERVER_TO_HOST and r.content_type == APPLICATION_DATA
             and r.length == pong_size and r.source == ping.destination
             and r.destination == ping.source and r.read > ping.written]
    if not pongs or pongs[0].written > acked:
        raise Unmeasured("no Pong reached the host's end of the line before the ack")
    pong = pongs[0]
    return {"to_ping": ping.read - sent, "from_pong": acked - pong.written,
            "host": ping.read - sent + acked - pong.written,
            "line_ping": ping.written - ping.read, "line_pong": pong.written - pong.read,
            "server": pong.read - ping.written}


def barrier_timings(records: list, pauses: list[dict]) -> list[dict]:
    """Per pause, its `barrier_timing` or {"error": why it cannot be measured}."""
    try:
        sizes = barrier_record_sizes(records)
    except Unmeasured as error:
        return [{"error": str(error)} for _ in pauses]
    timings = []
    for pause in pauses:
        try:
            timings.append(barrier_timing(records, sizes, pause))
        except Unmeasured as error:
            timings.append({"error": str(error)})
    return timings


class Run:
    """The two namespaces, the server and the files every round trip shares."""

    def __init__(self, args, work: pathlib.Path):
        self.args, self.work = args, work
        self.host_ns = NetNs(local_address=False)
        self.server_ns: NetNs | None = None
        self.server: ApiServer | None = None
        self.link: DelayedLink | None = None
        self.host: Host | None = None
        try:
            self.server_ns = NetNs()  # 192.0.2.10 on its loopback, reached over the link
            for ns in (self.host_ns, self.server_ns):
                subprocess.run(["ip", "netns", "exec", ns.name, "sysctl", "-q", "-w",
                                f"net.ipv4.tcp_congestion_control={args.congestion}"],
                               check=True, capture_output=True)
            self.pki = make_test_pki(work / "pki", names=("api.tavrel.test",), ips=(API_HOST,))
            self.server = self.server_ns.call(lambda: ApiServer(
                self.pki["cert"], self.pki["key"], host=API_HOST, port=443))
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        if self.host is not None:
            self.host.kill()
        if self.link is not None:
            self.link.stop()
        if self.server is not None:
            self.server.stop()
        for ns in (self.host_ns, self.server_ns):
            if ns is not None:
                ns.delete()

    def connect(self, rtt: float, trace: pathlib.Path) -> None:
        self.link = DelayedLink(self.host_ns, self.server_ns, rtt * 1e3 / 2,
                                f"{HOST_SIDE}/24", f"{SERVER_SIDE}/24", trace=trace)
        subprocess.run(["ip", "-n", self.host_ns.name, "route", "add", f"{API_HOST}/32",
                        "via", SERVER_SIDE], check=True, capture_output=True)

    def start_host(self) -> Page:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LOCALAPPDATA": str(self.work / "localappdata"),
               "ZARN_TAVREL_SIM_MACHINE": str(machine_file(self.work)),
               "SSL_CERT_FILE": str(self.pki["ca"]), "SSL_CERT_DIR": "/nonexistent",
               "ZARN_TAVREL_API_HOSTS": API_HOST}
        self.host = self.host_ns.call(lambda: Host.start(
            [self.args.binary, "--legacy-native"], env=env, cwd=str(self.work)))
        page = Page(self.host)
        page.start()
        return page

    def stop_host(self) -> int:
        self.host.close_stdin()
        code = self.host.wait(timeout=20)
        self.host = None
        return code

    def token_requests(self) -> list:
        return [e for e in list(self.host.received) if e.type == "tavrel.token_needed"]

    def server_ping(self, since: float, until: float) -> float | None:
        """When the server reported the first barrier Ping between `since` and `until`
        (monotonic), if any: a barrier that failed may have sent none."""
        for event in list(self.server.seen):
            if (event["event"] == "frame" and event["opcode"] == "ping"
                    and since < event["at"] < until
                    and base64.b64decode(event["data"]) == BARRIER_PAYLOAD):
                return event["at"]
        return None

    def connection_frames(self, since: float) -> tuple[int, list[dict]]:
        """The connections upgraded after `since` and their audio frames so far."""
        seen = list(self.server.seen)
        upgrades = [e["connection"] for e in seen if e["event"] == "upgrade" and e["at"] > since]
        if not upgrades:
            raise RuntimeError("the host's socket never reached the server")
        frames = []
        for event in seen:
            if (event["event"] == "frame" and event["opcode"] == "binary"
                    and event["connection"] in upgrades):
                head = base64.b64decode(event["data"][:32])
                if event["size"] != FRAME_BYTES or head[:4] != b"ZARN":
                    raise RuntimeError(f"the server got a binary message of {event['size']} "
                                       "bytes that is no audio frame")
                frames.append({"at": event["at"], "source": head[21]})
        return len(upgrades), frames

    def round_trip(self, rtt: float) -> dict:
        """One round trip's whole measurement."""
        trace = self.work / f"line-{rtt * 1e3:.0f}ms.trace"
        self.connect(rtt, trace)
        measured = link_rtt(self.host_ns, self.args.rtt_probes)
        began = time.monotonic()
        page = self.start_host()
        page.resume(after=0.0)
        streaming = time.monotonic()
        wait_until_time(streaming + self.args.settle)
        pauses, windows, failures = [], [], 0
        # Steady stretches: from half a second after an acknowledgement to the next command,
        # but none around a lost socket (its successor first sends the audio it held).
        steady_from: float | None = streaming
        for _ in range(self.args.pauses):
            sent, paused = page.pause()
            pauses.append({"sent": sent, "acked": paused.at})
            if steady_from is not None:
                windows.append((steady_from + SETTLE_AFTER_COMMAND, sent))
            wait_until_time(sent + self.args.cycle / 2)
            resumed, ack = page.resume(after=sent)
            lost = len(self.token_requests()) > failures
            failures = len(self.token_requests())
            if not lost:
                windows.append((paused.at + SETTLE_AFTER_COMMAND, resumed))
            steady_from = None if lost else ack.at
            wait_until_time(sent + self.args.cycle)
        ended = time.monotonic()
        if steady_from is not None:
            windows.append((steady_from + SETTLE_AFTER_COMMAND, ended))
        upgrades, frames = self.connection_frames(began)
        code = self.stop_host()
        line = self.link.stop()
        self.link = None
        if code != 0:
            raise RuntimeError(f"the host exited with {code}")
        # Each pause's Ping reaches the server before the next pause (or the end).
        for pause, until in zip(pauses, [p["sent"] for p in pauses[1:]] + [ended]):
            pause["server_ping"] = self.server_ping(pause["sent"], until)
        records = tls_records(read_trace(trace)) if trace.exists() else []
        trace.unlink(missing_ok=True)
        counted = [f for f in frames if streaming <= f["at"] < ended]
        per_channel = [sum(1 for f in counted if f["source"] == source) / (ended - streaming)
                       for source in (MIC, CALL)]
        return {"rtt": rtt, "measured_rtt": measured,
                "acks": [p["acked"] - p["sent"] for p in pauses],
                "pings": [p["server_ping"] - p["sent"] for p in pauses
                          if p["server_ping"] is not None],
                "barriers": barrier_timings(records, pauses),
                "barrier_failures": failures, "upgrades": upgrades,
                "frames_per_s": per_channel, "latency": frame_latency(frames, windows),
                "line": line}


def range_ms(values: list[float]) -> str:
    if not values:
        return f"{'none':>6}"
    return (f"{statistics.median(values) * 1e3:6.1f} [{min(values) * 1e3:.1f}.."
            f"{max(values) * 1e3:.1f}]")


def report_barriers(result: dict) -> None:
    """The host's part of each acknowledgement and the line's and server's parts apart."""
    timings = [t for t in result["barriers"] if "error" not in t]
    rows = (("host's part", "host", f"(limit {HOST_LIMIT * 1e3:g})"),
            ("  command to Ping leaving", "to_ping", ""),
            ("  Pong arriving to ack", "from_pong", ""),
            ("line, Ping host to server", "line_ping",
             f"(set to {result['rtt'] * 1e3 / 2:.1f})"),
            ("line, Pong server to host", "line_pong", ""),
            ("server, Ping in to Pong out", "server", ""))
    print(f"  {'ms, per barrier':28} median [min..max]")
    for name, key, note in rows:
        print(f"  {name:28} {range_ms([t[key] for t in timings])}   {note}".rstrip())
    for index, timing in enumerate(result["barriers"], 1):
        if "error" in timing:
            print(f"  pause {index}: unmeasured: {timing['error']}")


def report(result: dict) -> list[str]:
    """Prints one round trip's figures; returns what is wrong with them (the verdict's
    part apart)."""
    limit = result["measured_rtt"] + ACK_MARGIN
    line = result["line"]
    ways = [line.get(way, {}) for way in WAYS]
    print(f"\nRTT {result['rtt'] * 1e3:.0f} ms (measured {result['measured_rtt'] * 1e3:.1f} ms):"
          f" {len(result['acks'])} pause(s), {result['barrier_failures']} barrier failure(s), "
          f"{result['upgrades']} connection(s)")
    print(f"  {'ms':28} {'median':>6} {'p95':>6} {'max':>6}")
    print(f"  {'pause acknowledgement':28} {spread_ms(result['acks'])}   "
          f"(round trip + {ACK_MARGIN * 1e3:.0f}: {limit * 1e3:.1f})")
    print(f"  {'pause to Ping at the server':28} {spread_ms(result['pings'])}   "
          f"(one way {result['measured_rtt'] * 1e3 / 2:.1f})")
    for name, values in result["latency"].items():
        print(f"  {'frame latency, ' + name:28} {spread_ms(values)}")
    for name, way in zip(("host to server", "server to host"), ways):
        late = way.get("late_ms", {})
        print(f"  line {name}: {way.get('frames', 0)} frames, largest {way.get('largest_frame', 0)}"
              f" bytes, late {late.get('median', 0):.3f} / {late.get('p99', 0):.3f} / "
              f"{late.get('max', 0):.3f} ms (median / p99 / max)")
    late = max(way.get("late_ms", {}).get("p99", 0) for way in ways)
    if late >= LINE_LATE_LIMIT * 1e3:
        print(f"  the line's p99 lateness {late:.2f} ms passes {LINE_LATE_LIMIT * 1e3:g} ms: "
              "its hiccups are in the end-to-end figures (not in the host's part)")
    report_barriers(result)
    print(f"  audio frames/s: mic {result['frames_per_s'][0]:.1f}, call "
          f"{result['frames_per_s'][1]:.1f}", flush=True)
    wrong = []
    if min(result["frames_per_s"]) < MIN_CHANNEL_FRAMES_PER_S:
        wrong.append("the host did not stream both channels")
    if not ways[0] or max(way.get("largest_frame", 0) for way in ways) > LARGEST_FRAME:
        wrong.append(f"the link carried a frame over {LARGEST_FRAME} bytes (or no figures)")
    return wrong


def verdict(result: dict) -> list[str]:
    wrong = [f"pause {index}: the host's part is unmeasured: {timing['error']}"
             for index, timing in enumerate(result["barriers"], 1) if "error" in timing]
    slow = [t for t in result["barriers"] if t.get("host", 0) > HOST_LIMIT]
    if slow:
        worst = max(slow, key=lambda t: t["host"])
        wrong.append(f"{len(slow)} pause(s) whose host's part passes {HOST_LIMIT * 1e3:g} ms "
                     f"(slowest {worst['host'] * 1e3:.1f} ms: {worst['to_ping'] * 1e3:.1f} to "
                     f"the Ping leaving, {worst['from_pong'] * 1e3:.1f} from the Pong's arrival)")
    if result["barrier_failures"]:
        wrong.append(f"{result['barrier_failures']} pause barriers failed")
    return wrong


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "linux" / "zarn-tavrel-cli"))
    parser.add_argument("--rtt-ms", default="40,120,300", help="round trips, comma-separated")
    parser.add_argument("--pauses", type=int, default=12, help="pauses per round trip")
    parser.add_argument("--cycle", type=float, default=3.0, help="seconds from pause to pause")
    parser.add_argument("--settle", type=float, default=1.0, help="streaming before the first")
    parser.add_argument("--rtt-probes", type=int, default=7, help="connects timing the link")
    parser.add_argument("--congestion", default="reno",
                        help="TCP congestion control of both ends (default: reno, loss-based "
                        "as Windows' CUBIC is)")
    parser.add_argument("--check", action="store_true",
                        help="fail when the host's part of a pause acknowledgement passes "
                        f"{HOST_LIMIT * 1e3:.0f} ms or cannot be measured, or a barrier fails")
    args = parser.parse_args(argv)
    args.binary = str(pathlib.Path(args.binary).resolve())
    try:
        rtts = [float(text) / 1e3 for text in args.rtt_ms.split(",")]
    except ValueError:
        parser.error("--rtt-ms takes milliseconds, comma-separated")
    if args.pauses < 1 or args.cycle <= 0 or args.rtt_probes < 1 or min(rtts) <= 0:
        parser.error("--pauses, --cycle, --rtt-probes and each round trip must be positive")
    if os.geteuid() != 0:
        print("bench_pause_link: needs root for its network namespaces", file=sys.stderr)
        return 1
    if not pathlib.Path(args.binary).exists():
        print(f"bench_pause_link: {args.binary} is not built", file=sys.stderr)
        return 1
    # A stop by SIGTERM still removes the namespaces and ends what was started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    print(f"bench_pause_link: RTT {args.rtt_ms} ms, {args.pauses} pause(s) each, one every "
          f"{args.cycle:g} s, congestion control {args.congestion}", flush=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="zarn-bench-pause-"))
    wrong: list[str] = []
    run = None
    try:
        run = Run(args, work)
        for rtt in rtts:
            result = run.round_trip(rtt)
            wrong += report(result)
            if args.check:
                wrong += [f"RTT {rtt * 1e3:.0f} ms: {text}" for text in verdict(result)]
    except Exception as error:
        wrong.append(str(error) or type(error).__name__)
    finally:
        if run is not None:
            run.close()
        shutil.rmtree(work, ignore_errors=True)
    for text in wrong:
        print(f"bench_pause_link: failed: {text}", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
