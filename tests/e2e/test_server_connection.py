"""The server connection end to end: zarn-socket-probe (one capture's socket task) against the
stand-in API server, raw listeners and real proxies. Proxied dials need a target that is not
on loopback, so those run in a network namespace of the test's own where 192.0.2.10 is local
(root required, as in CI)."""
import base64
import json
import re
import sys
import time

import pytest

from conftest import ROOT
from netns import NetNs  # tools/netns, put on the path by conftest
from probe_support import (CAPTURE, FRAME_BYTES, INCARNATION, PROBE, TOKEN, Probe, RawTlsRecorder,
                           SilentListener, log_time, probe_frame, silenced)

sys.path.insert(0, str(ROOT / "tools" / "api-server"))
sys.path.insert(0, str(ROOT / "tools" / "proxies"))
from certs import make_self_signed, make_test_pki  # noqa: E402
from peer import ApiServer  # noqa: E402
from proxies import FakeProxy, Tinyproxy  # noqa: E402

API_NAME = "api.tavrel.test"
BUDGET_TEXT = "connect: connect-timeout: connect budget exhausted"
HEADER_NAMES = ["host", "connection", "upgrade", "sec-websocket-version", "sec-websocket-key",
                "authorization", "x-zarn-client-instance", "x-zarn-protocol", "x-zarn-tavrel-info"]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"), names=(API_NAME,),
                         ips=("127.0.0.1", NetNs.ADDRESS))


class Lab:
    """What one test starts; all of it is stopped at the end, the namespace deleted last."""

    def __init__(self, tmp_path, pki):
        self.tmp_path = tmp_path
        self.pki = pki
        self.started = []
        self.ns = None
        self.probes = 0

    def keep(self, peer):
        self.started.append(peer)
        return peer

    def namespace(self) -> NetNs:
        if self.ns is None:
            self.ns = NetNs()
        return self.ns

    def _start(self, make, in_ns: bool):
        return self.keep(self.namespace().call(make) if in_ns else make())

    def server(self, in_ns=False, cert=None, key=None, **options) -> ApiServer:
        if in_ns:
            options.setdefault("host", NetNs.ADDRESS)
            options.setdefault("port", 443)
        return self._start(lambda: ApiServer(cert or self.pki["cert"], key or self.pki["key"],
                                             **options), in_ns)

    def probe(self, in_ns=False, **options) -> Probe:
        self.probes += 1
        log_dir = self.tmp_path / f"probe-log-{self.probes}"
        options.setdefault("ca", self.pki["ca"])
        return self._start(lambda: Probe(log_dir, **options), in_ns)

    def tinyproxy(self, **options) -> Tinyproxy:
        folder = self.tmp_path / f"tinyproxy-{len(self.started)}"
        return self._start(lambda: Tinyproxy(folder, **options), True)

    def fake_proxy(self, reply, close_after_reply=False) -> FakeProxy:
        return self._start(lambda: FakeProxy(reply, close_after_reply), True)

    def close(self):
        for peer in reversed(self.started):
            peer.stop()
        if self.ns is not None:
            self.ns.delete()


@pytest.fixture
def lab(tmp_path, pki):
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built; run make build")
    started = Lab(tmp_path, pki)
    yield started
    started.close()


def is_frame(opcode):
    return lambda e: e["event"] == "frame" and e["opcode"] == opcode


def payload(event) -> bytes:
    return base64.b64decode(event["data"])


def binary_frames(server, count, timeout=10.0) -> list[bytes]:
    return [payload(server.wait_for(is_frame("binary"), timeout)) for _ in range(count)]


def admitted(lab, **options):
    """A server and a probe admitted by it (dialled as localhost)."""
    server = lab.server()
    probe = lab.probe(host="localhost", port=server.port, **options)
    probe.expect("admitted")
    server.wait_for(lambda e: e["event"] == "upgrade")
    return server, probe


# --- the upgrade request ---------------------------------------------------------------

def test_upgrade_request_has_exactly_the_headers_in_order_and_the_log_no_token(lab):
    server = lab.server()
    probe = lab.probe(host="localhost", port=server.port, log_filter="trace",
                      extra_args=("--mic", "Desk Mic", "--softphone", "Phone", "--softphone-found"))
    probe.expect("admitted")
    upgrade = server.wait_for(lambda e: e["event"] == "upgrade")
    assert upgrade["request_line"] == "GET /ws/transcription HTTP/1.1"
    assert [name.lower() for name, _ in upgrade["headers"]] == HEADER_NAMES
    values = {name.lower(): value for name, value in upgrade["headers"]}
    assert values["host"].split(":")[0] == "localhost"
    assert values["connection"] == "Upgrade"
    assert values["upgrade"] == "websocket"
    assert values["sec-websocket-version"] == "13"
    assert len(base64.b64decode(values["sec-websocket-key"])) == 16
    assert values["authorization"] == f"Bearer {TOKEN}"
    assert values["x-zarn-client-instance"] == CAPTURE
    assert values["x-zarn-protocol"] == "2"
    identity = json.loads(values["x-zarn-tavrel-info"])
    assert identity["incarnation"] == INCARNATION
    assert identity["mic"] == "Desk Mic"
    assert identity["softphone"] == {"found": True, "name": "Phone"}

    probe.send("stop")
    assert probe.end() == "closed by host"
    dialling = probe.dialling_lines()
    assert len(dialling) == 1 and re.search(r'route="?direct"?', dialling[0].group(2))
    log = "\n".join(probe.log_lines())
    assert TOKEN not in log and "dialling" in log


def head_lines(head: bytes) -> list[str]:
    assert head.endswith(b"\r\n\r\n"), head
    return head[:-4].decode().split("\r\n")


@pytest.mark.parametrize("token,capture,reason", [
    ("tab\tinside", CAPTURE, None),
    ("", CAPTURE, None),
    ("line\nfeed", CAPTURE, "ws-closed: token is not a valid header value"),
    ("carriage\rreturn", CAPTURE, "ws-closed: token is not a valid header value"),
    (TOKEN, "cap\x7f", "ws-closed: capture handle is not a valid header value"),
    ("line\nfeed", "cap\x7f", "ws-closed: token is not a valid header value"),
], ids=["tab-sent", "empty-token", "lf", "cr", "handle-del", "both-bad"])
def test_header_values_are_sent_exactly_or_refused_before_any_connection(lab, token, capture, reason):
    recorder = lab.keep(RawTlsRecorder(lab.pki["cert"], lab.pki["key"]))
    probe = lab.probe(host="localhost", port=recorder.port, token=token, capture=capture)
    if reason is not None:
        assert probe.end() == reason
        assert recorder.accepted == 0
        assert probe.dialling_lines() == []
        return
    lines = head_lines(recorder.head())
    assert lines[0] == "GET /ws/transcription HTTP/1.1"
    fields = [re.match(r"^([^:]+): (.*)$", line).groups() for line in lines[1:]]
    assert [name.lower() for name, _ in fields] == HEADER_NAMES
    values = dict((name.lower(), value) for name, value in fields)
    assert values["authorization"] == "Bearer " + token
    assert values["x-zarn-client-instance"] == capture
    probe.end()


# --- how the socket ends ---------------------------------------------------------------

@pytest.mark.parametrize("command,reason", [
    ({"cmd": "close", "code": 1000}, "ws-closed 1000"),
    ({"cmd": "close", "code": 4410, "reason": "whatever"}, "ws-closed 4410 evicted"),
    ({"cmd": "close", "code": 4409}, "session-conflict"),
    ({"cmd": "close", "code": 1008, "reason": "token"}, "ws-auth 1008"),
    ({"cmd": "close", "code": 1011}, "ws-closed 1011 upstream"),
    ({"cmd": "close", "code": 1001, "reason": "bye"}, "ws-closed 1001 bye"),
    ({"cmd": "close", "code": 4000, "reason": "a eyJa.b.c"}, "ws-closed 4000 a [redacted]"),
    ({"cmd": "close", "empty": True}, "ws-closed 1005 "),
    ({"cmd": "drop"}, "ws-closed: connection ended without a close frame"),
], ids=lambda v: json.dumps(v) if isinstance(v, dict) else None)
def test_the_servers_close_gives_the_reason(lab, command, reason):
    server, probe = admitted(lab)
    server.command(**command)
    assert probe.end() == reason


@pytest.mark.parametrize("status,reason", [
    (401, "ws-auth 1008"),
    (403, "ws-auth 1008"),
    (404, "ws-closed: upgrade rejected: HTTP 404 Not Found"),
    (429, "ws-closed: upgrade rejected: HTTP 429 Too Many Requests"),
    (599, "ws-closed: upgrade rejected: HTTP 599 <unknown status code>"),
])
def test_a_refused_upgrade_gives_the_reason(lab, status, reason):
    server = lab.server(refuse_status=status)
    probe = lab.probe(host="localhost", port=server.port)
    assert probe.end() == reason
    assert server.wait_for(lambda e: e["event"] == "refused")["status"] == status


# --- TLS -------------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["test-ca", "self-signed", "wrong-name", "tls-1.1"])
def test_tls_admits_only_a_trusted_server_for_the_name(lab, tmp_path, case):
    options, host = {}, "localhost"
    if case == "self-signed":
        other = make_self_signed(tmp_path / "self")
        options = {"cert": other["cert"], "key": other["key"]}
    elif case == "wrong-name":
        options, host = {"host": "127.0.0.2"}, "127.0.0.2"  # the leaf names 127.0.0.1 only
    elif case == "tls-1.1":
        options = {"tls_max": "1.1"}
    server = lab.server(**options)
    probe = lab.probe(host=host, port=server.port)
    if case == "test-ca":
        probe.expect("admitted")
        probe.send("stop")
        assert probe.end() == "closed by host"
    else:
        reason = probe.end(timeout=25)
        assert reason.startswith("connect: tls-failed: "), reason


# --- the connect budget ----------------------------------------------------------------

def connect_bytes(authority: str) -> bytes:
    return (f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n"
            "User-Agent: ZarnTavrel/0.5.0\r\n\r\n").encode()


@pytest.mark.parametrize("via", ["silent-tls-server", "silent-proxy"])
def test_the_connect_budget_ends_a_dial_that_hangs(lab, via):
    if via == "silent-tls-server":
        listener = lab.keep(SilentListener())
        probe = lab.probe(host="localhost", port=listener.port)
        route = r'route="?direct"?'
    else:
        listener = lab.fake_proxy(None)
        probe = lab.probe(in_ns=True, host=API_NAME, proxy=f"http://127.0.0.1:{listener.port}")
        route = rf'route="?proxy 127\.0\.0\.1:{listener.port}"?'
    end = probe.expect("reason", timeout=30)
    assert end["text"] == BUDGET_TEXT
    assert 19.0 <= end["at"] <= 23.0, end
    probe.end()
    dialling = probe.dialling_lines()
    assert len(dialling) == 1 and re.search(route, dialling[0].group(2)), probe.log_lines()
    if via == "silent-tls-server":
        assert len(listener.accepted_at) == 1
        assert log_time(dialling[0].group(1)) <= listener.accepted_at[0]
    else:
        assert listener.requests == [connect_bytes(f"{API_NAME}:443")]


# --- proxies ---------------------------------------------------------------------------

@pytest.mark.parametrize("proxy,reason", [
    (("tinyproxy", {"basic_auth": ("user", "secret")}),
     "connect: proxy-auth-required: proxy requires authentication"),
    (("tinyproxy", {"connect_ports": [1]}), "connect: proxy-failed: proxy answered HTTP 403"),
    (("fake", b"HTTP/1.1 403 Forbidden\r\n\r\n"), "connect: proxy-failed: proxy answered HTTP 403"),
    (("fake", b"HTTP/2 200 OK\r\n\r\n"), "connect: proxy-failed: malformed proxy response"),
    (("fake", b"HTTP/1.1 200 OK\r\n" + b"a" * (8192 - 17)),
     "connect: proxy-failed: proxy response exceeds 8 KiB"),
    (("fake", b""), "connect: proxy-failed: proxy closed the connection"),
], ids=["tinyproxy-auth", "tinyproxy-connect-port", "fake-403", "fake-http2", "fake-8k",
        "fake-early-close"])
def test_a_proxy_that_refuses_the_tunnel_gives_the_reason(lab, proxy, reason):
    kind, setting = proxy
    if kind == "tinyproxy":
        running = lab.tinyproxy(**setting)
        host = NetNs.ADDRESS  # tinyproxy resolves the target; the namespace has no names
    else:
        running = lab.fake_proxy(setting, close_after_reply=True)
        host = API_NAME
    probe = lab.probe(in_ns=True, host=host, proxy=f"http://127.0.0.1:{running.port}")
    assert probe.end(timeout=25) == reason
    if kind == "fake":
        assert running.requests == [connect_bytes(f"{API_NAME}:443")]


PROXY_REFUSED = "WARN tavrel_host::connect: HTTPS_PROXY is not an http:// proxy; connecting directly"


@pytest.mark.parametrize("proxy", ["http://[ ]:3128", "http://[\u0085]:3128",
                                   "http://[\u00a0]:3128", "http://[\u200b]:3128",
                                   "http://prox\u0085y:3128"],
                         ids=["blank", "next-line", "no-break-space", "zero-width-space",
                              "next-line-unbracketed"])
def test_a_proxy_host_with_invisible_characters_is_refused_and_the_dial_goes_direct(lab, proxy):
    server = lab.server(in_ns=True)
    probe = lab.probe(in_ns=True, host=NetNs.ADDRESS, proxy=proxy)
    probe.expect("admitted", timeout=25)
    probe.send("stop")
    assert probe.end() == "closed by host"
    dialling = probe.dialling_lines()
    assert len(dialling) == 1 and re.search(r'route="?direct"?', dialling[0].group(2))
    assert len([line for line in probe.log_lines() if PROXY_REFUSED in line]) == 1
    assert server.wait_for(lambda e: e["event"] == "upgrade")


def test_a_tunnel_through_tinyproxy_carries_the_socket(lab):
    server = lab.server(in_ns=True)
    proxy = lab.tinyproxy()
    probe = lab.probe(in_ns=True, host=NetNs.ADDRESS, proxy=f"http://127.0.0.1:{proxy.port}")
    probe.expect("admitted", timeout=25)
    probe.send("resume", "audio")
    assert binary_frames(server, 1) == [probe_frame(1)]
    probe.send("stop")
    assert probe.end() == "closed by host"
    dialling = probe.dialling_lines()
    assert len(dialling) == 1
    assert re.search(rf'route="?proxy 127\.0\.0\.1:{proxy.port}"?', dialling[0].group(2))


# --- the privacy gate ------------------------------------------------------------------

def test_the_gate_sends_open_audio_as_is_silences_closed_audio_and_drops_stale_audio(lab):
    # Each change of the gate waits for the frames before it: a frame still queued when the
    # gate changes is stale by then, and dropped.
    server, probe = admitted(lab)
    probe.send("resume", "audio")
    assert binary_frames(server, 1) == [probe_frame(1)]
    probe.send("pause", "audio")
    assert binary_frames(server, 1) == [silenced(probe_frame(2))]
    # Stale under the closed gate, then a marker frame: only the marker arrives.
    probe.send("audio-stale-epoch", "audio-old-changes", "audio")
    assert binary_frames(server, 1) == [silenced(probe_frame(5))]
    # The same under the open gate.
    probe.send("resume", "audio-stale-epoch", "audio-old-changes", "audio")
    assert binary_frames(server, 1) == [probe_frame(8)]
    assert [e["size"] for e in server.seen if is_frame("binary")(e)] == [FRAME_BYTES] * 4
    probe.send("stop")
    assert probe.end() == "closed by host"


# --- the pause barrier and the host's own endings --------------------------------------

def barrier_event(probe) -> dict:
    """The one barrier event, once the probe has ended (it may come before or after the
    reason)."""
    [event] = [e for e in probe.seen if e["event"] == "barrier"]
    return event


def barrier_answered(server, probe):
    probe.send("barrier")
    assert probe.expect("barrier")["answered"] is True
    assert payload(server.wait_for(is_frame("ping"))) == b"zarn-pause"
    probe.send("stop")
    assert probe.end() == "closed by host"


def barrier_times_out_when_the_server_stops_reading(server, probe):
    server.command(cmd="pause_reading")
    sent = time.monotonic() - probe.started
    probe.send("barrier")
    assert probe.end() == "ws-closed: pause flush timed out"
    answer = barrier_event(probe)
    assert answer["answered"] is False
    assert 0.4 <= answer["at"] - sent <= 1.5, answer


def barrier_ends_with_the_servers_close(server, probe):
    server.command(cmd="ignore_pings")
    probe.send("barrier")
    server.wait_for(is_frame("ping"))  # the barrier is under way (it would time out at 0.5 s)
    server.command(cmd="close", code=4000, reason="closing now")
    assert probe.end() == "ws-closed 4000 closing now"
    assert barrier_event(probe)["answered"] is False


def stop_sends_close_1000_stop(server, probe):
    probe.send("stop")
    close = server.wait_for(is_frame("close"))
    assert payload(close) == (1000).to_bytes(2, "big") + b"stop"
    assert probe.end() == "closed by host"


def abort_ends_without_a_reason_or_close(server, probe):
    probe.send("abort")
    assert probe.end() is None
    closed = server.wait_for(lambda e: e["event"] == "closed")
    assert not any(e["event"] == "frame" and e["opcode"] == "close" for e in server.seen)
    assert closed["code"] == 1006


def server_ping_is_answered_with_its_payload(server, probe):
    server.command(cmd="ping", data="abc")
    assert payload(server.wait_for(is_frame("pong"))) == b"abc"
    probe.send("stop")
    assert probe.end() == "closed by host"


@pytest.mark.parametrize("case", [barrier_answered, barrier_times_out_when_the_server_stops_reading,
                                  barrier_ends_with_the_servers_close, stop_sends_close_1000_stop,
                                  abort_ends_without_a_reason_or_close,
                                  server_ping_is_answered_with_its_payload],
                         ids=lambda f: f.__name__)
def test_barrier_and_endings(lab, case):
    server, probe = admitted(lab)
    case(server, probe)
