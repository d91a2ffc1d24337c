"""The stand-in API server (tools/api-server) that the connection's tests use as their peer:
it records the upgrade and every frame, answers as told, and is trusted only through its
test CA."""
import asyncio
import base64
import socket
import ssl
import sys

import pytest
import websockets

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tools" / "api-server"))
from certs import make_self_signed, make_test_pki  # noqa: E402
from peer import ApiServer  # noqa: E402


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_test_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def server_factory(pki):
    started = []

    def start(**options):
        server = ApiServer(pki["cert"], pki["key"], **options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def client_context(ca) -> ssl.SSLContext:
    context = ssl.create_default_context(cafile=str(ca))
    return context


async def exchange(url, ca, headers, send, expect_close=False):
    async with websockets.connect(url, ssl=client_context(ca), extra_headers=headers,
                                  ping_interval=None) as ws:
        for message in send:
            await ws.send(message)
        await ws.ping(b"zarn-pause")
        if expect_close:
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            return closed.value


def test_records_the_upgrade_and_every_frame_in_order(server_factory, pki):
    server = server_factory()
    url = f"wss://localhost:{server.port}/ws/transcription"
    asyncio.run(exchange(url, pki["ca"], [("Authorization", "Bearer t"), ("X-Test", "1")],
                         [b"ZARN\x02" + bytes(2065)]))
    upgrade = server.wait_for(lambda e: e["event"] == "upgrade")
    assert upgrade["request_line"] == "GET /ws/transcription HTTP/1.1"
    names = [name for name, _ in upgrade["headers"]]
    assert names.index("Authorization") < names.index("X-Test")
    binary = server.wait_for(lambda e: e["event"] == "frame" and e["opcode"] == "binary")
    assert binary["size"] == 2070
    assert base64.b64decode(binary["data"]).startswith(b"ZARN\x02")
    ping = server.wait_for(lambda e: e["event"] == "frame" and e["opcode"] == "ping")
    assert base64.b64decode(ping["data"]) == b"zarn-pause"


def test_closes_with_the_code_and_reason_it_is_told(server_factory, pki):
    server = server_factory()
    url = f"wss://localhost:{server.port}/ws/transcription"

    async def run():
        async with websockets.connect(url, ssl=client_context(pki["ca"]), ping_interval=None) as ws:
            server.wait_for(lambda e: e["event"] == "upgrade")
            server.command(cmd="close", code=4410, reason="evicted")
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            return closed.value

    closed = asyncio.run(run())
    assert (closed.code, closed.reason) == (4410, "evicted")


@pytest.mark.parametrize("status", [404, 599])
def test_refuses_the_upgrade_with_the_status_it_is_told(server_factory, pki, status):
    server = server_factory(refuse_status=status)
    url = f"wss://localhost:{server.port}/ws/transcription"
    with pytest.raises(websockets.InvalidStatusCode) as refused:
        asyncio.run(exchange(url, pki["ca"], [], []))
    assert refused.value.status_code == status
    assert server.wait_for(lambda e: e["event"] == "refused")["status"] == status


def test_refuses_with_the_phrase_and_body_it_is_told(server_factory, pki):
    server = server_factory(refuse_status=404, refuse_phrase="no such thing %20",
                            refuse_body="body text")
    request = (b"GET /ws/transcription HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               b"Sec-WebSocket-Version: 13\r\n\r\n")
    answer = b""
    with socket.create_connection(("localhost", server.port), timeout=10) as raw, \
            client_context(pki["ca"]).wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(request)
        while chunk := tls.recv(4096):
            answer += chunk
    assert answer.startswith(b"HTTP/1.1 404 no such thing %20\r\n"), answer
    assert b"\r\nContent-Length: 9\r\n" in answer and answer.endswith(b"\r\n\r\nbody text")


def test_pings_and_drops_the_connection_when_told(server_factory, pki):
    server = server_factory()
    url = f"wss://localhost:{server.port}/ws/transcription"

    async def run():
        async with websockets.connect(url, ssl=client_context(pki["ca"]), ping_interval=None) as ws:
            server.wait_for(lambda e: e["event"] == "upgrade")
            server.command(cmd="ping", data="abc")
            pong = await asyncio.to_thread(
                server.wait_for, lambda e: e["event"] == "frame" and e["opcode"] == "pong")
            assert base64.b64decode(pong["data"]) == b"abc"
            server.command(cmd="drop")
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            return closed.value

    assert asyncio.run(run()).code == 1006


def test_a_certificate_outside_the_test_ca_is_refused_by_a_verifying_client(server_factory, pki, tmp_path):
    other = make_self_signed(tmp_path / "self")
    server = server_factory()
    server.stop()
    server = ApiServer(other["cert"], other["key"])
    try:
        url = f"wss://localhost:{server.port}/ws/transcription"
        with pytest.raises(ssl.SSLCertVerificationError):
            asyncio.run(exchange(url, pki["ca"], [], []))
    finally:
        server.stop()
