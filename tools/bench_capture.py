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
and neighbour it lands on), and the program started first costs more against the other
than when started second: the verdict takes the median over pairs of rounds, one of each
order (balanced_ratios), and a quiet machine gives the steadier figure. Most of a round's
swing is where the capture threads land (in one round a capture thread of one program cost
half as much again as the other program's), which a longer round does not average out: so
16 rounds of 20 s (8 pairs) rather than fewer, longer ones.

One network namespace (root needed) and one stand-in API server (tools/api-server) on
192.0.2.10:443 serve the whole run. Each of --rounds rounds (16 by default) starts the host
and the reference, which first alternating from round to round: the host on the
simulated softphone machine, started, then resumed as a page does (a released capture);
the reference with the same server, CA and token. Both stream for --settle seconds (2) and
are then measured over the same --seconds (20): CPU time of the whole process per second
of audio (the sum of its threads' run time in /proc/<pid>/task/*/schedstat, at nanosecond
resolution, sampled every second so that a thread ending in the window still counts),
wake-ups per second (the threads' times run, same file), the same per thread, frames per
second the server received from it (both channels: 31.25), and peak resident memory
(VmHWM). The Linux host simulates Core Audio
inside its process (packets every 10 ms, tone synthesis), so its figure includes work the
operating system does on Windows; the reference is given the same machine file and reads
the same simulated devices through the same Core Audio calls, so both figures hold that
work alike.

Prints per round both programs and their ratio, then per program the median [min..max]
of CPU and wake-ups, per thread (by name, same-named threads summed) the median CPU and
wake-ups, the rounds' ratios host / reference (median [min..max], and by which program
started first), the median [min..max] of the pairs' ratios, which the verdict judges,
and the host's peak RSS (highest over rounds).

A round counts only when both programs did the whole job; else the run stops there and
fails. Each must have dropped nothing from its start until it was told to stop: the
reference writes on standard error, at that moment, the chunks its capture threads'
rings refused, the ticks its socket ring refused and the status lines its writer's ring
refused; the host's log (default level) tells of chunks its capture threads could not
queue, frames its socket backlog refused and chunks its playout dropped whole (too late
or too early; the audio it trims while its playout delay learns the capture's lateness
is not counted). Each must have sent on each channel the frames of the window but one:
at least seconds * 15.625 - 1, each frame counted at its instant of the sender's 64 ms
grid (window_frames), so that the server's jitter in reading them cannot move one across
an edge. And neither may send, in the round, a binary message that is no audio frame.
Exits 1 when a round fails, a program ends early or exits other than 0, and with --check
also when the median of the pairs' ratios is over 1.15 or the host's peak RSS is 20 MiB
or more.
"""
from __future__ import annotations

import argparse
import base64
import cmath
import json
import math
import os
import pathlib
import re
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
# Each channel sends one frame of 1024 samples at 16 kHz every 64 ms: 15.625 per second.
FRAMES_PER_S = 16000 / 1024
FRAME_PERIOD = 1 / FRAMES_PER_S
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


REFERENCE_DROPS = re.compile(r"^stream-reference: dropped mic_chunks=(\d+) call_chunks=(\d+) "
                             r"ticks=(\d+) statuses=(\d+)$", re.MULTILINE)


def reference_drops(stderr: str) -> dict[str, int] | None:
    """What the reference dropped until its end was decided (the line it writes then on
    standard error); None without that line."""
    found = REFERENCE_DROPS.search(stderr)
    if found is None:
        return None
    return dict(zip(("mic chunks", "call chunks", "ticks", "status lines"),
                    (int(count) for count in found.groups())))


# The host's log lines (default level) that tell of dropped audio. The warnings come at
# the 1st, 2nd, 4th, 8th ... drop of a stream or channel, each with the count so far.
HOST_QUEUE_DROPS = re.compile(r" WARN tavrel_audio::delivery: consumer is behind; dropping "
                              r"capture chunks dropped=(\d+)")
HOST_BACKLOG_DROPS = re.compile(r" WARN tavrel_host::session: socket backlog full; dropping frames "
                                r"channel=(\w+) dropped=(\d+)")
HOST_SUMMARY = re.compile(r" INFO tavrel_host::session: capture audio summary .*"
                          r"mic_late_dropped=(\d+) .*mic_early_dropped=(\d+) .*"
                          r"system_late_dropped=(\d+) .*system_early_dropped=(\d+)")


def host_drops(log: str) -> dict[str, int] | None:
    """What the host's log says it dropped: chunks its capture threads could not queue to
    the session (the most any warning counted), frames the socket backlog refused (per
    channel the most counted) and chunks the playout dropped whole, too late or too early
    (the capture's summary). None when the log has no summary: a capture that did not end
    as it should, or a log that no longer reads as expected. Audio the playout trimmed
    while its delay learned the capture's lateness (a few tens of ms at each start) is no
    drop here: it comes with the design, and no work is skipped for it."""
    summaries = HOST_SUMMARY.findall(log)
    if not summaries:
        return None
    backlog: dict[str, int] = {}
    for channel, count in HOST_BACKLOG_DROPS.findall(log):
        backlog[channel] = max(backlog.get(channel, 0), int(count))
    return {"queued chunks": max((int(n) for n in HOST_QUEUE_DROPS.findall(log)), default=0),
            "backlog frames": sum(backlog.values()),
            "late chunks": sum(int(s[0]) + int(s[2]) for s in summaries),
            "early chunks": sum(int(s[1]) + int(s[3]) for s in summaries)}


def window_frames(arrivals: list[tuple[float, int]], start: float, end: float) -> list[int]:
    """Per channel (microphone, call audio), the audio frames of the window [start, end).

    The server stamps a frame when it reads it, so the frames of a steady sender land on
    a 64 ms grid plus a latency that varies by a few ms; a window edge close to a frame
    would let that jitter add or take one. So each frame counts at its grid instant (the
    one nearest its arrival, on the grid fitted to all the frames given): a steady sender
    then counts exactly the grid instants inside the window, floor or ceil of its
    duration times 15.625, whatever the jitter below 32 ms. `arrivals`: (time read,
    channel), channel 2 for other binary messages (not counted here)."""
    audio = [at for at, channel in arrivals if channel < 2]
    if not audio:
        return [0, 0]
    turn = sum(cmath.exp(2j * math.pi * at / FRAME_PERIOD) for at in audio)
    phase = cmath.phase(turn) / (2 * math.pi) * FRAME_PERIOD
    counts = [0, 0]
    for at, channel in arrivals:
        if channel < 2:
            tick = phase + round((at - phase) / FRAME_PERIOD) * FRAME_PERIOD
            if start <= tick < end:
                counts[channel] += 1
    return counts


def round_failure(program: str, drops: dict[str, int] | None, frames: list[int], others: int,
                  seconds: float) -> str | None:
    """Why the program's round does not count, or None. It must report what it dropped and
    have dropped nothing, have sent on each channel the frames of the window's `seconds`
    but one (`frames`: per channel, see window_frames), and no binary message that is no
    audio frame (`others`)."""
    if drops is None:
        return f"the {program} did not report what it dropped"
    dropped = [f"{count} {kind}" for kind, count in drops.items() if count]
    if dropped:
        return f"the {program} dropped {', '.join(dropped)}"
    required = seconds * FRAMES_PER_S - 1
    if min(frames) < required:
        return (f"the {program} sent too few frames: {frames[0]} and {frames[1]} in "
                f"{seconds:.3f} s (at least {required:.2f} per channel)")
    if others:
        return f"the {program} sent {others} binary messages that are no audio frame"
    return None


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
            self.host_log().unlink(missing_ok=True)  # it then holds only this run's lines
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

    def host_log(self) -> pathlib.Path:
        return self.work / "localappdata" / "Zarn Tavrel" / "logs" / "zarn-tavrel.log"

    def stop(self, program: str, process, connection: int) -> tuple[int, dict | None]:
        """Closes the program's input and waits for its end and its connection's; returns
        its exit code and what it reports it dropped."""
        if program == "host":
            process.close_stdin()
            code = process.wait(timeout=20)
            log = self.host_log()
            drops = host_drops(log.read_text(errors="replace") if log.exists() else "")
        else:
            process.stdin.close()
            code = process.wait(timeout=20)
            stderr = stderr_of(process)
            if code != 0:
                print(stderr, file=sys.stderr)
            drops = reference_drops(stderr)
        self.running.remove(process)
        self.server.wait_for(lambda e: e["event"] == "closed" and e["connection"] == connection, 20)
        return code, drops

    def arrivals(self, connection: int) -> list[tuple[float, int]]:
        """The binary messages the server read on the connection: when, and their channel
        (2: no audio frame of 1024 samples)."""
        out = []
        for event in list(self.server.seen):
            if (event["event"] == "frame" and event["opcode"] == "binary"
                    and event["connection"] == connection):
                head = base64.b64decode(event["data"][:32])
                source = head[21] if event["size"] == FRAME_BYTES and head[:4] == b"ZARN" else 2
                out.append((event["at"], min(source, 2)))
        return out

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
        t1 = time.monotonic()
        seconds = t1 - t0
        results = {}
        for program, (process, connection) in started.items():
            results[program] = {"seconds": seconds, "peak_rss_mib": peak_rss_mib(pids[program]),
                                **thread_figures(threads_before[program], threads_after[program],
                                                 seconds)}
        for program in reversed(programs):
            process, connection = started[program]
            code, results[program]["drops"] = self.stop(program, process, connection)
            if code != 0:
                raise RuntimeError(f"the {program} exited with {code}")
            # Read once the connection has closed: every frame near the window's end is in.
            arrivals = self.arrivals(connection)
            results[program]["frames"] = window_frames(arrivals, t0, t1)
            results[program]["others"] = sum(channel == 2 for _, channel in arrivals)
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


def balanced_ratios(ratios: list[float]) -> list[float]:
    """The ratios of consecutive rounds paired, the host started first in one of each
    pair and the reference in the other: each pair's geometric mean. A last round
    without a partner stands alone.

    Whichever program is started first costs more, against the other, than it does when
    started second (by about a tenth in runs here, either way round): the rounds' ratios
    fall in two groups by their order, and a median over rounds lands between them
    wherever the two groups happen to meet. Within a pair the order weighs the same on
    both programs."""
    pairs = [math.sqrt(a * b) for a, b in zip(ratios[0::2], ratios[1::2])]
    return pairs + ratios[len(pairs) * 2:]


def report(rounds: list[dict]) -> tuple[float, float]:
    """Prints the summary; returns the median of the balanced ratios and the host's peak
    RSS."""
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
    print(f"ratio host / reference by round: {spread(ratios, 2)}")
    balanced = balanced_ratios(ratios)
    print(f"ratio host / reference by pair of rounds, both orders: "
          f"{' '.join(f'{x:.3f}' for x in balanced)}")
    print(f"ratio host / reference: {spread(balanced, 3)} (limit {RATIO_LIMIT})")
    print(f"host peak RSS: {rss:.1f} MiB (limit < {RSS_BUDGET_MIB:.0f}); reference: "
          f"{max(r['reference']['peak_rss_mib'] for r in rounds):.1f} MiB")
    return statistics.median(balanced), rss


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "linux" / "zarn-tavrel-cli"))
    parser.add_argument("--reference", help="zarn-stream-reference (default: beside --binary)")
    parser.add_argument("--rounds", type=int, default=16, help="rounds of host and reference")
    parser.add_argument("--seconds", type=float, default=20.0, help="streaming measured, per run")
    parser.add_argument("--settle", type=float, default=2.0, help="streaming not counted, per run")
    parser.add_argument("--check", action="store_true",
                        help=f"fail when the pairs' median ratio is over {RATIO_LIMIT} or the "
                        f"host's peak RSS reaches {RSS_BUDGET_MIB:.0f} MiB")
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
            failures = [round_failure(p, results[p]["drops"], results[p]["frames"],
                                      results[p]["others"], results[p]["seconds"]) for p in order]
            failure = "; ".join(f for f in failures if f) or None
            rounds.append(results)
            print(f"round {index + 1}: " + " | ".join(
                f"{p} {results[p]['cpu_ms_per_s']:.2f} ms/s "
                f"{results[p]['wakeups_per_s']:.0f} wake-ups/s "
                f"{sum(results[p]['frames']) / results[p]['seconds']:.2f} frames/s" for p in order)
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
