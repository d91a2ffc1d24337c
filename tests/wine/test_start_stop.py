"""Starts and ends the Windows host under Wine many times (tools/page/start_stop.py): hellos,
and capture starts that open the microphone over the PulseAudio daemon of conftest.py, with
standard input closed at random moments. Every run must end with its specified exit code,
never a crash.

ZARN_STRESS_COUNT sets the number of runs (make stress: many), ZARN_STRESS_SEED replays a
series.
"""
import shutil
import subprocess

import pytest

import start_stop  # tools/page, put on the path by conftest
from conftest import EXE, PREFIX, ROOT
from native_host import Host
from wine_support import TIMEOUT, LogDir

WORKERS = 4
SHORT_COUNT = 12
SESSION_ID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"


def worker_prefix(worker: int):
    """A copy of the test prefix per worker: the session mutex is one per logon session,
    and every process of a prefix shares one. The DLLs are hard links (Wine only reads
    them); the top-level files (the registry, which Wine rewrites) are copies."""
    copy = ROOT / "build" / f"wine-prefix-stress-{worker}"
    if not (copy / "system.reg").exists():
        shutil.rmtree(copy, ignore_errors=True)
        subprocess.run(["cp", "-al", str(PREFIX), str(copy)], check=True)
        for path in copy.iterdir():
            if path.is_file() and not path.is_symlink():
                data = path.read_bytes()
                path.unlink()
                path.write_bytes(data)
    return copy


@pytest.fixture
def prefixes(wine):
    """The workers' prefixes, each held up by an idle cmd.exe started first: Wine's own
    processes of a prefix (services, device drivers) inherit the standard error of the
    process that starts them, and must not write into a host's."""
    copies = [worker_prefix(worker) for worker in range(WORKERS)]
    anchors = []
    try:
        for copy in copies:
            env = {**wine.env, "WINEPREFIX": str(copy)}
            anchors.append(subprocess.Popen(["wine", "cmd.exe"], env=env, stdin=subprocess.PIPE,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
            # Returns once the prefix is up, its own processes started by the anchor or by it.
            subprocess.run(["wine", "cmd.exe", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        yield copies
    finally:
        for anchor in anchors:
            anchor.stdin.close()  # the end of its input ends cmd.exe
            try:
                anchor.wait(timeout=30)
            except subprocess.TimeoutExpired:
                anchor.kill()
                anchor.wait()


def test_the_host_ends_as_specified_however_its_input_is_closed(wine, pulse, prefixes, tmp_path):
    seed = start_stop.seed_from_env()
    count = start_stop.count_from_env(SHORT_COUNT)
    print(f"\nstart/stop under Wine: seed={seed} runs={count}")

    def start(plan, worker):
        log = LogDir(tmp_path / f"run-{plan.index}")
        env = {**wine.env, **log.env, **pulse.env, "WINEPREFIX": str(prefixes[worker]),
               "ZARN_TAVREL_API_HOSTS": "localhost"}
        host = Host.start(["wine", str(EXE), "--legacy-native"], env=env)
        return start_stop.Started(host, log.text)

    def start_ack(ack):
        # Wine has no process loopback: the microphone opens, the call audio cannot.
        if ack.get("ok") is False and ack.get("code") == "no-softphone":
            return None
        return f"expected the start refused no-softphone: {ack.text()}"

    runner = start_stop.Runner(
        start, dict(session_id=SESSION_ID, token="wine-token", api_host="localhost", paused=True),
        start_ack, TIMEOUT)
    outcomes = start_stop.run_all(runner, start_stop.plans(seed, count), WORKERS)
    summary = start_stop.report(seed, outcomes, count)
    print(summary.splitlines()[0])
    assert len(outcomes) == count and all(o.failure is None for o in outcomes), summary
