"""The page's device list ("tavrel.list_devices"): one background job answers every request
that arrives while it runs, under a 10 s deadline, without ever overflowing the host's outbox.

The fake-microphone test hooks hold the job back: ZARN_TAVREL_FAKE_INVENTORY_MS sleeps (at
most 5 s), ZARN_TAVREL_FAKE_INVENTORY_BLOCK waits while a file exists; both only while
ZARN_TAVREL_FAKE_MIC_WAV is set.
"""
import json
import subprocess
import threading
import time

import pytest

from host_support import BINARY, Host, ack_ok_bytes, frame, unique_sid

# This build's capture services list nothing: both listings fail and the lists are empty.
JOB_STARTED = " INFO tavrel_host::session: device inventory job started"
MAX_WAITING = 32


def list_devices(request_id: str) -> bytes:
    body = json.dumps({"type": "tavrel.list_devices", "request_id": request_id},
                      separators=(",", ":")).encode()
    return frame(body)


def devices_bytes(incarnation: str, request_id: str) -> bytes:
    return ('{"incarnation":"%s","type":"tavrel.devices","request_id":"%s","capture":[],'
            '"render_sessions":[]}' % (incarnation, request_id)).encode()


def refusal(request_id: str, code: str, detail: str) -> dict:
    return {"type": "tavrel.ack", "request_id": request_id, "ok": False, "code": code,
            "detail": detail}


def without_incarnation(event) -> dict:
    return {k: v for k, v in event.data.items() if k != "incarnation"}


def assert_listed(events, request_ids):
    """Each request answered with its (empty) device lists, then its acceptance, in order."""
    assert [e.body for e in events] == [
        body
        for request_id in request_ids
        for body in (devices_bytes(events[0].get("incarnation"), request_id),
                     ack_ok_bytes(events[0].get("incarnation"), json.dumps(request_id)))
    ]


def fake_mic(world, **hooks) -> dict:
    env = {"ZARN_TAVREL_FAKE_MIC_WAV": str(world.base / "mic.wav")}
    env.update({f"ZARN_TAVREL_FAKE_INVENTORY_{name.upper()}": value for name, value in hooks.items()})
    return env


def job_starts(world) -> int:
    return len([line for line in world.log_lines() if line.endswith(JOB_STARTED)])


def test_a_machine_without_audio_devices_lists_none(world):
    host = world.start()
    before, ack = host.request("tavrel.list_devices", request_id="d1", with_incarnation=False)
    assert_listed(before + [ack], ["d1"])
    host.close_stdin()
    assert host.wait() == 0
    assert job_starts(world) == 1
    assert world.lines_with("enumeration failed") == []


def test_requests_during_one_run_are_answered_by_that_job_in_arrival_order(world):
    host = world.start(env=fake_mic(world, ms="1000"))
    sent_at = time.monotonic()
    host.send_raw(b"".join(list_devices(r) for r in ("a", "b", "c")))
    events = [host.next_event(timeout=5) for _ in range(6)]
    assert time.monotonic() - sent_at >= 0.9
    assert_listed(events, ["a", "b", "c"])
    assert job_starts(world) == 1

    # The job has ended: the next request starts another.
    _, ack = host.request("tavrel.list_devices", request_id="d", with_incarnation=False)
    assert ack.get("ok") is True
    host.close_stdin()
    assert host.wait() == 0
    assert job_starts(world) == 2


def test_past_32_waiting_requests_the_next_is_refused_busy_at_once(world):
    host = world.start(env=fake_mic(world, ms="2000"))
    ids = [f"w{i}" for i in range(MAX_WAITING + 2)]
    sent_at = time.monotonic()
    host.send_raw(b"".join(list_devices(r) for r in ids))
    refused = [host.next_event(timeout=1.5) for _ in range(2)]
    assert time.monotonic() - sent_at < 1.5  # before the job's end
    assert [without_incarnation(e) for e in refused] == [
        refusal(r, "busy", "too many waiting requests") for r in ids[MAX_WAITING:]]
    assert_listed([host.next_event(timeout=5) for _ in range(2 * MAX_WAITING)], ids[:MAX_WAITING])
    host.close_stdin()
    assert host.wait() == 0


def test_a_burst_of_requests_while_the_page_reads_slowly_never_fails_the_outbox(world):
    # Busy refusals fill the output pipe and then the outbox while the page does not read;
    # the jobs' answers (two messages per waiting request) must wait for room, not
    # overflow the outbox and end the host.
    ids = [f"r{i}" for i in range(2000)]
    proc = subprocess.Popen([str(BINARY), "--legacy-native"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=world._env(fake_mic(world, ms="300")), cwd=str(world.base),
                            bufsize=0)
    writer = threading.Thread(target=proc.stdin.write,
                              args=(b"".join(list_devices(r) for r in ids),), daemon=True)
    writer.start()
    time.sleep(1.5)  # the first job has ended meanwhile, its answers held back
    host = Host(proc.stdout, proc.stdin, proc)
    world.hosts.append(host)
    writer.join(timeout=10)
    events = []
    deadline = time.monotonic() + 30
    while sum(e.type == "tavrel.ack" for e in events) < len(ids):
        events.append(host.next_event(timeout=max(0.1, deadline - time.monotonic())))
    assert proc.poll() is None

    answers = {}
    for index, event in enumerate(events):
        if event.type != "tavrel.ack":
            continue
        request_id = event.get("request_id")
        assert request_id not in answers, event
        answers[request_id] = event
        if event.get("ok"):
            assert events[index - 1].body == devices_bytes(event.get("incarnation"), request_id)
        else:
            assert without_incarnation(event) == refusal(request_id, "busy",
                                                         "too many waiting requests")
    assert sorted(answers) == sorted(ids)
    # The first job's answers waited for room behind the refusals. Whether a later request
    # also found no job running and waited for a second one depends on how the page's
    # reading and the loop interleave, so only the first job's are counted on.
    assert sum(bool(ack.get("ok")) for ack in answers.values()) >= MAX_WAITING
    host.close_stdin()
    assert host.wait() == 0


@pytest.mark.slow
def test_fake_inventory_hooks_hold_the_job_back_only_with_the_fake_microphone(new_world):
    # Three hosts at once, to keep the wall time near the 10 s deadline.
    blocked = new_world("blocked")
    block_file = blocked.base / "block"
    block_file.write_text("held")
    delayed = new_world("delayed")
    ignored = new_world("ignored")
    ignored_block = ignored.base / "block"
    ignored_block.write_text("held")

    hosts = {
        "blocked": blocked.start(env=fake_mic(blocked, block=str(block_file))),
        "delayed": delayed.start(env=fake_mic(delayed, ms="+15000")),
        "ignored": ignored.start(env={"ZARN_TAVREL_FAKE_INVENTORY_BLOCK": str(ignored_block),
                                      "ZARN_TAVREL_FAKE_INVENTORY_MS": "15000"}),
    }
    sent_at = time.monotonic()
    hosts["blocked"].send_raw(list_devices("b1") + list_devices("b2"))
    for name in ("delayed", "ignored"):
        hosts[name].send_raw(list_devices(name))

    # Without the fake microphone neither hook applies.
    assert_listed([hosts["ignored"].next_event(timeout=2) for _ in range(2)], ["ignored"])

    # A held job never holds the loop back.
    _, ack = hosts["blocked"].hello()
    assert ack.get("ok") is True

    # The delay is capped at 5 s.
    answers = [hosts["delayed"].next_event(timeout=8) for _ in range(2)]
    assert 4.8 <= time.monotonic() - sent_at < 8
    assert_listed(answers, ["delayed"])

    # The blocked job passes its 10 s deadline: every waiting request fails.
    refused = [hosts["blocked"].next_event(timeout=8) for _ in range(2)]
    assert 9.8 <= time.monotonic() - sent_at < 13
    assert [without_incarnation(e) for e in refused] == [
        refusal(r, "failed", "inventory timed out") for r in ("b1", "b2")]

    # The file gone, the next request runs a job of its own to its end.
    block_file.unlink()
    _, ack = hosts["blocked"].request("tavrel.list_devices", request_id="b3",
                                      with_incarnation=False)
    assert ack.get("ok") is True
    for world, host in ((blocked, hosts["blocked"]), (delayed, hosts["delayed"]),
                         (ignored, hosts["ignored"])):
        host.close_stdin()
        assert host.wait() == 0
    assert job_starts(blocked) == 2


def test_a_device_list_too_large_for_one_frame_is_refused_and_the_host_runs_on(new_world):
    # About 1.5 MB of capture endpoint names.
    endpoints = [{"id": f"{{mic-{i}}}", "name": "m" * 1000, "flow": "capture"}
                 for i in range(1500)]
    world = new_world(machine={"logon_sid": unique_sid(), "audio": {"endpoints": endpoints}})
    host = world.start()
    before, ack = host.request("tavrel.list_devices", request_id="big", with_incarnation=False,
                               timeout=20)
    assert before == []
    assert without_incarnation(ack) == refusal("big", "failed", "device list too large")
    presence, ack = host.hello()
    assert ack.get("ok") is True
    host.close_stdin()
    assert host.wait() == 0
