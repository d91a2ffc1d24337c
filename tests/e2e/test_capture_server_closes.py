"""What the page sees when the server ends the socket, and the wait for a fresh token."""
import time

import pytest

from capture_support import (TOKEN, assert_refused, server_event, upgrades, wait_until)
from test_capture_privacy import admitted_page

FRESH_TOKEN = "fresh-token-after-loss"


def token_needed_bytes(page, reason):
    return ('{"incarnation":"%s","type":"tavrel.token_needed","capture":"%s","reason":"%s"}'
            % (page.incarnation, page.capture, reason)).encode()


def later_statuses(page, after, seconds):
    time.sleep(seconds)
    return [e for e in page.host.received if e.type == "tavrel.status" and e.at > after]


@pytest.mark.parametrize("close,reason", [
    ({"code": 1008, "reason": "token expired"}, "expired"),
    ({"code": 1011}, "reconnect"),
], ids=["1008", "1011"])
def test_a_lost_socket_asks_for_a_fresh_token(capture_lab, close, reason):
    server, world, page = admitted_page(capture_lab)
    server.command(cmd="close", **close)
    needed = page.next_of("tavrel.token_needed")
    assert needed.body == token_needed_bytes(page, reason)
    status = page.status()
    assert status.get("state") == "starting" and status.get("privacy")["state"] == "paused"
    assert world.wait_for_lines("socket lost; asking for a fresh token")


@pytest.mark.parametrize("close,outcome", [
    ({"code": 1000}, "ws-closed 1000"),
    ({"code": 4410, "reason": "evicted"}, "ws-closed 4410 evicted"),
], ids=["1000", "4410"])
def test_a_server_that_ends_the_session_stops_the_capture(capture_lab, close, outcome):
    server, world, page = admitted_page(capture_lab)
    server.command(cmd="close", **close)
    stopped = page.status(predicate=lambda e: e.get("state") == "stopped")
    ended = world.wait_for_lines("server ended the session")
    assert len(ended) == 1 and " INFO " in ended[0] and outcome in ended[0], ended
    assert later_statuses(page, stopped.at, 2.0) == []
    assert not [e for e in page.host.received if e.type == "tavrel.token_needed"]


def test_a_session_conflict_fails_the_capture(capture_lab):
    server, world, page = admitted_page(capture_lab)
    server.command(cmd="close", code=4409, reason="someone else")
    failed = page.status(predicate=lambda e: e.get("state") == "error")
    assert failed.get("detail") == "session-conflict"
    warned = world.wait_for_lines("capture failed")
    assert len(warned) == 1 and " WARN " in warned[0]
    assert later_statuses(page, failed.at, 2.0) == []


def test_a_read_error_before_admission_fails_the_capture_without_a_token_request(capture_lab):
    # The server accepts TCP and TLS but drops the connection at the upgrade.
    server = capture_lab.server(admit_delay=3.0)
    world, page = capture_lab.page()
    assert page.start().get("ok") is True
    page.status()
    server_event(server, lambda e: e["event"] == "held", 15)  # the upgrade awaits its answer
    server.stop()  # ends the connection under the pending upgrade
    failed = page.status(timeout=15, predicate=lambda e: e.get("state") == "error")
    assert failed.get("detail", "").startswith("ws-closed: "), failed
    assert not [e for e in page.host.received if e.type == "tavrel.token_needed"]


def test_a_token_just_inside_ten_seconds_reconnects_and_only_once(capture_lab):
    server, world, page = admitted_page(capture_lab)
    generation = page.generation
    server.command(cmd="close", code=1011)
    lost = page.next_of("tavrel.token_needed")
    time.sleep(9.0)
    page.send("tavrel.token", "t-other", capture="0e0e0e0e-0000-4000-8000-000000000000",
              token=FRESH_TOKEN)
    _, ack = page.ack("t-other")
    assert_refused(ack, "t-other", "not-owner", "capture handle does not match")
    wait_until(lambda: time.monotonic() - lost.at >= 9.7, 5, "9.7 s after the loss", 0.01)
    page.send("tavrel.token", "t1", capture=page.capture, token=FRESH_TOKEN)
    _, ack = page.ack("t1")
    assert ack.body == ('{"incarnation":"%s","type":"tavrel.ack","request_id":"t1","ok":true,'
                        '"generation":%d}' % (page.incarnation, generation + 1)).encode()
    page.send("tavrel.token", "t2", capture=page.capture, token=FRESH_TOKEN)
    _, ack = page.ack("t2")
    assert_refused(ack, "t2", "stale-generation", "no token was requested")
    # The new socket dials with the new token and is admitted.
    wait_until(lambda: len(upgrades(server)) == 2, 15, "the second upgrade")
    headers = dict((k.lower(), v) for k, v in upgrades(server)[1]["headers"])
    assert headers["authorization"] == f"Bearer {FRESH_TOKEN}"
    page.status(timeout=15, predicate=lambda e: e.get("state") in ("admitted", "streaming")
                and e.get("generation") == generation + 1)
    assert FRESH_TOKEN not in world.log_text() and TOKEN not in world.log_text()


def test_no_token_within_ten_seconds_fails_the_capture(capture_lab):
    server, world, page = admitted_page(capture_lab)
    server.command(cmd="close", code=1008)
    lost = page.next_of("tavrel.token_needed")
    failed = page.status(timeout=20, predicate=lambda e: e.get("state") == "error")
    assert failed.get("detail") == "ws-auth 1008; no tavrel.token within 10s"
    assert 9.9 <= failed.at - lost.at <= 13.0, failed.at - lost.at
