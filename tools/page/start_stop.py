"""Starts and ends the native-messaging host many times, as the browser does, and checks
that every run ends as specified: the right exit code (never a signal or a crash), a
clean end of the output at a frame boundary, nothing on standard error and one "host
exiting" line in the log.

Each run is planned from a seeded generator: a hello alone, or a hello and then a capture
start; standard input is closed at a random moment (right away, after a hello or start
was written, after its answer, inside a frame, after a frame header over the size
limit). A failure names the seed and the run's number, and the same seed plans the same
runs again.

The runner (`start`) is given by the caller (the Linux build, or the Windows build under
Wine); the runs go `workers` at a time. Standard library only.
"""
from __future__ import annotations

import concurrent.futures
import os
import random
import struct
import time
from dataclasses import dataclass
from typing import Callable, Optional

from native_host import FRAME_LIMIT, Event, Host, frame, encode_command

HELLO = {"type": "tavrel.hello", "request_id": "stress-hello", "protocol": 2,
         "app_version": "stress"}

# Where standard input is closed, and the exit code the host must then end with.
HELLO_MOMENTS = {
    "at-start": 0,  # nothing written: the end of input before any frame
    "after-hello": 0,  # the hello written whole, its answers maybe not yet out
    "after-ack": 0,  # the hello answered
    "inside-frame": 0,  # part of the hello written: a warning, then the end of input
    "over-limit": 2,  # a header announcing more than the limit: a framing error
}
CAPTURE_MOMENTS = {
    "after-start": 0,  # the start written, its devices perhaps still opening
    "after-start-ack": 0,  # the start answered
}
EXIT_NAMES = {0: "Clean", 2: "Fatal"}


@dataclass(frozen=True)
class Plan:
    index: int
    capture: bool
    moment: str
    delay: float  # seconds between reaching the moment and closing standard input
    cut: int  # inside-frame: how many bytes of the hello frame are written

    @property
    def expected_exit(self) -> int:
        return {**HELLO_MOMENTS, **CAPTURE_MOMENTS}[self.moment]


def seed_from_env() -> int:
    """ZARN_STRESS_SEED when set, else a fresh one (printed by the caller)."""
    text = os.environ.get("ZARN_STRESS_SEED", "")
    return int(text) if text else random.SystemRandom().randrange(1, 2**31)


def count_from_env(default: int) -> int:
    text = os.environ.get("ZARN_STRESS_COUNT", "")
    return int(text) if text else default


def plans(seed: int, count: int) -> list[Plan]:
    """`count` runs: every second one also starts a capture."""
    hello_frame = len(frame(encode_command(HELLO)))
    out = []
    for index in range(count):
        rng = random.Random(f"{seed}:{index}")
        capture = index % 2 == 1
        moment = rng.choice(sorted(CAPTURE_MOMENTS if capture else HELLO_MOMENTS))
        delay = rng.choice([0.0, rng.uniform(0.0, 0.05), rng.uniform(0.05, 0.6)])
        out.append(Plan(index, capture, moment, delay, rng.randrange(1, hello_frame)))
    return out


@dataclass
class Started:
    """A started host and how to read its log."""

    host: Host
    log_text: Callable[[], str]


@dataclass
class Outcome:
    plan: Plan
    failure: Optional[str]
    seconds: float


class Runner:
    """`start(plan, worker)` starts the host of one run on worker `worker` (0..workers-1);
    `start_fields` are the fields of the capture start; `start_ack` checks its answer and
    returns what is wrong with it, or None."""

    def __init__(self, start: Callable[[Plan, int], Started], start_fields: dict,
                 start_ack: Callable[[Event], Optional[str]], timeout: float):
        self.start = start
        self.start_fields = start_fields
        self.start_ack = start_ack
        self.timeout = timeout

    def run(self, plan: Plan, worker: int) -> Outcome:
        began = time.monotonic()
        started = self.start(plan, worker)
        try:
            failure = self._drive(plan, started.host)
            if failure is None:
                failure = self._check_end(plan, started)
        except (TimeoutError, EOFError, AssertionError, OSError) as exc:
            failure = f"{type(exc).__name__}: {exc}"
        finally:
            started.host.kill()
            started.host.close_stdin()
        if failure is not None:
            failure = describe(plan, started, failure)
        return Outcome(plan, failure, time.monotonic() - began)

    def _drive(self, plan: Plan, host: Host) -> Optional[str]:
        """Writes the plan's input and closes standard input at its moment."""
        if plan.moment == "at-start":
            pass
        elif plan.moment == "inside-frame":
            host.send_raw(frame(encode_command(HELLO))[: plan.cut])
        elif plan.moment == "over-limit":
            host.send_raw(struct.pack("<I", FRAME_LIMIT + 1))
        else:
            host.send(HELLO)
            if plan.moment != "after-hello":
                _, ack = host.ack_for(HELLO["request_id"], self.timeout)
                if ack.get("ok") is not True:
                    return f"hello refused: {ack.text()}"
            if plan.capture:
                host.command("tavrel.start", request_id="stress-start", **self.start_fields)
                if plan.moment == "after-start-ack":
                    _, ack = host.ack_for("stress-start", self.timeout)
                    if (wrong := self.start_ack(ack)) is not None:
                        return wrong
        if plan.delay:
            time.sleep(plan.delay)  # the random moment itself, not a wait for a result
        host.close_stdin()
        return None

    def _check_end(self, plan: Plan, started: Started) -> Optional[str]:
        host = started.host
        code = host.wait(self.timeout)
        if code != plan.expected_exit:
            return f"exit code {code}, expected {plan.expected_exit}"
        if host.end is None or host.end.error is not None:
            return "the output did not end at a frame boundary"
        if host.stderr:
            return "standard error is not empty"
        types = [event.type for event in host.received]
        if plan.moment in ("after-hello", "after-ack") or plan.capture:
            # A hello written whole is always answered, also when the input ends at once.
            if types[:2] != ["tavrel.presence", "tavrel.ack"]:
                return f"the hello was not answered: {types}"
        elif types:
            return f"frames without a whole command: {types}"
        exiting = [line for line in started.log_text().splitlines() if "host exiting" in line]
        if len(exiting) != 1 or not exiting[0].endswith(f"exit={EXIT_NAMES[code]}"):
            return f"expected one 'host exiting exit={EXIT_NAMES[code]}' line, got {exiting}"
        return None


def describe(plan: Plan, started: Started, failure: str) -> str:
    host = started.host
    events = "\n".join("  <- " + event.text() for event in host.received)
    return (f"run {plan.index} {plan}: {failure}\nexit={host.poll()} "
            f"end={host.end and host.end.error}\nevents:\n{events}\n"
            f"stderr={host.stderr[-4000:]!r}\nlog:\n{started.log_text()[-6000:]}")


def run_all(runner: Runner, runs: list[Plan], workers: int,
            enter: Callable[[Callable[[], None]], None] = lambda body: body()
            ) -> list[Outcome]:
    """Runs every plan, `workers` at a time; each worker thread runs `enter(body)` (for
    example to enter a network namespace first). Returns every outcome in plan order."""
    outcomes: list[Optional[Outcome]] = [None] * len(runs)
    shares = [runs[worker::workers] for worker in range(workers)]

    def work(worker: int) -> None:
        def body() -> None:
            for plan in shares[worker]:
                outcomes[plan.index] = runner.run(plan, worker)

        enter(body)

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for future in [pool.submit(work, worker) for worker in range(workers)]:
            future.result()
    return [outcome for outcome in outcomes if outcome is not None]


def report(seed: int, outcomes: list[Outcome], expected: int) -> str:
    """A summary line, then each failure; empty failures mean all passed."""
    failed = [o for o in outcomes if o.failure]
    slowest = max((o.seconds for o in outcomes), default=0.0)
    lines = [f"start/stop: seed={seed} runs={len(outcomes)}/{expected} failed={len(failed)} "
             f"slowest={slowest:.1f}s (replay: ZARN_STRESS_SEED={seed})"]
    lines += [o.failure for o in failed]
    return "\n".join(lines)
