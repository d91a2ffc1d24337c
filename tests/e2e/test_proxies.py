"""The proxies the connection's tests dial through (tools/proxies): tinyproxy tunnels, asks
for credentials or refuses a port as configured, and the fake proxy answers byte for byte."""
import socket
import sys

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tools" / "proxies"))
from proxies import FakeProxy, Tinyproxy, read_head  # noqa: E402


def connect_through(port: int, target: str, extra: bytes = b"") -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n".encode() + extra + b"\r\n")
        return read_head(s)


@pytest.fixture
def target():
    listener = socket.create_server(("127.0.0.1", 0))
    yield listener.getsockname()[1]
    listener.close()


@pytest.mark.parametrize("options,status", [
    ({}, b" 200 "),
    ({"basic_auth": ("u", "p")}, b" 407 "),
    ({"connect_ports": [1]}, b" 403 "),
])
def test_tinyproxy_as_configured(tmp_path, target, options, status):
    proxy = Tinyproxy(tmp_path / "tinyproxy", **options)
    try:
        answer = connect_through(proxy.port, f"127.0.0.1:{target}")
        assert answer.split(b"\r\n")[0].find(status) > 0, answer
    finally:
        proxy.stop()
    assert proxy.process.poll() is not None


def test_fake_proxy_records_the_request_and_answers_its_bytes():
    proxy = FakeProxy(b"HTTP/2 200 OK\r\n\r\n", close_after_reply=True)
    try:
        answer = connect_through(proxy.port, "api.tavrel.test:443", b"User-Agent: x\r\n")
        assert answer == b"HTTP/2 200 OK\r\n\r\n"
        assert proxy.requests[0].startswith(b"CONNECT api.tavrel.test:443 HTTP/1.1\r\n")
    finally:
        proxy.stop()
