"""The streaming benchmark's round verdict (tools/bench_capture.py): a round in which either
program dropped audio, sent fewer frames than its window holds (less one per channel) or
sent other binary messages does not count."""
import random
import subprocess
import sys

import pytest

from conftest import BINARY, ROOT

sys.path.insert(0, str(ROOT / "tools"))
import bench_capture  # noqa: E402
from bench_capture import (FRAME_PERIOD, balanced_ratios, host_drops,  # noqa: E402
                           reference_drops, round_failure, window_frames)

REFERENCE = ROOT / "build" / "linux" / "zarn-stream-reference"
NO_REFERENCE_DROPS = {"mic chunks": 0, "call chunks": 0, "ticks": 0, "status lines": 0}
NO_HOST_DROPS = {"queued chunks": 0, "backlog frames": 0, "late chunks": 0, "early chunks": 0}


@pytest.mark.parametrize("program, drops, frames, others, seconds, expected", [
    ("reference", NO_REFERENCE_DROPS, [156, 156], 0, 10.0, None),
    ("host", NO_HOST_DROPS, [156, 156], 0, 10.0, None),
    ("reference", {**NO_REFERENCE_DROPS, "call chunks": 1}, [156, 156], 0, 10.0,
     "the reference dropped 1 call chunks"),
    ("reference", {**NO_REFERENCE_DROPS, "ticks": 2}, [156, 156], 0, 10.0,
     "the reference dropped 2 ticks"),
    ("host", {**NO_HOST_DROPS, "backlog frames": 3}, [156, 156], 0, 10.0,
     "the host dropped 3 backlog frames"),
    ("host", {**NO_HOST_DROPS, "queued chunks": 1}, [156, 156], 0, 10.0,
     "the host dropped 1 queued chunks"),
    ("host", {**NO_HOST_DROPS, "late chunks": 1}, [156, 156], 0, 10.0,
     "the host dropped 1 late chunks"),
    ("host", None, [156, 156], 0, 10.0, "the host did not report what it dropped"),
    # 10 s hold 156.25 frames: 155.25 is the least, so 156 passes and 155 fails.
    ("host", NO_HOST_DROPS, [156, 155], 0, 10.0, "the host sent too few frames: 156 and 155"),
    # 2.048 s hold exactly 32: one short is the tolerance, two short fail.
    ("reference", NO_REFERENCE_DROPS, [31, 31], 0, 2.048, None),
    ("reference", NO_REFERENCE_DROPS, [30, 32], 0, 2.048,
     "the reference sent too few frames: 30 and 32"),
    ("reference", NO_REFERENCE_DROPS, [32, 32], 1, 2.048,
     "the reference sent 1 binary messages that are no audio frame"),
])
def test_round_failure(program, drops, frames, others, seconds, expected):
    failure = round_failure(program, drops, frames, others, seconds)
    if expected is None:
        assert failure is None
    else:
        assert failure is not None and failure.startswith(expected), failure


def steady(first: float, ticks: int, jitter: float, seed: int, skip=()) -> list[tuple[float, int]]:
    """Both channels' frames of a sender ticking every 64 ms from `first`, each read up to
    `jitter` seconds late (and half that early), ticks in `skip` missing."""
    rng = random.Random(seed)
    return [(first + k * FRAME_PERIOD + rng.uniform(-jitter / 2, jitter), channel)
            for k in range(ticks) if k not in skip for channel in (0, 1)]


def test_a_steady_sender_passes_whatever_the_window_and_the_jitter():
    rng = random.Random(7)
    for seed in range(200):
        arrivals = steady(first=100.0 + rng.random(), ticks=300, jitter=0.025, seed=seed)
        start = 102.0 + rng.random()
        seconds = rng.uniform(3.0, 12.0)
        counts = window_frames(arrivals, start, start + seconds)
        assert round_failure("host", NO_HOST_DROPS, counts, 0, seconds) is None, (seed, counts)
        assert counts[0] == counts[1] <= seconds / FRAME_PERIOD + 1


@pytest.mark.parametrize("late_tick", [9, 41])
def test_a_frame_read_across_an_edge_counts_at_its_tick(late_tick):
    # Ticks at 100 s + k * 64 ms; the window [tick 9 + 5 ms, tick 41 + 5 ms) holds ticks
    # 10..41. Tick 9 read 10 ms late lands inside it, tick 41 read 10 ms late after it.
    arrivals = [(at + (0.010 if round((at - 100.0) / FRAME_PERIOD) == late_tick else 0.0),
                 channel) for at, channel in steady(first=100.0, ticks=60, jitter=0.0, seed=0)]
    start, end = 100.0 + 9 * FRAME_PERIOD + 0.005, 100.0 + 41 * FRAME_PERIOD + 0.005
    assert window_frames(arrivals, start, end) == [32, 32]


@pytest.mark.parametrize("missing, fails", [((20,), False), ((20, 30), True)])
def test_ticks_missing_in_the_window(missing, fails):
    # A window of exactly 32 ticks, read with jitter: one missing is the tolerance.
    arrivals = steady(first=100.0, ticks=60, jitter=0.02, seed=3, skip=missing)
    start = 100.0 + 9.5 * FRAME_PERIOD
    seconds = 32 * FRAME_PERIOD
    counts = window_frames(arrivals, start, start + seconds)
    assert counts == [32 - len(missing)] * 2
    failure = round_failure("reference", NO_REFERENCE_DROPS, counts, 0, seconds)
    assert (failure is not None) == fails, failure


def test_reference_drops_are_read_from_its_last_words():
    stderr = ("\nstream-reference: dropped mic_chunks=3 call_chunks=0 ticks=1 statuses=0\n"
              "stream-reference: no Close from the server")
    assert reference_drops(stderr) == {"mic chunks": 3, "call chunks": 0, "ticks": 1,
                                       "status lines": 0}
    assert reference_drops("stream-reference: connect: refused") is None


LOG_HEAD = "2026-12-14T07:46:10.031237Z pid=14025 "
SUMMARY = (LOG_HEAD + " INFO tavrel_host::session: capture audio summary playout_ms=28 "
           "mic_chunks=189 mic_late_dropped={} mic_late_trimmed_ms=19 mic_early_dropped={} "
           "system_chunks=189 system_late_dropped={} system_late_trimmed_ms=9 "
           "system_early_dropped={}")


def test_host_drops_are_read_from_its_log():
    quiet = "\n".join([
        LOG_HEAD + " WARN tavrel_host::session: capture audio arrives late; raising the playout "
        "delay channel=Mic need_ms=8 from_ms=0 to_ms=28",
        SUMMARY.format(0, 0, 0, 0)])
    assert host_drops(quiet) == NO_HOST_DROPS
    dropping = "\n".join([
        LOG_HEAD + " WARN tavrel_audio::delivery: consumer is behind; dropping capture chunks "
        "dropped=1 owed=1024",
        LOG_HEAD + " WARN tavrel_audio::delivery: consumer is behind; dropping capture chunks "
        "dropped=2 owed=2048",
        LOG_HEAD + " WARN tavrel_host::session: socket backlog full; dropping frames "
        "channel=Mic dropped=1",
        LOG_HEAD + " WARN tavrel_host::session: socket backlog full; dropping frames "
        "channel=Mic dropped=4",
        LOG_HEAD + " WARN tavrel_host::session: socket backlog full; dropping frames "
        "channel=System dropped=2",
        SUMMARY.format(1, 0, 2, 5)])
    assert host_drops(dropping) == {"queued chunks": 2, "backlog frames": 6, "late chunks": 3,
                                    "early chunks": 5}
    # A capture that did not end as it should says nothing of what it dropped.
    assert host_drops(quiet.splitlines()[0]) is None


@pytest.mark.slow
def test_a_round_in_which_the_reference_drops_chunks_fails(tmp_path):
    for binary in (BINARY, REFERENCE):
        if not binary.exists():
            pytest.fail(f"{binary} is not built; run make e2e")
    # The reference's session starts 1.5 s late: its capture threads find the rings full.
    stalled = tmp_path / "stalled-reference"
    stalled.write_text(f"#!/bin/sh\nZARN_STREAM_REFERENCE_STALL_MS=1500 exec {REFERENCE} \"$@\"\n")
    stalled.chmod(0o755)
    run = subprocess.run([sys.executable, bench_capture.__file__, "--binary", str(BINARY),
                          "--reference", str(stalled), "--rounds", "1", "--seconds", "2",
                          "--settle", "1"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    failure = run.stderr.strip().splitlines()[-1]
    assert failure.startswith("bench_capture: failed: the reference dropped "), run.stderr
    assert "mic chunks" in failure and "call chunks" in failure, failure
    assert "the host" not in failure, failure


@pytest.mark.parametrize("ratios, expected", [
    ([1.15, 0.99], [1.067]),                      # the order effect cancels within a pair
    ([1.21, 0.97, 1.11, 1.01, 1.30], [1.083, 1.059, 1.30]),  # an odd last round alone
    ([1.05], [1.05]),
])
def test_ratios_are_judged_by_pairs_of_both_orders(ratios, expected):
    assert [round(r, 3) for r in balanced_ratios(ratios)] == expected
