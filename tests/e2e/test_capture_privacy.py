"""The privacy gate seen from outside: the resume proof, the audio frames the server receives
while released and while paused, held audio, and the pause barrier."""
import pathlib
import re
import subprocess
import time
import uuid
from typing import Optional

import pytest

from capture_support import (CALL_TONE, FRAME_BYTES, FRAMES_PER_SECOND, MIC, MIC_TONE,
                             SESSION_ID, SYSTEM, assert_accepted, assert_refused, audio_frames,
                             frames_of, frequency, heard_samples, is_frame, is_silent, level,
                             payload, server_event, upgrades, wait_for_frames, wait_until)

PROOF_REJECTED = "resume privacy proof rejected"


def admitted_page(lab, server=None, **env):
    """A page whose capture's socket the server admitted (status "admitted" seen)."""
    server = server or lab.server()
    world, page = lab.page(**env)
    assert page.start().get("ok") is True
    page.status(timeout=15, predicate=lambda e: e.get("state") in ("admitted", "streaming"))
    return server, world, page


def released_page(lab, **env):
    server, world, page = admitted_page(lab, **env)
    ack = page.resume("r1")
    assert ack.get("ok") is True, ack
    return server, world, page


# --- the resume proof ------------------------------------------------------------------

def test_resume_before_admission_is_refused(capture_lab):
    capture_lab.silent_listener()
    _, page = capture_lab.page()
    assert page.start().get("ok") is True
    page.status()
    ack = page.resume("r1")
    assert_refused(ack, "r1", "stale-generation", "resume requires an admitted socket")


def old_fence(page):
    fence = page.statuses[-1].get("privacy")["ownership_fence"]
    page.pause("pz")
    page.status(predicate=lambda e: e.get("privacy")["ownership_fence"] != fence)
    return {"ownership_fence": fence}


def missing_fence(page):
    return {"ownership_fence": None}


def missing_floor(page):
    return {"floor_revision": None}


def floor_equal_to_the_floor(page):
    return {"floor_revision": page.statuses[-1].get("privacy")["floor_revision"]}


def no_status_since_the_pause(page):
    """The newest fence and a floor above it, but the sequence of a status from before the
    pause: the pause forgot every status issued before it."""
    before = page.statuses[-1].get("privacy")
    page.pause("pz")
    page.status(predicate=lambda e: e.get("privacy")["ownership_fence"] != before["ownership_fence"])
    return {"status_seq": before["status_seq"]}


def status_older_than_the_eight_newest(page):
    first = page.statuses[-1].get("privacy")["status_seq"]
    page.status(timeout=15, predicate=lambda e: e.get("privacy")["status_seq"] >= first + 8)
    return {"status_seq": first}


@pytest.mark.parametrize("spoil,code", [
    (old_fence, "stale-fence"),
    (missing_fence, "stale-fence"),
    (missing_floor, "stale-floor"),
    (floor_equal_to_the_floor, "stale-floor"),
    (no_status_since_the_pause, "stale-fence"),
    (status_older_than_the_eight_newest, "stale-fence"),
], ids=lambda v: getattr(v, "__name__", v))
def test_a_resume_with_a_bad_proof_is_rejected_and_a_good_one_releases(capture_lab, spoil, code):
    server, _, page = admitted_page(capture_lab)
    override = spoil(page)
    ack = page.resume("bad", **override)
    assert_refused(ack, "bad", code, PROOF_REJECTED)

    # A valid proof from the newest status releases the capture.
    status = page.status()
    generation = page.generation
    ack = page.resume("good", status)
    assert_accepted(ack, "good", generation + 1)
    released = page.status(predicate=lambda e: e.get("privacy")["state"] == "released")
    assert released.get("generation") == generation + 1


# --- frames ----------------------------------------------------------------------------

def test_released_frames_carry_the_played_audio_and_paused_frames_are_zero(capture_lab):
    server, _, page = released_page(capture_lab)
    released_at = time.monotonic()

    def settled_window():  # the frames after a second of settling, once they span 3 s
        frames = [f for f in audio_frames(server) if f["at"] > released_at + 1.0]
        return frames if frames and frames[-1]["at"] - frames[0]["at"] >= 3.0 else None

    window = wait_until(settled_window, 15, "3 s of released frames")
    seconds = window[-1]["at"] - window[0]["at"]
    session = uuid.UUID(SESSION_ID).bytes
    for source, tone in ((MIC, MIC_TONE), (SYSTEM, CALL_TONE)):
        frames = frames_of(window, source)
        assert all(len(f) == FRAME_BYTES for f in frames)
        assert all(f[:5] == b"ZARN\x02" and f[5:21] == session for f in frames)
        # About 15.6 frames a second per channel.
        assert 0.7 * FRAMES_PER_SECOND <= len(frames) / seconds <= 1.3 * FRAMES_PER_SECOND, \
            (source, len(frames), seconds)
        whole = heard_samples(frames)
        assert len(whole) >= len(frames) // 2, (source, len(whole), len(frames))
        heard = sorted(frequency(s) for s in whole)[len(whole) // 2]
        loud = sorted(level(s) for s in whole)[len(whole) // 2]
        assert abs(heard - tone["frequency"]) < 0.1 * tone["frequency"], (source, heard)
        assert abs(loud - tone["level"] / 2 ** 0.5) < 0.15 * tone["level"], (source, loud)

    assert page.pause("p1").get("ok") is True
    paused_at = time.monotonic()

    def paused_frames():  # more than 10 frames of each channel after the pause has settled
        frames = [f for f in audio_frames(server) if f["at"] > paused_at + 0.3]
        return frames if len(frames_of(frames, MIC)) > 10 and \
            len(frames_of(frames, SYSTEM)) > 10 else None

    after = wait_until(paused_frames, 15, "frames after the pause")
    assert all(is_silent(f["bytes"]) for f in after)


def test_a_server_that_admits_late_first_gets_the_held_frames(capture_lab):
    server = capture_lab.server(admit_delay=5.0)
    _, page = capture_lab.page()
    started = time.monotonic()
    assert page.start().get("ok") is True
    page.status(timeout=20, predicate=lambda e: e.get("state") in ("admitted", "streaming"))
    admitted = time.monotonic()
    assert admitted - started >= 4.5
    # Every block made since the start arrives: the held ones first, at most 4 per tick (two
    # of them new), so the backlog drains at about twice the live rate.
    time.sleep(1.5)
    early = audio_frames(server)
    burst = len(early) / (time.monotonic() - admitted)
    assert burst > 1.4 * 2 * FRAMES_PER_SECOND, burst
    held = (admitted - started) * 2 * FRAMES_PER_SECOND
    wait_until(lambda: len(audio_frames(server)) >= 0.8 * (held + (time.monotonic() - admitted)
                                                            * 2 * FRAMES_PER_SECOND),
               timeout=15, what="the held frames")
    frames = audio_frames(server)
    # Paused from the start: every frame, held or new, is silent.
    assert all(is_silent(f["bytes"]) for f in frames)
    mic, system = frames_of(frames, MIC), frames_of(frames, SYSTEM)
    assert abs(len(mic) - len(system)) <= 8


# --- the pause barrier -----------------------------------------------------------------

def test_a_pause_is_acknowledged_after_the_servers_pong(capture_lab):
    server, _, page = released_page(capture_lab)
    sent = time.monotonic()
    ack = page.pause("p1")
    assert_accepted(ack, "p1", page.generation)
    server_event(server, lambda e: is_frame("ping")(e) and payload(e) == b"zarn-pause")
    assert ack.at - sent < 1.0  # answered by the pong, not by the 1 s limit
    assert not [e for e in page.host.received if e.type == "tavrel.token_needed"]


def test_a_silent_server_gets_the_pause_acknowledged_after_a_second_then_a_token_request(
        capture_lab):
    server, _, page = released_page(capture_lab)
    server.command(cmd="pause_reading")
    sent = time.monotonic()
    page.send("tavrel.pause", "p1", capture=page.capture, generation=page.generation,
              floor_revision=page.floor + 1)
    before, ack = page.ack("p1", timeout=10)
    assert ack.get("ok") is True
    assert 0.4 <= ack.at - sent <= 3.0, ack.at - sent  # the barrier's limits, not a wait
    # The page hears of its pause first, then is asked for a token.
    assert not [e for e in before if e.type == "tavrel.token_needed"], before
    needed = page.next_of("tavrel.token_needed")
    assert needed.body == ('{"incarnation":"%s","type":"tavrel.token_needed","capture":"%s",'
                           '"reason":"reconnect"}' % (page.incarnation, page.capture)).encode()
    assert len(_token_needed(page)) == 1


def _token_needed(page):
    return [e for e in page.host.received if e.type == "tavrel.token_needed"]


# --- a pause while an open-gate write is stalled ---------------------------------------

def small_tcp_buffers(lab) -> None:
    """TCP buffers of a few KiB in the lab's namespace: a server that stops reading stalls
    the host's writes within a fraction of a second."""
    subprocess.run(["ip", "netns", "exec", lab.ns.name, "sysctl", "-q", "-w",
                    "net.ipv4.tcp_rmem=4096 8192 8192", "net.ipv4.tcp_wmem=4096 8192 8192"],
                   check=True, capture_output=True)


def unsent_bytes(pid: int) -> Optional[int]:
    """The bytes the host's connection to port 443 holds unacknowledged (its Send-Q), from
    the host's own view of its namespace; None without such a connection."""
    for line in pathlib.Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local_port = int(fields[1].split(":")[1], 16)
        remote_port = int(fields[2].split(":")[1], 16)
        if remote_port == 443 and local_port != 443 and fields[3] == "01":
            return int(fields[4].split(":")[0], 16)
    return None


def send_buffer_full(lab) -> bool:
    """Whether the kernel takes no more bytes on the host's connection to port 443: it wakes
    a writer only once a third of the send buffer is free, so a queue (overhead included)
    over two thirds of the buffer's size holds any write back."""
    out = subprocess.run(["ip", "netns", "exec", lab.ns.name, "ss", "-tmnH", "state",
                          "established", "dport", "=", ":443"],
                         check=True, capture_output=True, text=True).stdout
    memory = re.search(r"skmem:\(([^)]*)\)", out)
    if not memory:
        return False
    fields = dict(re.findall(r"([a-z_]+)(\d+)", memory.group(1)))
    return 3 * int(fields["w"]) > 2 * int(fields["tb"])


def wait_for_stalled_write(lab, pid: int, still: float = 0.12, timeout: float = 15.0) -> None:
    """Waits until the host's write is held back: its connection's send buffer is full and
    the host has added nothing to its unsent bytes for `still` seconds, watched without a
    gap (audio comes every 64 ms, so a frame is waiting for room). The count may drop
    meanwhile: the server's side takes a few bytes when it compacts its buffer."""
    deadline = time.monotonic() + timeout
    last, since, seen = None, time.monotonic(), time.monotonic()
    while time.monotonic() < deadline:
        now, queued = time.monotonic(), unsent_bytes(pid)
        # A pause in this watch (a loaded machine) may hide the bytes the host added.
        if not queued or last is None or queued > last or now - seen > still / 4:
            since = now
        elif now - since >= still:
            if send_buffer_full(lab):
                return
            since = now
        last, seen = queued, now
        time.sleep(0.005)
    raise AssertionError(f"no stalled write within {timeout} s (unsent bytes {last})")


def test_a_pause_while_a_write_is_stalled_on_a_silent_server_revokes_it(capture_lab):
    small_tcp_buffers(capture_lab)
    server, world, page = released_page(capture_lab)
    wait_for_frames(server, 4)
    server.command(cmd="pause_reading")
    wait_for_stalled_write(capture_lab, page.host.pid)
    page.send("tavrel.pause", "p1", capture=page.capture, generation=page.generation,
              floor_revision=page.floor + 1)
    _, ack = page.ack("p1", timeout=10)
    assert ack.get("ok") is True, ack
    needed = page.next_of("tavrel.token_needed")
    assert needed.get("reason") == "reconnect", needed
    # The socket ends revoked, not timed out. The session takes that reason, or the failed
    # barrier's when its result reaches the loop first.
    closed = world.wait_for_lines("socket closed")
    assert len(closed) == 1 and 'outcome="privacy authority revoked"' in closed[0], closed
    lost = world.wait_for_lines("socket lost; asking for a fresh token")
    assert len(lost) == 1 and any(f'outcome="{outcome}"' in lost[0] for outcome in (
        "privacy authority revoked", "ws-closed: pause barrier timed out; socket terminated")), lost

    # The fresh socket carries the paused capture's frames: silent, as is every frame the
    # server received after the pause was acknowledged.
    page.send("tavrel.token", "t1", capture=page.capture, token="fresh-token-after-pause")
    assert page.ack("t1")[1].get("ok") is True
    wait_until(lambda: len(upgrades(server)) == 2, 15, "the second upgrade")
    second = upgrades(server)[1]["connection"]
    wait_for_frames(server, 4, connection=second)
    after = [f for f in audio_frames(server) if f["at"] > ack.at]
    assert after and all(is_silent(f["bytes"]) for f in after)
