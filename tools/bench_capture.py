#!/usr/bin/python3
"""Measures what a host streaming a capture costs against the reference program beside it.

The reference (tools/stream-reference, zarn-stream-reference) streams the same two channels
from the same simulated devices through the same Core Audio calls, with the same
conversion, frames and TLS WebSocket sends, making only the wake-ups such a capture needs.
Figures of one program alone move with whatever else the machine runs, and on these shared
machines that moves from one half minute to the next (one program's rounds ranged over a
third of their median when the two ran in turn). So the two run side by side, at the same
time, and are measured over the same window: what the machine does meanwhile weighs on
both. Their ratio still moves from round to round (a wake-up's cost depends on which core
and neighbour it lands on): the verdict takes the median of several rounds, and a quiet
machine gives the steadier figure.

One network namespace (root needed) and one stand-in API server (tools/api-server) on
192.0.2.10:443 serve the whole run. Each of --rounds rounds (8 by default) starts the host
and the reference, which first alternating from round to round (in some runs the program
started first was the dearer of the two, in others the second: an even count gives both
orders the same weight): the host on the simulated softphone machine, started, then
resumed as a page does (a released capture); the reference with the same server, CA and
token. Both stream for --settle seconds (2) and are then measured over the same --seconds
(30): CPU time of the whole process per second of audio (the sum of its threads' run time
in /proc/<pid>/task/*/schedstat, at nanosecond resolution, sampled every second so that a
thread ending in the window still counts), wake-ups per second (the threads' times run,
same file), the same per thread, frames per second the server received from it (both
channels: 31.25), and peak resident memory (VmHWM). The Linux host simulates Core Audio
inside its process (packets every 10 ms, tone synthesis), so its figure includes work the
operating system does on Windows; the reference is given the same machine file and reads
the same simulated devices through the same Core Audio calls, so both figures hold that
work alike.

Prints per round both programs and their ratio, then per program the median [min..max]
of CPU and wake-ups, per thread (by name, same-named threads summed) the median CPU and
wake-ups, the median [min..max] of the rounds' ratios host / reference, and the host's
peak RSS (highest over rounds). Exits 1 when a program does not stream both channels,
ends early or exits other than 0, and with --check also when the median ratio is over
1.15 or the host's peak RSS is 20 MiB or more.
"""
from __future__ import annotations

import argparse
import base64
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "api-server"))
sys.path.insert(0, str(ROOT / "tools" / "page"))
sys.path.insert(0, str(ROOT / "tools" / "netns"))
from certs import make_test_pki  # noqa: E402
from native_host import Host  # noqa: E402
from netns import NetNs  # noqa: E402
from peer import ApiServer  # noqa: E402

API_HOST = NetNs.ADDRESS
TOKEN = "bench-token"
RATIO_LIMIT = 1.15
RSS_BUDGET_MIB = 20.0
# Each channel sends a 64 ms frame: 15.6 per second. Less than this in a window is a
# program that does not stream that channel.
MIN_CHANNEL_FRAMES_PER_S = 12.0
FRAME_BYTES = 22 + 2 * 1024  # an audio frame's header and its 64 ms of 16 kHz samples
PROGRAMS = ("host", "reference")
START_LIMIT = 20.0  # seconds from a program's start to its first audio frame


def peak_rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def thread_runs(pid: int) -> dict[str, tuple[str, int, int]]:
    """Per thread id: its name, time on the CPU in nanoseconds, times it was run."""
    out: dict[str, tuple[str, int, int]] = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:  # the program ended: its caller finds out
        return out
    for task in tasks:
        base = f"/proc/{pid}/task/{task}"
        try:
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                run_ns, _, runs = (int(field) for field in f.read().split())
        except OSError:  # the thread ended meanwhile
            continue
        out[task] = (name, run_ns, runs)
    return out


def machine_file(folder: pathlib.Path) -> pathlib.Path:
    machine = json.loads((ROOT / "tools" / "sim-machines" / "softphone.json").read_text())
    machine["logon_sid"] = f"S-1-5-5-bench-{os.getpid()}"
    path = folder / "machine.json"
    path.write_text(json.dumps(machine))
    return path


def released_capture(host: Host) -> None:
    """hello, start, wait for admission, resume with the proof of the newest status."""
    host.hello(app_version="bench")
    _, ack = host.request("tavrel.start", timeout=20, session_id=str(uuid.uuid4()),
                          token=TOKEN, api_host=API_HOST, paused=True)
    if not ack.get("ok"):
        raise RuntimeError(f"start refused: {ack.text()}")
    events = host.wait_for(lambda e: e.type == "tavrel.status"
                           and e.get("state") in ("admitted", "streaming"), 20)
    privacy = events[-1].get("privacy")
    _, ack = host.request("tavrel.resume", capture=ack.get("capture"),
                          generation=ack.get("generation"),
                          ownership_fence=privacy["ownership_fence"],
                          floor_revision=privacy["floor_revision"] + 1,
                          status_seq=privacy["status_seq"])
    if not ack.get("ok"):
        raise RuntimeError(f"resume refused: {ack.text()}")


def stderr_of(process) -> str:
    """What a reference that ended wrote to standard error, on a line of its own."""
    if not isinstance(process, subprocess.Popen) or process.stderr is None:
        return ""
    text = process.stderr.read().decode(errors="replace").strip()
    return f"\n{text}" if text else ""


class Bench:
    """The namespace, the server and the files every round shares."""

    def __init__(self, args, work: pathlib.Path):
        self.args, self.work = args, work
        self.ns = NetNs()
        self.server: ApiServer | None = None
        self.running: list = []  # what to stop if a round fails

    def start_server(self) -> None:
        self.pki = make_test_pki(self.work / "pki", names=("api.tavrel.test",), ips=(API_HOST,))
        self.server = self.ns.call(lambda: ApiServer(self.pki["cert"], self.pki["key"],
                                                     host=API_HOST, port=443))
        self.machine = machine_file(self.work)  # both programs' simulated machine

    def close(self) -> None:
        for program in reversed(self.running):
            program.kill()
            if isinstance(program, subprocess.Popen):
                program.wait(timeout=10)
        if self.server is not None:
            self.server.stop()
        self.ns.delete()

    def forget_events(self) -> None:
        """Drops what the server reported so far: a run keeps only its own round's frames."""
        while not self.server.events.empty():
            self.server.events.get_nowait()
        self.server.seen.clear()

    def start(self, program: str):
        """Starts the program streaming; returns it and its connection's id."""
        self.forget_events()
        if program == "host":
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "LOCALAPPDATA": str(self.work / "localappdata"),
                   "ZARN_TAVREL_SIM_MACHINE": str(self.machine),
                   "SSL_CERT_FILE": str(self.pki["ca"]), "SSL_CERT_DIR": "/nonexistent",
                   "ZARN_TAVREL_API_HOSTS": API_HOST}
            process = self.ns.call(lambda: Host.start([self.args.binary, "--legacy-native"],
                                                      env=env, cwd=str(self.work)))
            self.running.append(process)
            released_capture(process)
        else:
            argv = [self.args.reference, "--address", API_HOST, "--port", "443",
                    "--name", API_HOST, "--ca", str(self.pki["ca"]), "--token", TOKEN]
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "ZARN_TAVREL_SIM_MACHINE": str(self.machine)}
            process = self.ns.call(lambda: subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                env=env, cwd=str(self.work), start_new_session=True))
            self.running.append(process)
        return process, self.streaming(program, process)

    def streaming(self, program: str, process) -> int:
        """Waits for the program's first audio frame; returns its connection's id."""
        connection, deadline = None, time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError(f"the {program} ended before streaming "
                                   f"(exit {process.poll()}){stderr_of(process)}")
            try:
                event = self.server.next_event(timeout=0.5)
            except TimeoutError:
                continue
            if event["event"] == "upgrade":
                connection = event["connection"]
            elif (event["event"] == "frame" and event["opcode"] == "binary"
                  and event["connection"] == connection):
                return connection
        raise RuntimeError(f"the {program} did not stream within {START_LIMIT:.0f} s")

    def stop(self, program: str, process, connection: int) -> int:
        """Closes the program's input and waits for its end and its connection's."""
        if program == "host":
            process.close_stdin()
            code = process.wait(timeout=20)
        else:
            process.stdin.close()
            code = process.wait(timeout=20)
            if code != 0:
                print(stderr_of(process), file=sys.stderr)
        self.running.remove(process)
        self.server.wait_for(lambda e: e["event"] == "closed" and e["connection"] == connection, 20)
        return code

    def frames(self, connection: int) -> list[int]:
        """Audio frames the server received on the connection so far: per channel, then
        binary messages that are no audio frame of 1024 samples."""
        counts = [0, 0, 0]
        for event in list(self.server.seen):
            if (event["event"] == "frame" and event["opcode"] == "binary"
                    and event["connection"] == connection):
                head = base64.b64decode(event["data"][:32])
                source = head[21] if event["size"] == FRAME_BYTES and head[:4] == b"ZARN" else 2
                counts[min(source, 2)] += 1
        return counts

    def measure(self, programs: tuple[str, ...]) -> dict[str, dict]:
        """Starts the programs one after the other and measures them over one window."""
        started = {}
        for program in programs:
            started[program] = self.start(program)
        deadline = time.monotonic() + self.args.settle
        while (left := deadline - time.monotonic()) > 0:
            time.sleep(left)
        pids = {program: process.pid for program, (process, _) in started.items()}
        threads_before = {program: thread_runs(pid) for program, pid in pids.items()}
        frames_before = {program: self.frames(connection)
                         for program, (_, connection) in started.items()}
        t0 = time.monotonic()
        deadline = t0 + self.args.seconds
        # Sampled every second: a thread that ends inside the window (a blocking-pool
        # thread let go after its keep-alive) keeps the time it had run at its last sample.
        threads_after = {program: dict(runs) for program, runs in threads_before.items()}
        while (left := deadline - time.monotonic()) > 0:
            time.sleep(min(left, 1.0))
            for program, (process, _) in started.items():
                if process.poll() is not None:
                    raise RuntimeError(f"the {program} ended while streaming")
                threads_after[program].update(thread_runs(pids[program]))
        for program, pid in pids.items():
            threads_after[program].update(thread_runs(pid))
        seconds = time.monotonic() - t0
        results = {}
        for program, (process, connection) in started.items():
            channels = [(a - b) / seconds for a, b in
                        zip(self.frames(connection), frames_before[program])]
            results[program] = {"channel_frames_per_s": channels,
                                "peak_rss_mib": peak_rss_mib(pids[program]),
                                **thread_figures(threads_before[program], threads_after[program],
                                                 seconds)}
        for program in reversed(programs):
            process, connection = started[program]
            code = self.stop(program, process, connection)
            if code != 0:
                raise RuntimeError(f"the {program} exited with {code}")
        return results


def thread_figures(before: dict, after: dict, seconds: float) -> dict:
    """CPU ms and wake-ups per second of the whole process and of each thread name."""
    threads: dict[str, list[float]] = {}
    for tid, (name, run_ns, runs) in after.items():
        _, ns_before, runs_before = before.get(tid, (name, 0, 0))
        ms, wakeups = threads.setdefault(name, [0.0, 0.0])
        threads[name] = [ms + (run_ns - ns_before) / 1e6 / seconds,
                         wakeups + (runs - runs_before) / seconds]
    return {"cpu_ms_per_s": sum(ms for ms, _ in threads.values()),
            "wakeups_per_s": sum(w for _, w in threads.values()),
            "threads": threads}


def spread(values: list[float], digits: int) -> str:
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}..{max(values):.{digits}f}]")


def report(rounds: list[dict]) -> tuple[float, float]:
    """Prints the summary; returns the median ratio and the host's peak RSS."""
    ratios = [r["host"]["cpu_ms_per_s"] / r["reference"]["cpu_ms_per_s"] for r in rounds]
    print(f"\n{'program':10} {'CPU ms/s median [min..max]':28} {'wake-ups/s median [min..max]':30}")
    for program in PROGRAMS:
        cpu = [r[program]["cpu_ms_per_s"] for r in rounds]
        wakeups = [r[program]["wakeups_per_s"] for r in rounds]
        print(f"{program:10} {spread(cpu, 2):28} {spread(wakeups, 0):30}")
    for program in PROGRAMS:
        print(f"\n{program} by thread (median over rounds)   CPU ms/s  wake-ups/s")
        names = {name for r in rounds for name in r[program]["threads"]}
        rows = [(name, statistics.median(r[program]["threads"].get(name, [0, 0])[0] for r in rounds),
                 statistics.median(r[program]["threads"].get(name, [0, 0])[1] for r in rounds))
                for name in names]
        for name, ms, wakeups in sorted(rows, key=lambda row: -row[1]):
            print(f"  {name:34} {ms:8.2f}  {wakeups:10.1f}")
    rss = max(r["host"]["peak_rss_mib"] for r in rounds)
    print(f"\nratio host / reference by round: {' '.join(f'{x:.2f}' for x in ratios)}")
    for first, parity in (("host", 0), ("reference", 1)):
        started_first = ratios[parity::2]
        if started_first:
            print(f"  rounds with the {first} started first: {spread(started_first, 2)}")
    print(f"ratio host / reference: {spread(ratios, 2)} (limit {RATIO_LIMIT})")
    print(f"host peak RSS: {rss:.1f} MiB (limit < {RSS_BUDGET_MIB:.0f}); reference: "
          f"{max(r['reference']['peak_rss_mib'] for r in rounds):.1f} MiB")
    return statistics.median(ratios), rss


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "linux" / "zarn-tavrel-cli"))
    parser.add_argument("--reference", help="zarn-stream-reference (default: beside --binary)")
    parser.add_argument("--rounds", type=int, default=8, help="rounds of host and reference")
    parser.add_argument("--seconds", type=float, default=30.0, help="streaming measured, per run")
    parser.add_argument("--settle", type=float, default=2.0, help="streaming not counted, per run")
    parser.add_argument("--check", action="store_true",
                        help=f"fail when the median ratio is over {RATIO_LIMIT} or the host's "
                        f"peak RSS reaches {RSS_BUDGET_MIB:.0f} MiB")
    args = parser.parse_args(argv)
    # Both run elsewhere.
    args.binary = str(pathlib.Path(args.binary).resolve())
    args.reference = str(pathlib.Path(args.reference).resolve() if args.reference
                         else pathlib.Path(args.binary).parent / "zarn-stream-reference")
    if args.rounds < 1 or args.seconds <= 0:
        parser.error("--rounds and --seconds must be positive")
    if os.geteuid() != 0:
        print("bench_capture: needs root for its network namespace", file=sys.stderr)
        return 1
    for binary in (args.binary, args.reference):
        if not pathlib.Path(binary).exists():
            print(f"bench_capture: {binary} is not built", file=sys.stderr)
            return 1

    print(f"bench_capture: {args.rounds} rounds of host and reference, each streaming two "
          f"channels for {args.seconds:.0f} s after {args.settle:.0f} s", flush=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="zarn-bench-capture-"))
    bench, rounds, failure = Bench(args, work), [], None
    try:
        bench.start_server()
        for index in range(args.rounds):
            order = PROGRAMS if index % 2 == 0 else tuple(reversed(PROGRAMS))
            results = bench.measure(order)
            for program in order:
                *channels, others = results[program]["channel_frames_per_s"]
                if min(channels) < MIN_CHANNEL_FRAMES_PER_S or others > 0:
                    failure = (f"the {program} did not stream both channels: "
                               f"{channels[0]:.1f} and {channels[1]:.1f} frames/s "
                               f"({others:.1f}/s other binary messages)")
            rounds.append(results)
            print(f"round {index + 1}: " + " | ".join(
                f"{p} {results[p]['cpu_ms_per_s']:.2f} ms/s "
                f"{results[p]['wakeups_per_s']:.0f} wake-ups/s "
                f"{sum(results[p]['channel_frames_per_s'][:2]):.1f} frames/s" for p in order)
                + f" | ratio {results['host']['cpu_ms_per_s'] / results['reference']['cpu_ms_per_s']:.2f}",
                flush=True)
            if failure:
                break
    except Exception as error:
        failure = str(error) or type(error).__name__
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)
    if rounds:
        ratio, rss = report(rounds)
    if failure:
        print(f"bench_capture: failed: {failure}", file=sys.stderr)
        return 1
    if args.check and (ratio > RATIO_LIMIT or rss >= RSS_BUDGET_MIB):
        print(f"bench_capture: over the limit: ratio {ratio:.2f} (limit {RATIO_LIMIT}), "
              f"host peak RSS {rss:.1f} MiB (limit < {RSS_BUDGET_MIB:.0f})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
