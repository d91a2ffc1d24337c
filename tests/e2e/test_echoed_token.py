"""A peer that echoes the bearer token back: the server in a Close reason, in the status
phrase or body of a refused upgrade, a proxy in the phrase and body of a refused CONNECT.
Whatever the token's shape, it shows up in no log line (at the most verbose level), no
reason or status detail, no host message and nothing on standard error."""
import json
import subprocess

import pytest

from conftest import BINARY
from echoes import (CLOSE_LOG_LINE, EARLIER_IDS, EARLIER_LOG_LINE, EARLIER_REASON, EARLIER_TOKENS,
                    ECHO_REASONS, ECHOES, FRESH_TOKEN, TOKEN_IDS, TOKENS, assert_nowhere,
                    close_with_earlier_token, close_with_echo, refused_connect, server_options,
                    zip_text)
from test_server_connection import API_NAME, lab, pki  # noqa: F401  (fixtures)


# --- one capture's socket (zarn-socket-probe) ------------------------------------------


def run_echo(lab, echo: str, token: str):
    """The probe dialled against a peer that echoes `token`; its reason."""
    if echo == "proxy-403-phrase":
        proxy = lab.fake_proxy(refused_connect(token), close_after_reply=True)
        probe = lab.probe(in_ns=True, host=API_NAME, proxy=f"http://127.0.0.1:{proxy.port}",
                          token=token, log_filter="trace")
        return probe, probe.end(timeout=25)
    server = lab.server(**server_options(echo, token))
    probe = lab.probe(host="localhost", port=server.port, token=token, log_filter="trace")
    if echo == "close-4000":
        probe.expect("admitted")
        close_with_echo(server, token)
    return probe, probe.end(timeout=25)


@pytest.mark.parametrize("token", TOKENS, ids=TOKEN_IDS)
@pytest.mark.parametrize("echo,reason", ECHO_REASONS, ids=ECHOES)
def test_a_token_echoed_by_a_peer_is_never_shown(lab, echo, reason, token):
    probe, ended = run_echo(lab, echo, token)
    assert ended == reason
    log = "\n".join(probe.log_lines())
    assert_nowhere(token, {"log": log, "events": json.dumps(probe.seen),
                           "stderr": probe.stderr()})
    if echo == "close-4000":
        # The Close was read, and logged, at the verbose level.
        assert CLOSE_LOG_LINE in log, log
    else:
        assert "upgrade failed" in log, log


# The socket opened after a refresh knows the token it replaced: an echo of that one goes too.
@pytest.mark.parametrize("earlier", EARLIER_TOKENS, ids=EARLIER_IDS)
def test_an_earlier_token_echoed_by_the_server_is_never_shown(lab, earlier):
    server = lab.server()
    probe = lab.probe(host="localhost", port=server.port, token=FRESH_TOKEN, log_filter="trace",
                      extra_args=("--earlier-token", "an-older-token-1", "--earlier-token", earlier))
    probe.expect("admitted")
    close_with_earlier_token(server, earlier)
    assert probe.end(timeout=25) == EARLIER_REASON
    log = "\n".join(probe.log_lines())
    assert EARLIER_LOG_LINE in log, log
    assert_nowhere(earlier, {"log": log, "events": json.dumps(probe.seen),
                             "stderr": probe.stderr()})


# --- the capture as the page sees it ---------------------------------------------------

def host_texts(world, page) -> dict:
    return {"log": world.log_text(), "stderr": page.host.stderr.decode(errors="replace"),
            "messages": "\n".join(e.body.decode(errors="replace") for e in page.host.received)}


@pytest.mark.parametrize("token", TOKENS, ids=TOKEN_IDS)
def test_a_refused_upgrade_that_echoes_the_token_fails_the_capture_without_it(capture_lab, token):
    capture_lab.server(**server_options("upgrade-404-phrase", token))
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
    close_with_echo(server, token)
    page.next_of("tavrel.token_needed")
    # No fresh token: the capture fails with the Close's reason in its detail.
    failed = page.status(timeout=20, predicate=lambda e: e.get("state") == "error")
    assert failed.get("detail") == ("ws-closed 4000 bad token [redacted]; "
                                    "no tavrel.token within 10s")
    assert world.wait_for_lines('reason="bad token [redacted]"')
    assert_nowhere(token, host_texts(world, page))


def support_zip_text(world, tmp_path) -> str:
    """The support ZIP of the world's log folder, every member as one text."""
    out = tmp_path / "bundle"
    env = {**world.env, "ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"}
    made = subprocess.run([str(BINARY), "--log-bundle", str(out)], capture_output=True, env=env,
                          timeout=60)
    assert made.returncode == 0, made
    return zip_text(made.stdout.decode().rstrip("\n"))


@pytest.mark.parametrize("earlier", EARLIER_TOKENS, ids=EARLIER_IDS)
def test_a_token_replaced_by_a_refresh_and_echoed_by_the_server_is_never_shown(
        capture_lab, tmp_path, earlier):
    server = capture_lab.server()
    world, page = capture_lab.page(ZARN_TAVREL_LOG="trace")
    assert page.start(token=earlier).get("ok") is True
    page.status(timeout=15, predicate=lambda e: e.get("state") in ("admitted", "streaming"))
    server.command(cmd="close", code=1011)
    page.next_of("tavrel.token_needed")
    page.send("tavrel.token", "t1", capture=page.capture, token=FRESH_TOKEN)
    assert page.ack("t1")[1].get("ok") is True
    page.status(timeout=15, predicate=lambda e: e.get("state") in ("admitted", "streaming")
                and e.get("generation") == 2)
    # The server names the token the refresh replaced; no fresh one follows.
    close_with_earlier_token(server, earlier)
    page.next_of("tavrel.token_needed")
    failed = page.status(timeout=20, predicate=lambda e: e.get("state") == "error")
    assert failed.get("detail") == f"{EARLIER_REASON}; no tavrel.token within 10s"
    assert world.wait_for_lines(EARLIER_LOG_LINE)
    texts = {**host_texts(world, page), "support zip": support_zip_text(world, tmp_path)}
    assert "old token was [redacted]" in texts["support zip"]
    for token in (earlier, FRESH_TOKEN):
        assert_nowhere(token, texts)
