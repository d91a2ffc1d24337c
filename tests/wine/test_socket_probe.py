"""The server socket of the Windows build under Wine: zarn-socket-probe.exe dials the stand-in
API server with SChannel and the platform's chain check. The test CA goes into the system
store, which Wine's chain engine reads, for the length of the test only."""
import json
import pathlib
import sys

import pytest

from wine_support import LogDir, system_ca

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE_EXE = ROOT / "build" / "windows" / "zarn-socket-probe.exe"
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools" / "api-server"))
sys.path.insert(0, str(ROOT / "tools" / "proxies"))
from certs import make_test_pki  # noqa: E402
from peer import ApiServer  # noqa: E402
from echoes import (CLOSE_LOG_LINE, EARLIER_IDS, EARLIER_LOG_LINE,  # noqa: E402
                    EARLIER_REASON, EARLIER_TOKENS, ECHO_REASONS, ECHOES, FRESH_TOKEN, TOKEN_IDS,
                    TOKENS, assert_nowhere, close_with_earlier_token, close_with_echo,
                    refused_connect, server_options, zip_text)
from probe_support import Probe  # noqa: E402
from proxies import FakeProxy  # noqa: E402


@pytest.fixture
def trusted_pki(tmp_path):
    """A test PKI with a leaf for localhost only (no IP address), its CA in the system
    store."""
    if not PROBE_EXE.exists():
        pytest.fail(f"{PROBE_EXE} is not built; run make windows")
    pki = make_test_pki(tmp_path / "pki", ips=())
    with system_ca(pki["ca"], "zarn-test"):
        yield pki


@pytest.fixture
def trusted_server(trusted_pki):
    """The stand-in server with the trusted leaf."""
    server = ApiServer(trusted_pki["cert"], trusted_pki["key"])
    try:
        yield server
    finally:
        server.stop()


def start_probe(wine, tmp_path, host, port, **options):
    log = LogDir(tmp_path / "log")
    env = dict(wine.env, **log.env)
    return Probe(log.path, host=host, port=port, command=("wine", str(PROBE_EXE)), env=env,
                 **options), log


def test_the_probe_is_admitted_by_a_server_the_system_store_trusts(wine, tmp_path, trusted_server):
    probe, log = start_probe(wine, tmp_path, "localhost", trusted_server.port)
    try:
        event = probe.next_event(timeout=60)
        assert event["event"] == "admitted", (event, log.text())
        probe.send("resume", "audio", "stop")
        frame = trusted_server.wait_for(lambda e: e["event"] == "frame" and e["opcode"] == "binary")
        assert frame["size"] == 2070
        assert probe.end(timeout=30) == "closed by host"
    finally:
        probe.stop()


def test_a_server_for_another_name_is_refused(wine, tmp_path, trusted_server):
    probe, log = start_probe(wine, tmp_path, "127.0.0.1", trusted_server.port)
    try:
        reason = probe.end(timeout=60)
        assert reason is not None and reason.startswith("connect: tls-failed: "), (reason, log.text())
    finally:
        probe.stop()


@pytest.mark.parametrize("token", TOKENS, ids=TOKEN_IDS)
@pytest.mark.parametrize("echo,reason", ECHO_REASONS, ids=ECHOES)
def test_a_token_echoed_by_a_peer_is_never_shown(wine, tmp_path, trusted_pki, echo, reason, token):
    peer = FakeProxy(refused_connect(token), close_after_reply=True) \
        if echo == "proxy-403-phrase" else \
        ApiServer(trusted_pki["cert"], trusted_pki["key"], **server_options(echo, token))
    if echo == "proxy-403-phrase":
        probe, log = start_probe(wine, tmp_path, "api.tavrel.test", None, token=token,
                                 log_filter="trace", proxy=f"http://127.0.0.1:{peer.port}")
    else:
        probe, log = start_probe(wine, tmp_path, "localhost", peer.port, token=token,
                                 log_filter="trace")
    try:
        if echo == "close-4000":
            event = probe.next_event(timeout=60)
            assert event["event"] == "admitted", (event, log.text())
            close_with_echo(peer, token)
        assert probe.end(timeout=60) == reason, log.text()
        assert_nowhere(token, {"log": log.text(), "events": json.dumps(probe.seen),
                               "stderr": probe.stderr()})
        if echo == "close-4000":
            assert CLOSE_LOG_LINE in log.text()
    finally:
        probe.stop()
        peer.stop()


# The socket opened after a refresh knows the token it replaced: an echo of that one appears
# nowhere, the support ZIP of the log folder included.
@pytest.mark.parametrize("earlier", EARLIER_TOKENS, ids=EARLIER_IDS)
def test_an_earlier_token_echoed_by_the_server_is_never_shown(wine, tmp_path, trusted_server,
                                                               earlier):
    probe, log = start_probe(wine, tmp_path, "localhost", trusted_server.port, token=FRESH_TOKEN,
                             log_filter="trace", extra_args=("--earlier-token", earlier))
    try:
        event = probe.next_event(timeout=60)
        assert event["event"] == "admitted", (event, log.text())
        close_with_earlier_token(trusted_server, earlier)
        assert probe.end(timeout=60) == EARLIER_REASON, log.text()
    finally:
        probe.stop()
    assert EARLIER_LOG_LINE in log.text(), log.text()
    out = tmp_path / "bundle"
    made = wine.run("--log-bundle", "Z:" + str(out).replace("/", "\\"),
                    env={**log.env, "ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"},
                    timeout=60)
    assert made.returncode == 0, made
    archives = list(out.glob("*.zip"))
    assert len(archives) == 1, made
    assert_nowhere(earlier, {"log": log.text(), "events": json.dumps(probe.seen),
                             "stderr": probe.stderr(), "support zip": zip_text(archives[0])})
