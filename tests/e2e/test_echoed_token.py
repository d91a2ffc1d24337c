"""A peer that echoes the bearer token back: the server in a Close reason, in the status
phrase or body of a refused upgrade, a proxy in the phrase and body of a refused CONNECT.
Whatever the token's shape, it shows up in no log line (at the most verbose level), no
reason or status detail, no host message and nothing on standard error."""
import json

import pytest

from test_server_connection import API_NAME, lab, pki  # noqa: F401  (fixtures)

JWT_TOKEN = ("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJlY2hvLXRlc3QifQ"
             ".RWNob2VkU2lnbmF0dXJlLTAxMjM0NTY3ODk")
TOKENS = [JWT_TOKEN, "plain-secret-abc123", "plain secret%20abc%xyz"]
TOKEN_IDS = ["jwt", "plain", "blank-and-percent"]


def refused_connect(token: str) -> bytes:
    body = f"CONNECT refused for {token}".encode()
    return (f"HTTP/1.1 403 {token}\r\nX-Echo: {token}\r\nContent-Length: {len(body)}\r\n\r\n"
            .encode() + body)


def assert_nowhere(token: str, texts: dict) -> None:
    for name, text in texts.items():
        assert token not in text, (name, text)


# --- one capture's socket (zarn-socket-probe) ------------------------------------------

ECHOES = ["close-4000", "upgrade-403-body", "upgrade-404-phrase", "proxy-403-phrase"]


def run_echo(lab, echo: str, token: str):
    """The probe dialled against a peer that echoes `token`; its reason."""
    if echo == "close-4000":
        server = lab.server()
        probe = lab.probe(host="localhost", port=server.port, token=token, log_filter="trace")
        probe.expect("admitted")
        server.command(cmd="close", code=4000, reason=f"bad token {token}")
    elif echo == "upgrade-403-body":
        server = lab.server(refuse_status=403, refuse_body=f"token {token} is not valid")
        probe = lab.probe(host="localhost", port=server.port, token=token, log_filter="trace")
    elif echo == "upgrade-404-phrase":
        server = lab.server(refuse_status=404, refuse_phrase=token, refuse_body=token)
        probe = lab.probe(host="localhost", port=server.port, token=token, log_filter="trace")
    else:
        proxy = lab.fake_proxy(refused_connect(token), close_after_reply=True)
        probe = lab.probe(in_ns=True, host=API_NAME, proxy=f"http://127.0.0.1:{proxy.port}",
                          token=token, log_filter="trace")
    return probe, probe.end(timeout=25)


@pytest.mark.parametrize("token", TOKENS, ids=TOKEN_IDS)
@pytest.mark.parametrize("echo,reason", [
    ("close-4000", "ws-closed 4000 bad token [redacted]"),
    ("upgrade-403-body", "ws-auth 1008"),
    ("upgrade-404-phrase", "ws-closed: upgrade rejected: HTTP 404 Not Found"),
    ("proxy-403-phrase", "connect: proxy-failed: proxy answered HTTP 403"),
], ids=ECHOES)
def test_a_token_echoed_by_a_peer_is_never_shown(lab, echo, reason, token):
    probe, ended = run_echo(lab, echo, token)
    assert ended == reason
    log = "\n".join(probe.log_lines())
    assert_nowhere(token, {"log": log, "events": json.dumps(probe.seen),
                           "stderr": probe.stderr()})
    if echo == "close-4000":
        # The Close was read, and logged, at the verbose level.
        assert 'close frame received code=4000 reason="bad token [redacted]"' in log, log
    else:
        assert "upgrade failed" in log, log


# --- the capture as the page sees it ---------------------------------------------------

def host_texts(world, page) -> dict:
    return {"log": world.log_text(), "stderr": page.host.stderr.decode(errors="replace"),
            "messages": "\n".join(e.body.decode(errors="replace") for e in page.host.received)}


@pytest.mark.parametrize("token", TOKENS, ids=TOKEN_IDS)
def test_a_refused_upgrade_that_echoes_the_token_fails_the_capture_without_it(capture_lab, token):
    capture_lab.server(refuse_status=404, refuse_phrase=token, refuse_body=token)
    world, page = capture_lab.page(ZARN_TAVREL_LOG="trace")
    assert page.start(token=token).get("ok") is True
    failed = page.status(timeout=15, predicate=lambda e: e.get("state") == "error")
    assert failed.get("detail") == "ws-closed: upgrade rejected: HTTP 404 Not Found"
    assert world.wait_for_lines("capture failed")
    assert_nowhere(token, host_texts(world, page))


@pytest.mark.parametrize("token", TOKENS, ids=TOKEN_IDS)
def test_a_close_reason_that_echoes_the_token_reaches_the_page_without_it(capture_lab, token):
    server = capture_lab.server()
    world, page = capture_lab.page(ZARN_TAVREL_LOG="trace")
    assert page.start(token=token).get("ok") is True
    page.status(timeout=15, predicate=lambda e: e.get("state") in ("admitted", "streaming"))
    server.command(cmd="close", code=4000, reason=f"bad token {token}")
    page.next_of("tavrel.token_needed")
    # No fresh token: the capture fails with the Close's reason in its detail.
    failed = page.status(timeout=20, predicate=lambda e: e.get("state") == "error")
    assert failed.get("detail") == ("ws-closed 4000 bad token [redacted]; "
                                    "no tavrel.token within 10s")
    assert world.wait_for_lines('reason="bad token [redacted]"')
    assert_nowhere(token, host_texts(world, page))
