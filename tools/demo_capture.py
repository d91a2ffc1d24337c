#!/usr/bin/python3
"""One whole capture, as `make demo` shows it.

Starts the stand-in API server (tools/api-server) in a network namespace of its own on
192.0.2.10:443 (a capture always dials port 443; root is needed for the namespace), runs the
host there on a simulated machine whose microphone and softphone play speech made now with
espeak-ng (a tone each when espeak-ng is missing), plays the page's side of a session (hello,
start, resume, pause, resume, stop) and prints what the server received on each channel.
Everything it started is stopped at the end.
"""
from __future__ import annotations

import argparse
import base64
import json
import math
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "api-server"))
sys.path.insert(0, str(ROOT / "tools" / "page"))
sys.path.insert(0, str(ROOT / "tools" / "netns"))
from certs import make_test_pki  # noqa: E402
from native_host import Host  # noqa: E402
from netns import NetNs  # noqa: E402
from peer import ApiServer  # noqa: E402

API_HOST = NetNs.ADDRESS
HEADER_BYTES = 22
FRAME_SECONDS = 1024 / 16000
CHANNELS = {0: "microphone", 1: "call audio"}
SPEECH = {
    "mic": ("en-us", "Hello, this is the agent speaking into the headset microphone. "
                     "How can I help you today?"),
    "call": ("en-gb+f3", "Hi, I am calling about my order. It has not arrived yet, "
                         "and I would like to know where it is."),
}


def say(text: str) -> None:
    print(text, flush=True)


def make_sounds(folder: pathlib.Path) -> dict:
    """A "plays" value for each side: speech from espeak-ng, else a tone."""
    espeak = shutil.which("espeak-ng")
    plays = {}
    for side, (voice, text) in SPEECH.items():
        if espeak:
            wav = folder / f"{side}.wav"
            subprocess.run([espeak, "-v", voice, "-s", "150", "-w", str(wav), text], check=True,
                           capture_output=True)
            plays[side] = {"wav": str(wav)}
        else:
            plays[side] = {"tone": {"frequency": 440 if side == "mic" else 1000, "level": 0.25}}
    say("  sounds: " + ("speech made with espeak-ng" if espeak
                        else "tones (espeak-ng is not installed)"))
    return plays


def make_machine(folder: pathlib.Path, plays: dict) -> pathlib.Path:
    machine = json.loads((ROOT / "tools" / "sim-machines" / "softphone.json").read_text())
    machine["logon_sid"] = f"S-1-5-5-demo-{os.getpid()}"
    machine["audio"]["endpoints"][0]["plays"] = plays["mic"]
    machine["audio"]["processes"][0]["plays"] = plays["call"]
    path = folder / "machine.json"
    path.write_text(json.dumps(machine, indent=1))
    return path


class Session:
    """The page's side: sends commands, prints what comes back, keeps the statuses."""

    def __init__(self, host: Host):
        self.host = host
        self.statuses = []
        self.capture = None
        self.generation = 0
        self.floor = 0

    def _take(self, events):
        for event in events:
            if event.type == "tavrel.status":
                self.statuses.append(event)
                privacy = event.get("privacy")
                say(f"  <- status {event.get('state')}, privacy {privacy['state']}, "
                    f"seq {privacy['status_seq']}")
            elif event.type != "tavrel.ack":
                say(f"  <- {event.type}")

    def request(self, type_: str, timeout: float = 20.0, **fields):
        request_id = self.host.next_request_id()
        say(f"  -> {type_}")
        self.host.command(type_, request_id=request_id, **fields)
        before, ack = self.host.ack_for(request_id, timeout)
        self._take(before)
        outcome = "ok" if ack.get("ok") else f"refused {ack.get('code')}: {ack.get('detail')}"
        say(f"  <- ack {outcome}")
        if not ack.get("ok"):
            raise RuntimeError(f"{type_} was refused: {ack.text()}")
        if ack.get("generation") is not None:
            self.generation = ack.get("generation")
        return ack

    def wait_status(self, states, timeout=20.0):
        events = self.host.wait_for(
            lambda e: e.type == "tavrel.status" and e.get("state") in states, timeout)
        self._take(events)

    def watch(self, seconds: float, label: str) -> None:
        """Waits, printing the statuses and a progress line each second."""
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            try:
                self._take([self.host.next_event(min(left, 1.0))])
            except TimeoutError:
                pass
        say(f"  ... {seconds:.0f} s {label}")

    def resume(self):
        privacy = self.statuses[-1].get("privacy")
        self.floor = max(self.floor, privacy["floor_revision"]) + 1
        return self.request("tavrel.resume", capture=self.capture, generation=self.generation,
                            ownership_fence=privacy["ownership_fence"],
                            floor_revision=self.floor, status_seq=privacy["status_seq"])

    def pause(self):
        self.floor += 1
        return self.request("tavrel.pause", capture=self.capture, generation=self.generation,
                            floor_revision=self.floor)


def play_session(host: Host, released_s: float, paused_s: float) -> list[float]:
    """hello, start, resume, pause, resume, stop; returns when each resume was answered."""
    session = Session(host)
    say("  -> tavrel.hello")
    host.hello(app_version="demo")
    say(f"  <- presence and ack (host incarnation {host.incarnation})")
    ack = session.request("tavrel.start", session_id=str(uuid.uuid4()), token="demo-token",
                          api_host=API_HOST, paused=True)
    session.capture = ack.get("capture")
    say(f"     capture {session.capture}, paused until the page resumes")
    session.wait_status(("admitted", "streaming"))
    resumed = [session.resume().at]
    session.watch(released_s, "released")
    session.pause()
    session.watch(paused_s, "paused")
    resumed.append(session.resume().at)
    session.watch(released_s, "released")
    session.request("tavrel.stop", capture=session.capture, generation=session.generation)
    session.wait_status(("stopped",), timeout=10)
    return resumed


def level_dbfs(frames: list[bytes]) -> str:
    total, count = 0, 0
    for frame in frames:
        values = struct.unpack(f"<{(len(frame) - HEADER_BYTES) // 2}h", frame[HEADER_BYTES:])
        total += sum(v * v for v in values)
        count += len(values)
    if not count or not total:
        return "silent"
    return f"{20 * math.log10(math.sqrt(total / count) / 32767):.1f} dBFS"


def split_by_pause(server: ApiServer, resumed: list[float]) -> dict:
    """Each channel's frames as (paused, frame), in the order the server read them. A capture
    starts paused; each pause barrier's ping marks where a pause began (every frame after it
    was made paused), and the answer to each resume where it ended."""
    frames = {source: [] for source in CHANNELS}
    paused, pending = True, list(resumed)
    for event in list(server.seen):
        if event["event"] != "frame":
            continue
        data = base64.b64decode(event["data"])
        if pending and event["at"] >= pending[0]:
            paused = False
            pending.pop(0)
        if event["opcode"] == "ping" and data == b"zarn-pause":
            paused = True
        elif event["opcode"] == "binary" and len(data) > 21 and data[21] in frames:
            frames[data[21]].append((paused, data))
    return frames


def report(server: ApiServer, resumed: list[float]) -> None:
    say("")
    say("What the API server received:")
    for source, frames in split_by_pause(server, resumed).items():
        in_pause = [f for paused, f in frames if paused]
        rest = [f for paused, f in frames if not paused]
        zero = sum(1 for f in in_pause if not any(f[HEADER_BYTES:]))
        say(f"  {CHANNELS[source]:10}: {len(frames)} frames, "
            f"{len(frames) * FRAME_SECONDS:.1f} s of audio; while paused {zero} of "
            f"{len(in_pause)} frames all zero; level of the rest {level_dbfs(rest)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "linux" / "zarn-tavrel-cli"))
    parser.add_argument("--released", type=float, default=4.0, help="seconds per release")
    parser.add_argument("--paused", type=float, default=3.0, help="seconds paused")
    args = parser.parse_args()
    args.binary = str(pathlib.Path(args.binary).resolve())  # the host runs elsewhere
    if os.geteuid() != 0:
        say("make demo needs root: the API server listens on port 443 in a network namespace")
        return 1

    work = pathlib.Path(tempfile.mkdtemp(prefix="zarn-demo-"))
    started = []
    ns = None
    code = 1
    try:
        say("[1/4] making the sounds and the simulated machine")
        machine = make_machine(work, make_sounds(work))
        say("[2/4] starting the stand-in API server on 192.0.2.10:443 (test CA)")
        pki = make_test_pki(work / "pki", names=("api.tavrel.test",), ips=(API_HOST,))
        ns = NetNs()
        server = ns.call(lambda: ApiServer(pki["cert"], pki["key"], host=API_HOST, port=443))
        started.append(server)
        say("[3/4] the page plays a session with the host")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LOCALAPPDATA": str(work / "localappdata"),
               "ZARN_TAVREL_SIM_MACHINE": str(machine), "SSL_CERT_FILE": str(pki["ca"]),
               "SSL_CERT_DIR": "/nonexistent", "ZARN_TAVREL_API_HOSTS": API_HOST}
        host = ns.call(lambda: Host.start([args.binary, "--legacy-native"], env=env,
                                          cwd=str(work)))
        started.append(host)
        try:
            resumed = play_session(host, args.released, args.paused)
        finally:
            host.close_stdin()
            say(f"  host exited with code {host.wait(timeout=15)}")
        say("[4/4] summary")
        report(server, resumed)
        log = work / "localappdata" / "Zarn Tavrel" / "logs" / "zarn-tavrel.log"
        summary = [line for line in log.read_text().splitlines() if "capture audio summary" in line]
        if summary:
            say("  host log: " + summary[-1].split(": ", 1)[1])
        code = 0
    except Exception as error:  # shown to the person running the demo
        say(f"demo failed: {error}")
    finally:
        for peer in reversed(started):
            if isinstance(peer, Host):
                peer.kill()
            else:
                peer.stop()
        if ns is not None:
            ns.delete()
        shutil.rmtree(work, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
