"""`--diagnose` against real peers: the reachability probes through a fake proxy, tinyproxy
and a TLS server of the test CA (a network namespace where 192.0.2.10:443 is local), and
the local daemon's self-test against a fake daemon on 127.0.0.1."""
from __future__ import annotations

import base64
import hashlib
import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

from conftest import BINARY, ROOT
from netns import NetNs  # tools/netns, put on the path by conftest

sys.path.insert(0, str(ROOT / "tools" / "proxies"))
sys.path.insert(0, str(ROOT / "tools" / "api-server"))
from certs import make_self_signed, make_test_pki  # noqa: E402
from proxies import FakeProxy, Tinyproxy, accept_each, read_head  # noqa: E402

DAEMON_MEMBERS = ["capture", "incarnation", "last_failure", "last_handoff_at", "recording",
                  "session_id", "state"]
ENTRY_KEYS = ["host", "ms", "reason", "route", "tcp", "tls"]
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def run_diagnose(home: pathlib.Path, env: dict, ns: NetNs | None = None,
                 timeout=30) -> tuple[dict, float]:
    """The report of one `--diagnose` run (exit 0, nothing on stderr) and its wall time."""
    merged = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LOCALAPPDATA": str(home),
              "ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x", **env}

    def run():
        return subprocess.run([str(BINARY), "--diagnose"], capture_output=True, env=merged,
                              cwd=str(home), timeout=timeout)

    started = time.monotonic()
    result = ns.call(run) if ns else run()
    elapsed = time.monotonic() - started
    assert (result.returncode, result.stderr) == (0, b""), result
    return json.loads(result.stdout), elapsed


@pytest.fixture
def home(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built; run make build")
    folder = tmp_path / "home"
    folder.mkdir()
    return folder


# --- reachability ------------------------------------------------------------------------

class TlsServer:
    """A TLS listener that completes handshakes and records every byte a client sends
    after one (application data)."""

    def __init__(self, cert, key, address):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(address)
        self.handshakes = 0
        self.application_data = b""
        self.ended = 0  # connections read to their end
        self.changed = threading.Condition()
        threading.Thread(target=accept_each, args=(self.listener, self._serve),
                         daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        connection.settimeout(10)
        try:
            with self.context.wrap_socket(connection, server_side=True) as tls:
                with self.changed:
                    self.handshakes += 1
                while chunk := tls.recv(4096):
                    with self.changed:
                        self.application_data += chunk
        except (OSError, ssl.SSLError):
            connection.close()
        with self.changed:
            self.ended += 1
            self.changed.notify_all()

    def wait_ended(self, connections=1, timeout=10.0) -> None:
        """Waits until `connections` connections have ended: all they sent is recorded."""
        with self.changed:
            assert self.changed.wait_for(lambda: self.ended >= connections, timeout), \
                f"{self.ended} of {connections} connections ended"

    def stop(self) -> None:
        self.listener.close()


def entry_of(report: dict) -> dict:
    (entry,) = report["reachability"]
    assert list(entry) == ENTRY_KEYS
    return entry


CONNECT = (b"CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n"
           b"User-Agent: ZarnTavrel/0.5.0\r\n\r\n")


@pytest.mark.parametrize("reply, expected", [
    (b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
     {"tcp": "error: proxy-auth-required: proxy requires authentication", "tls": "skipped",
      "reason": "proxy-auth-required"}),
    (b"HTTP/1.1 403 Forbidden\r\n\r\n",
     {"tcp": "error: proxy-failed: proxy answered HTTP 403", "tls": "skipped",
      "reason": "proxy-failed"}),
], ids=["407", "403"])
def test_probe_through_a_refusing_proxy(home, reply, expected):
    proxy = FakeProxy(reply, close_after_reply=True)
    try:
        report, _ = run_diagnose(home, {"ZARN_TAVREL_PROBE_HOSTS": "api.example.test",
                                        "HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"})
    finally:
        proxy.stop()
    assert proxy.requests == [CONNECT]
    entry = entry_of(report)
    assert entry["host"] == "api.example.test"
    assert entry["route"] == f"proxy 127.0.0.1:{proxy.port}"
    assert {k: entry[k] for k in expected} == expected


def test_proxy_that_answers_200_and_stays_silent_times_out_the_tls_step(home):
    proxy = FakeProxy(b"HTTP/1.1 200 Connection established\r\n\r\n")
    try:
        report, elapsed = run_diagnose(home, {"ZARN_TAVREL_PROBE_HOSTS": "api.example.test",
                                              "HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}"})
    finally:
        proxy.stop()
    assert proxy.requests == [CONNECT]
    entry = entry_of(report)
    assert (entry["tcp"], entry["tls"], entry["reason"]) == ("ok", "timeout after 8s",
                                                             "connect-timeout")
    assert 8000 <= entry["ms"] < 9500
    assert elapsed < 11


@pytest.fixture
def lab(tmp_path):
    """A network namespace where 192.0.2.10 is local, with the test CA's files."""
    ns = NetNs()
    pki = make_test_pki(tmp_path / "pki", names=("api.tavrel.test",),
                        ips=("127.0.0.1", NetNs.ADDRESS))
    started = []
    yield ns, pki, started
    for peer in reversed(started):
        peer.stop()
    ns.delete()


def test_probe_through_tinyproxy_reaches_the_test_servers_tls(home, tmp_path, lab):
    ns, pki, started = lab
    server = ns.call(lambda: TlsServer(pki["cert"], pki["key"], (NetNs.ADDRESS, 443)))
    started.append(server)
    proxy = ns.call(lambda: Tinyproxy(tmp_path / "tinyproxy"))
    started.append(proxy)
    report, _ = run_diagnose(home, {"ZARN_TAVREL_PROBE_HOSTS": NetNs.ADDRESS,
                                    "HTTPS_PROXY": f"http://127.0.0.1:{proxy.port}",
                                    "SSL_CERT_FILE": str(pki["ca"]),
                                    "SSL_CERT_DIR": "/nonexistent"}, ns=ns)
    entry = entry_of(report)
    assert entry["route"] == f"proxy 127.0.0.1:{proxy.port}"
    assert (entry["tcp"], entry["tls"], entry["reason"]) == ("ok", "ok", None)
    server.wait_ended()
    assert server.handshakes == 1
    assert server.application_data == b""


@pytest.mark.parametrize("trusted", [True, False], ids=["test CA", "self-signed"])
def test_direct_probe_checks_the_servers_certificate(home, tmp_path, lab, trusted):
    ns, pki, started = lab
    identity = pki if trusted else make_self_signed(tmp_path / "self", name=NetNs.ADDRESS)
    server = ns.call(lambda: TlsServer(identity["cert"], identity["key"], (NetNs.ADDRESS, 443)))
    started.append(server)
    report, _ = run_diagnose(home, {"ZARN_TAVREL_PROBE_HOSTS": NetNs.ADDRESS,
                                    "SSL_CERT_FILE": str(pki["ca"]),
                                    "SSL_CERT_DIR": "/nonexistent"}, ns=ns)
    entry = entry_of(report)
    assert (entry["route"], entry["tcp"]) == ("direct", "ok")
    if trusted:
        assert (entry["tls"], entry["reason"]) == ("ok", None)
    else:
        assert entry["tls"].startswith("error: tls-failed: "), entry
        assert entry["reason"] == "tls-failed"
    server.wait_ended()
    assert server.application_data == b""


def test_unreachable_hosts_end_within_the_probe_budget(home, lab):
    """No peer at all: an address with nothing listening, a name that does not resolve."""
    ns, _, _ = lab
    report, elapsed = run_diagnose(
        home, {"ZARN_TAVREL_PROBE_HOSTS": f"{NetNs.ADDRESS},nowhere.invalid"}, ns=ns)
    refused, unresolved = report["reachability"]
    assert refused["tcp"].startswith(f"error: connect-failed: {NetNs.ADDRESS}:443: ")
    assert unresolved["tcp"].startswith("error: dns-failed: nowhere.invalid: ")
    assert [refused["reason"], unresolved["reason"]] == ["connect-failed", "dns-failed"]
    print(f"--diagnose wall time without reachable peers: {elapsed:.2f} s")
    assert elapsed < 9.5


# --- the local daemon ----------------------------------------------------------------------

def server_frame(first_byte: int, payload: bytes) -> bytes:
    size = len(payload)
    if size < 126:
        header = bytes([first_byte, size])
    elif size < 65536:
        header = bytes([first_byte, 126]) + size.to_bytes(2, "big")
    else:
        header = bytes([first_byte, 127]) + size.to_bytes(8, "big")
    return header + payload


def text_frame(payload: bytes) -> bytes:
    return server_frame(0x81, payload)


GOOD = b'{"type":"status","protocol":3,"state":"idle","loopback_rejections":2}'


class FakeDaemon:
    """Answers one WebSocket upgrade on 127.0.0.1, then `early` bytes, then, once the
    client's message has come, `reply`; records what the client sent."""

    def __init__(self, reply: bytes = b"", early: bytes = b"", close_early=False, silent=False):
        self.reply, self.early, self.close_early, self.silent = reply, early, close_early, silent
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.head = b""
        self.message = b""
        self.after = None
        self.done = threading.Event()
        threading.Thread(target=accept_each, args=(self.listener, self._serve),
                         daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        connection.settimeout(5)
        try:
            self.head = read_head(connection)
            key = next(line.split(b":", 1)[1].strip() for line in self.head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
            connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                               b"\r\n\r\n" + self.early)
            if self.close_early:
                return
            while len(self.message) < 12:
                chunk = connection.recv(12 - len(self.message))
                if not chunk:
                    break
                self.message += chunk
            connection.sendall(self.reply)
            if self.silent:
                connection.recv(1)  # until the client drops the connection
                return
            connection.settimeout(0.3)
            self.after = b""
            try:
                while chunk := connection.recv(4096):
                    self.after += chunk
            except socket.timeout:
                pass
        except OSError:
            pass
        finally:
            connection.close()
            self.done.set()

    def stop(self) -> None:
        self.listener.close()


def unmasked(frame: bytes) -> tuple[int, bytes]:
    assert frame[1] & 0x80, "the client's frame is masked"
    size = frame[1] & 0x7F
    mask, payload = frame[2:6], frame[6:6 + size]
    return frame[0], bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def daemon_report(home, daemon: FakeDaemon) -> tuple[dict, float]:
    return run_diagnose(home, {"ZARN_TAVREL_LOCAL_PORT": str(daemon.port),
                               "ZARN_TAVREL_ORIGINS": "http://localhost:*"})


def test_daemon_status_reaches_the_report(home):
    daemon = FakeDaemon(reply=text_frame(GOOD))
    try:
        report, _ = daemon_report(home, daemon)
        assert daemon.done.wait(5)
    finally:
        daemon.stop()
    lines = daemon.head.split(b"\r\n")
    assert lines[0] == b"GET /tavrel HTTP/1.1"
    assert b"origin: http://localhost:17373" in lines
    assert unmasked(daemon.message) == (0x81, b"status")
    assert daemon.after == b""  # nothing more within 300 ms: no Pong, no Close
    assert report["state"] == "idle"
    assert report["loopback"]["bound"] is True
    assert report["loopback"]["port"] == daemon.port
    assert report["loopback"]["recent_rejections"] == 2
    assert report["loopback"]["state"] == "daemon-responsive"


def status_with(**members) -> bytes:
    return json.dumps({"type": "status", "protocol": 3, "state": "idle", **members}).encode()


BAD_REPLIES = {
    "protocol 3.0": dict(reply=text_frame(b'{"type":"status","protocol":3.0,"state":"idle"}')),
    "protocol as text": dict(reply=text_frame(b'{"type":"status","protocol":"3","state":"x"}')),
    "protocol 2": dict(reply=text_frame(b'{"type":"status","protocol":2,"state":"idle"}')),
    "type Status": dict(reply=text_frame(b'{"type":"Status","protocol":3,"state":"idle"}')),
    "a ping first": dict(early=server_frame(0x89, b"hi"), reply=text_frame(GOOD)),
    "a close right after the 101": dict(early=server_frame(0x88, b"\x03\xe8"), close_early=True),
    "silence": dict(silent=True),
    "over 64 KiB": dict(reply=text_frame(status_with(pad="x" * 65536))),
    "100000 levels of nesting": dict(
        reply=text_frame(b'{"type":"status","protocol":3,"x":' + b"[" * 100000 + b"]" * 100000
                         + b"}")),
}


@pytest.mark.parametrize("script", list(BAD_REPLIES.values()), ids=list(BAD_REPLIES))
def test_anything_but_the_status_reply_is_no_reply(home, script):
    daemon = FakeDaemon(**script)
    try:
        report, elapsed = daemon_report(home, daemon)
    finally:
        daemon.stop()
    assert report["loopback"]["bound"] is True
    assert report["loopback"]["state"] == "port-busy-or-unresponsive"
    assert report["loopback"]["recent_rejections"] is None
    assert all(report[member] is None for member in DAEMON_MEMBERS)
    assert elapsed < 2, elapsed  # the self-test's 1 s, whatever the daemon does
    if script.get("silent"):
        assert elapsed >= 0.95, elapsed
    assert daemon.after in (None, b"")
