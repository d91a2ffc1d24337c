"""Ending a capture from the page: the stop, the emergency stop and the drain behind it."""
import re
import time

import pytest

from capture_support import (assert_accepted, assert_refused, is_frame, payload, server_event)
from test_capture_privacy import admitted_page, released_page

SUMMARY_FIELDS = ["playout_ms", "mic_chunks", "mic_late_dropped", "mic_late_trimmed_ms",
                  "mic_early_dropped", "system_chunks", "system_late_dropped",
                  "system_late_trimmed_ms", "system_early_dropped"]


def statuses_after(page, at):
    return [e for e in page.host.received if e.type == "tavrel.status" and e.at > at]


def summary_fields(world):
    [line] = world.wait_for_lines("capture audio summary")
    assert " INFO " in line
    return re.findall(r" ([a-z_]+)=\d+", line.split("capture audio summary", 1)[1])


@pytest.mark.parametrize("server_reads", [True, False], ids=["server-closes", "server-ignores"])
def test_stop_acknowledges_at_once_then_stopping_and_stopped(capture_lab, server_reads):
    server, world, page = released_page(capture_lab)
    assert_refused(page.stop("x1", page.generation - 1), "x1", "stale-generation",
                   f"current generation is {page.generation}")
    if not server_reads:
        server.command(cmd="pause_reading")
    sent = time.monotonic()
    ack = page.stop("s-stop")
    assert_accepted(ack, "s-stop", page.generation)
    stopping = page.status()
    assert stopping.get("state") == "stopping"
    stopped = page.status(predicate=lambda e: e.get("state") != "stopping")
    assert stopped.get("state") == "stopped"
    if server_reads:
        close = server_event(server, is_frame("close"))
        assert payload(close)[:2] == (1000).to_bytes(2, "big")
        assert stopped.at - sent < 1.5
    else:
        # The socket's own closing handshake gives up after 1 s, before the stop's 1.5 s.
        assert 0.8 <= stopped.at - sent <= 4.0, stopped.at - sent
    time.sleep(2.0)
    assert statuses_after(page, stopped.at) == []
    assert summary_fields(world) == SUMMARY_FIELDS
    assert page.host.poll() is None


def test_emergency_stop_answers_behind_the_drain(capture_lab):
    server, world, page = released_page(capture_lab)
    page.send("tavrel.emergency_stop", "e1", capture=page.capture)
    before, ack = page.ack("e1")
    assert ack.body == ('{"incarnation":"%s","type":"tavrel.ack","request_id":"e1","ok":true}'
                        % page.incarnation).encode()
    states = [e.get("state") for e in before if e.type == "tavrel.status"]
    tail = states[states.index("stopping"):]
    assert tail[-1] == "stopped" and set(tail[:-1]) == {"stopping"}, states
    assert before[-1].type == "tavrel.status"
    page.send("tavrel.reconcile", "q1", capture=page.capture,
              query_incarnation=page.incarnation)
    before, ack = page.ack("q1")
    [reconciliation] = [e for e in before if e.type == "tavrel.reconciliation"]
    assert reconciliation.body == (
        '{"incarnation":"%s","type":"tavrel.reconciliation","request_id":"q1",'
        '"query_capture":"%s","query_incarnation":"%s","query_state":"absent-drained",'
        '"active":null,"pending_session":null}'
        % (page.incarnation, page.capture, page.incarnation)).encode()
    assert ack.get("ok") is True
    assert page.host.poll() is None


def test_a_pending_pause_is_answered_before_the_emergency_stop(capture_lab):
    server, world, page = released_page(capture_lab)
    server.command(cmd="pause_reading")  # the pause barrier gets no pong
    # The host reads its messages in order: the pause is waiting for its barrier when
    # the emergency stop comes.
    page.send("tavrel.pause", "p1", capture=page.capture, generation=page.generation,
              floor_revision=page.floor + 1)
    page.send("tavrel.emergency_stop", "e1", capture=page.capture)
    _, stop_ack = page.ack("e1")
    _, pause_ack = page.ack("p1")
    assert pause_ack.get("ok") is True and pause_ack.get("generation") == page.generation + 1
    assert pause_ack.at <= stop_ack.at
    order = [e.get("request_id") for e in page.host.received if e.type == "tavrel.ack"]
    assert order.index("p1") < order.index("e1")
    assert page.host.poll() is None


def test_a_drain_that_cannot_finish_ends_the_host_without_proof(capture_lab):
    from capture_support import tone_machine
    machine = tone_machine()
    machine["audio"]["endpoints"][0]["stop_takes_ms"] = 2000  # the microphone's stop blocks
    server, world, page = released_page(capture_lab, machine=machine)
    sent = time.monotonic()
    page.send("tavrel.emergency_stop", "e1", capture=page.capture)
    _, ack = page.ack("e1", timeout=10)
    assert_refused(ack, "e1", "failed", "privacy-drain-timeout; host exiting without drain proof")
    assert 1.3 <= ack.at - sent <= 3.0, ack.at - sent
    assert page.host.wait(timeout=15) == 2
    errors = world.lines_with("privacy drain timed out; exiting without drain proof")
    assert len(errors) == 1 and " ERROR " in errors[0], errors
    assert 'reason="privacy-drain-timeout"' in errors[0] or "reason=privacy-drain-timeout" in errors[0]
