"""Starts and ends the host many times (tools/page/start_stop.py): hellos, and captures that
open the simulated devices and reach the stand-in API server, with standard input closed at
random moments. Every run must end with its specified exit code, never a crash.

ZARN_STRESS_COUNT sets the number of runs, ZARN_STRESS_SEED replays a series, and
ZARN_STRESS_BINARY runs another build (make stress: the AddressSanitizer one, many runs).
"""
import os
import pathlib

from capture_support import API_HOST, SESSION_ID, TOKEN, tone_machine
from conftest import BINARY
from host_support import HostWorld

import start_stop  # tools/page, put on the path by host_support

WORKERS = 4
SHORT_COUNT = 20
TIMEOUT = 30
# Passed on to the host: the sanitizers' settings of the run (make stress sets them).
PASSED_ON = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def test_the_host_ends_as_specified_however_its_input_is_closed(capture_lab, tmp_path):
    binary = pathlib.Path(os.environ.get("ZARN_STRESS_BINARY") or BINARY)
    seed = start_stop.seed_from_env()
    count = start_stop.count_from_env(SHORT_COUNT)
    print(f"\nstart/stop against {binary}: seed={seed} runs={count}")
    capture_lab.server()
    env = capture_lab.env(**{name: os.environ[name] for name in PASSED_ON if name in os.environ})

    def start(plan, _worker):
        world = HostWorld(tmp_path / f"run-{plan.index}", machine=tone_machine())
        return start_stop.Started(world.start(env=env, binary=binary), world.log_text)

    def start_ack(ack):
        return None if ack.get("ok") is True else f"start refused: {ack.text()}"

    runner = start_stop.Runner(
        start, dict(session_id=SESSION_ID, token=TOKEN, api_host=API_HOST, paused=True),
        start_ack, TIMEOUT)
    outcomes = start_stop.run_all(runner, start_stop.plans(seed, count), WORKERS,
                                  enter=capture_lab.ns.call)
    summary = start_stop.report(seed, outcomes, count)
    print(summary.splitlines()[0])
    assert len(outcomes) == count and all(o.failure is None for o in outcomes), summary
