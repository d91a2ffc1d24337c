"""Running the native-messaging host as the browser does, one private world per test.

A `HostWorld` is one test's machine: its own LOCALAPPDATA (so the log can be read), its
own simulated machine file with a logon SID no other test uses (the simulated session
mutex is named after it), and every host process started in it, so that a failing test can
show what each host logged, wrote and answered.
"""
from __future__ import annotations

import json
import os
import pathlib
import random
import re
import subprocess
import sys
import time
from typing import Optional

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "page"))

# Re-exported for the tests.
from native_host import Host, frame, parse_frames  # noqa: E402,F401

BINARY = ROOT / "build" / "linux" / "zarn-tavrel-cli"
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
FRAME_LIMIT = 1_048_576


def presence_bytes(incarnation: str, busy: bool) -> bytes:
    return (
        '{"incarnation":"%s","type":"tavrel.presence","installed":true,"version":"0.5.0",'
        '"protocol":2,"busy":%s,"error":null}' % (incarnation, "true" if busy else "false")
    ).encode()


def ack_ok_bytes(incarnation: str, request_id_json: str) -> bytes:
    """An acceptance without capture; `request_id_json` is the id as written in JSON."""
    return ('{"incarnation":"%s","type":"tavrel.ack","request_id":%s,"ok":true}'
            % (incarnation, request_id_json)).encode()


def refusal_bytes(incarnation: str, request_id: str, code: str, detail: str) -> bytes:
    return (
        '{"incarnation":"%s","type":"tavrel.ack","request_id":"%s","ok":false,"code":"%s",'
        '"detail":"%s"}' % (incarnation, request_id, code, detail)
    ).encode()


def hello_command(request_id: str = "hello-1", protocol: int = 2, **extra) -> dict:
    return {"type": "tavrel.hello", "request_id": request_id, "protocol": protocol,
            "app_version": "e2e", **extra}


def unique_sid() -> str:
    return f"S-1-5-5-{os.getpid()}-{random.SystemRandom().randrange(1, 2**32)}"


class HostWorld:
    """One test's LOCALAPPDATA, simulated machine and host processes (run in `base`)."""

    def __init__(self, base: pathlib.Path, sid: Optional[str] = None, machine: Optional[dict] = None,
                 name: str = "host"):
        self.name = name
        self.base = base
        base.mkdir(parents=True, exist_ok=True)
        self.home = base / "localappdata"
        self.sid = sid or unique_sid()
        self.machine_file = base / "machine.json"
        document = {"logon_sid": self.sid} if machine is None else machine
        self.machine_file.write_text(json.dumps(document), encoding="utf-8")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LOCALAPPDATA": str(self.home),
            "ZARN_TAVREL_SIM_MACHINE": str(self.machine_file),
        }
        self.hosts: list[Host] = []
        self.runs: list[tuple[list[str], subprocess.CompletedProcess]] = []
        self.siblings: list["HostWorld"] = []

    @property
    def mutex_name(self) -> str:
        return "Global\\ZarnTavrel-" + self.sid

    @property
    def log_path(self) -> pathlib.Path:
        return self.home / "Zarn Tavrel" / "logs" / "zarn-tavrel.log"

    def log_text(self) -> str:
        if not self.log_path.exists():
            return ""
        return self.log_path.read_bytes().decode("utf-8", "backslashreplace")

    def log_lines(self) -> list[str]:
        return self.log_text().splitlines()

    def lines_with(self, text: str) -> list[str]:
        return [line for line in self.log_lines() if text in line]

    def wait_for_lines(self, text: str, count: int = 1, timeout: float = 5.0) -> list[str]:
        """The log's lines holding `text` once there are `count` of them (the log is
        written by its own thread, a little after the event that caused it), or at the
        timeout."""
        deadline = time.monotonic() + timeout
        while len(self.lines_with(text)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.lines_with(text)

    def sibling(self, name: str) -> "HostWorld":
        """Another LOCALAPPDATA on the same machine (same logon SID), for a second host."""
        other = HostWorld(self.base.parent / f"{self.base.name}-{name}", sid=self.sid, name=name)
        self.siblings.append(other)
        return other

    def _env(self, env: Optional[dict]) -> dict:
        """The world's environment with `env` over it; a value of None removes the name."""
        merged = dict(self.env)
        merged.update(env or {})
        return {name: value for name, value in merged.items() if value is not None}

    def start(self, env: Optional[dict] = None, stdout=None,
              binary: pathlib.Path = BINARY) -> Host:
        """Starts a host (by default the Linux build's) with piped stdin and stdout; stdin
        stays open until closed."""
        if not binary.exists():
            raise AssertionError(f"{binary} is not built; run make build")
        host = Host.start([str(binary), "--legacy-native"], env=self._env(env), stdout=stdout,
                          cwd=str(self.base))
        self.hosts.append(host)
        return host

    def run(self, input_bytes: bytes, env: Optional[dict] = None, timeout: float = 20.0
            ) -> subprocess.CompletedProcess:
        """Runs a host to its end with `input_bytes` as its whole standard input."""
        if not BINARY.exists():
            raise AssertionError(f"{BINARY} is not built; run make build")
        argv = [str(BINARY), "--legacy-native"]
        result = subprocess.run(argv, input=input_bytes, capture_output=True,
                                env=self._env(env), timeout=timeout, cwd=str(self.base))
        self.runs.append((argv, result))
        return result

    def close(self) -> None:
        for host in self.hosts:
            host.kill()
            host.close_stdin()
        for other in self.siblings:
            other.close()

    def report(self) -> str:
        """Everything a reader of a failed test needs: logs, outputs, exit codes."""
        out = [f"=== {self.name}: LOCALAPPDATA={self.home} logon_sid={self.sid}"]
        for index, host in enumerate(self.hosts):
            out.append(f"--- started host #{index} pid={host.pid} exit={host.poll()}")
            for event in host.received:
                out.append(f"    <- {event.text()}")
            if host.end is not None and host.end.error:
                out.append(f"    !! {host.end.error}")
            if host.stderr:
                out.append(f"    stderr: {host.stderr!r}")
        for argv, result in self.runs:
            out.append(f"--- run exit={result.returncode} stdout={result.stdout[:2000]!r}"
                       f" stderr={result.stderr[:2000]!r}")
        out.append(f"--- log {self.log_path}:")
        out.append(self.log_text() or "(no log)")
        for other in self.siblings:
            out.append(other.report())
        return "\n".join(out)

    def release_mutex_file(self) -> None:
        lock = pathlib.Path("/tmp") / "zarn-sim-mutex" / self.mutex_name.replace("\\", "_")
        try:
            lock.unlink()
        except OSError:
            pass
