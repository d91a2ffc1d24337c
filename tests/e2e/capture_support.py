"""A whole capture seen from outside: the host run as the browser runs it, on a simulated
machine whose microphone and softphone play known tones, against the stand-in API server.

A capture always dials "wss" on port 443, so each `CaptureLab` has a network namespace of
its own where 192.0.2.10 is local: the server listens there on port 443 and the host runs
inside it, trusting the lab's test CA (SSL_CERT_FILE) and allowing that address as API host
(ZARN_TAVREL_API_HOSTS). Root is required, as in CI.
"""
from __future__ import annotations

import base64
import json
import math
import struct
import sys
import time
import uuid
from typing import Callable, Optional

from conftest import MACHINES, ROOT
from host_support import HostWorld, unique_sid
from netns import NetNs  # tools/netns, put on the path by conftest
from probe_support import SilentListener

sys.path.insert(0, str(ROOT / "tools" / "api-server"))
from certs import make_test_pki  # noqa: E402
from peer import ApiServer  # noqa: E402

API_HOST = NetNs.ADDRESS
SESSION_ID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"
# A JWT-shaped bearer token; no log line may show any run of it.
TOKEN = ("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJlMmUtY2FwdHVyZSJ9"
         ".Q2FwdHVyZVNpZ25hdHVyZS1lMmUtMDEyMzQ1Njc4OQ")

FRAME_BYTES = 2070
HEADER_BYTES = 22
SAMPLES_PER_FRAME = 1024
FRAMES_PER_SECOND = 16000 / SAMPLES_PER_FRAME  # 15.625 per channel
MIC, SYSTEM = 0, 1

# What the simulated devices play: the channels are told apart by frequency and level.
MIC_TONE = {"frequency": 440, "level": 0.25}
CALL_TONE = {"frequency": 1000, "level": 0.5}

STATUS_KEYS = ["incarnation", "type", "capture", "session_id", "generation", "version",
               "protocol", "state", "privacy", "barrier_pending", "mic", "system", "rebound",
               "at"]
PRIVACY_KEYS = ["floor_revision", "ownership_fence", "status_seq", "state"]


def capture_machine(mic: Optional[dict] = None, call: Optional[dict] = None) -> dict:
    """softphone.json with the microphone playing `mic` and the softphone `call` (a "plays"
    value each; None plays nothing) under a logon SID of its own."""
    machine = json.loads((MACHINES / "softphone.json").read_text(encoding="utf-8"))
    machine["logon_sid"] = unique_sid()
    headset_mic = machine["audio"]["endpoints"][0]
    softphone = machine["audio"]["processes"][0]
    for owner, plays in ((headset_mic, mic), (softphone, call)):
        owner.pop("plays", None)
        if plays is not None:
            owner["plays"] = plays
    return machine


def tone_machine() -> dict:
    return capture_machine({"tone": MIC_TONE}, {"tone": CALL_TONE})


# --- the server's side -----------------------------------------------------------------

def payload(event) -> bytes:
    return base64.b64decode(event["data"])


def audio_frames(server: ApiServer, connection: Optional[int] = None) -> list[dict]:
    """The binary frames the server received so far (of one connection when given), each as
    {"at", "connection", "bytes"}."""
    return [{"at": e["at"], "connection": e["connection"], "bytes": payload(e)}
            for e in list(server.seen)
            if e["event"] == "frame" and e["opcode"] == "binary"
            and (connection is None or e["connection"] == connection)]


def frames_of(frames: list[dict], source: int) -> list[bytes]:
    return [f["bytes"] for f in frames if f["bytes"][21] == source]


def samples(frame: bytes) -> list[int]:
    return list(struct.unpack(f"<{SAMPLES_PER_FRAME}h", frame[HEADER_BYTES:]))


def is_silent(frame: bytes) -> bool:
    return not any(frame[HEADER_BYTES:])


def level(frame_samples: list[int]) -> float:
    """RMS as a fraction of full scale."""
    if not frame_samples:
        return 0.0
    return math.sqrt(sum(s * s for s in frame_samples) / len(frame_samples)) / 32767


def frequency(frame_samples: list[int]) -> float:
    """The frequency of a tone from its sign changes (16 kHz)."""
    crossings = sum(1 for a, b in zip(frame_samples, frame_samples[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(frame_samples) / 16000)


def heard_samples(frames: list[bytes], least: int = 256) -> list[list[int]]:
    """The samples of each frame without the zero runs at its ends (parts of a block that no
    audio covered), for frames with at least `least` samples left."""
    out = []
    for frame in frames:
        values = samples(frame)
        first = next((i for i, v in enumerate(values) if v != 0), len(values))
        last = next((i for i in range(len(values) - 1, -1, -1) if values[i] != 0), -1)
        if last - first + 1 >= least:
            out.append(values[first:last + 1])
    return out


def wait_until(condition: Callable[[], object], timeout: float, what: str, step: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def wait_for_frames(server: ApiServer, count: int, timeout: float = 15.0,
                    connection: Optional[int] = None) -> list[dict]:
    return wait_until(lambda: (lambda f: f if len(f) >= count else None)(
        audio_frames(server, connection)), timeout, f"{count} audio frames")


def server_event(server: ApiServer, predicate, timeout: float = 10.0) -> dict:
    """The first event already seen or still to come that satisfies `predicate`."""
    return wait_until(lambda: next((e for e in list(server.seen) if predicate(e)), None),
                      timeout, "a server event")


def is_frame(opcode: str):
    return lambda e: e["event"] == "frame" and e["opcode"] == opcode


def upgrades(server: ApiServer) -> list[dict]:
    return [e for e in list(server.seen) if e["event"] == "upgrade"]


# --- the page's side -------------------------------------------------------------------

class Page:
    """The page's conversation with one host: hello, start, the statuses it saw, and the
    resume proof built from them."""

    def __init__(self, host):
        self.host = host
        self.statuses: list = []
        self.capture: Optional[str] = None
        self.generation = 0
        self.floor = 0

    @property
    def incarnation(self) -> str:
        return self.host.incarnation

    def hello(self):
        return self.host.hello(request_id="hello-1")

    def _collect(self, events):
        self.statuses += [e for e in events if e.type == "tavrel.status"]
        return events

    def ack(self, request_id: str, timeout: float = 10.0):
        """(events taken before it, the ack of `request_id`); an ack already taken while
        waiting for another one is found among the events taken. (One received but not yet
        taken is still ahead of the next wait, which takes it.)"""
        for event in list(self.host.taken):
            if event.type == "tavrel.ack" and event.get("request_id") == request_id:
                return [], event
        before, ack = self.host.ack_for(request_id, timeout)
        self._collect(before)
        return before, ack

    def next_of(self, type_: str, timeout: float = 10.0, predicate=lambda e: True):
        events = self.host.wait_for(lambda e: e.type == type_ and predicate(e), timeout)
        self._collect(events)
        return events[-1]

    def status(self, timeout: float = 10.0, predicate=lambda e: True):
        return self.next_of("tavrel.status", timeout, predicate)

    def start(self, request_id: str = "s1", api_host: str = API_HOST, paused: bool = True,
              session_id: str = SESSION_ID, token: str = TOKEN, timeout: float = 15.0, **extra):
        self.host.command("tavrel.start", request_id=request_id, session_id=session_id,
                          token=token, api_host=api_host, paused=paused, **extra)
        _, ack = self.ack(request_id, timeout)
        if ack.get("ok"):
            self.capture = ack.get("capture")
            self.generation = ack.get("generation")
        return ack

    def send(self, type_: str, request_id: str, **fields):
        self.host.command(type_, request_id=request_id, **fields)

    def proof(self, status=None, **override) -> dict:
        """The resume proof from `status` (default: the newest status seen)."""
        status = status or self.statuses[-1]
        privacy = status.get("privacy")
        fields = {"ownership_fence": privacy["ownership_fence"],
                  "floor_revision": max(self.floor, privacy["floor_revision"]) + 1,
                  "status_seq": privacy["status_seq"]}
        fields.update(override)
        return fields

    def resume(self, request_id: str, status=None, timeout: float = 10.0, **override):
        proof = self.proof(status, **override)
        self.send("tavrel.resume", request_id, capture=self.capture, generation=self.generation,
                  **proof)
        _, ack = self.ack(request_id, timeout)
        if ack.get("ok"):
            self.generation = ack.get("generation")
            self.floor = proof["floor_revision"]
        return ack

    def pause(self, request_id: str, timeout: float = 10.0):
        self.floor += 1
        self.send("tavrel.pause", request_id, capture=self.capture, generation=self.generation,
                  floor_revision=self.floor)
        _, ack = self.ack(request_id, timeout)
        if ack.get("ok"):
            self.generation = ack.get("generation")
        return ack

    def stop(self, request_id: str, generation: Optional[int] = None, timeout: float = 10.0):
        self.send("tavrel.stop", request_id, capture=self.capture,
                  generation=self.generation if generation is None else generation)
        return self.ack(request_id, timeout)[1]


# --- the lab ---------------------------------------------------------------------------

class CaptureLab:
    """One test's namespace, stand-in server and hosts; everything stopped by `close`."""

    def __init__(self, tmp_path, new_world, pki: Optional[dict] = None):
        """`pki`: the server's identity and the CA the hosts trust ({"ca", "cert", "key"});
        by default a fresh test CA and a leaf naming the API address."""
        self.tmp_path = tmp_path
        self.new_world = new_world
        self.pki = pki or make_test_pki(tmp_path / "pki", names=("api.tavrel.test",),
                                        ips=("127.0.0.1", NetNs.ADDRESS))
        self.ns = NetNs()
        self.started: list = []
        self.worlds: list[HostWorld] = []

    def server(self, **options) -> ApiServer:
        options.setdefault("host", NetNs.ADDRESS)
        options.setdefault("port", 443)
        server = self.ns.call(lambda: ApiServer(self.pki["cert"], self.pki["key"], **options))
        self.started.append(server)
        return server

    def silent_listener(self) -> SilentListener:
        """A TCP listener on the API address that never answers: the socket stays connecting."""
        listener = self.ns.call(lambda: SilentListener((NetNs.ADDRESS, 443)))
        self.started.append(listener)
        return listener

    def env(self, **extra) -> dict:
        env = {"SSL_CERT_FILE": str(self.pki["ca"]), "SSL_CERT_DIR": "/nonexistent",
               "ZARN_TAVREL_API_HOSTS": API_HOST}
        env.update(extra)
        return env

    def host(self, machine: Optional[dict] = None, name: str = "host", **env):
        """A host in the namespace on `machine` (default: the tone machine)."""
        world = self.new_world(name, machine=machine or tone_machine())
        self.worlds.append(world)
        host = self.ns.call(lambda: world.start(env=self.env(**env)))
        return world, host

    def page(self, machine: Optional[dict] = None, **env):
        world, host = self.host(machine, **env)
        page = Page(host)
        page.hello()
        return world, page

    def close(self) -> None:
        for world in self.worlds:
            world.close()
        for peer in reversed(self.started):
            peer.stop()
        self.ns.delete()


def new_session_id() -> str:
    return str(uuid.uuid4())


def assert_refused(event, request_id: str, code: str, detail: str) -> None:
    assert event.type == "tavrel.ack", event
    assert event.body == (
        '{"incarnation":"%s","type":"tavrel.ack","request_id":"%s","ok":false,"code":"%s",'
        '"detail":"%s"}' % (event.get("incarnation"), request_id, code, detail)).encode(), event


def assert_accepted(event, request_id: str, generation: int) -> None:
    """An acceptance that carries the generation and no capture or privacy."""
    assert event.body == (
        '{"incarnation":"%s","type":"tavrel.ack","request_id":"%s","ok":true,"generation":%d}'
        % (event.get("incarnation"), request_id, generation)).encode(), event
