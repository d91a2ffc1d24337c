#!/usr/bin/env python3
"""The support ZIP writer against Python's zipfile on the same 50 MiB log: both compress
with zlib's Deflate at level 6 on one thread, write the archive to a new file and flush it
to disk.

Both spend their time in the same zlib calls, so the two are at parity and one run's
figure moves with the machine's load. Each of --rounds rounds (16 by default) times one
archive of each, which goes first alternating from round to round (an even count gives
both orders the same weight), after a first, uncounted round that warms the page cache.
Prints per round both times and the ratio writer / zipfile, then the median [min..max] of
each side's times and of the ratios. Exits 1 when the median ratio is over 1.10: the
writer must stay within 10% of zipfile.

Usage: tools/zip_bench.py --binary build/bench/zarn-zip-bench [--rounds 8] [--brief]

--brief: one round on a 2 MiB log, without the verdict: the programs work (for `make test`).
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

LOG_BYTES = 50 * 1024 * 1024
BRIEF_LOG_BYTES = 2 * 1024 * 1024
RATIO_LIMIT = 1.10  # writer time / zipfile time, median over the rounds


def log_text(size: int) -> bytes:
    """Log-like lines (time, pid, level, target, fields), deterministic."""
    chunks, total, n = [], 0, 0
    while total < size:
        line = (f"2026-01-01T{n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d}."
                f"{n * 7919 % 1000000:06d}Z pid=4242  INFO tavrel_host::session capture tick "
                f"channel={'Mic' if n % 2 else 'System'} level={n * 104729 % 65536} "
                f"queued={n % 64}\n").encode()
        chunks.append(line)
        total += len(line)
        n += 1
    return b"".join(chunks)[:size]


def writer_run(binary: str, logs: pathlib.Path, out: pathlib.Path) -> float:
    """One archive by zarn-zip-bench (which times the writer alone and deletes the file)."""
    result = subprocess.run([binary, str(logs), str(out), "1"], capture_output=True, text=True,
                            check=True)
    return float(result.stdout.split()[0])


def zipfile_run(log: pathlib.Path, out: pathlib.Path) -> float:
    """The same archive shape with zipfile: the log, then three small entries."""
    start = time.perf_counter()
    with zipfile.ZipFile(out, "x", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        archive.write(log, "logs/" + log.name)
        archive.writestr("state.json", "null\n")
        archive.writestr("diagnose.json", "{}\n")
        archive.writestr("about.txt", "version: 0.5.0\n")
    with open(out, "rb+") as written:
        os.fsync(written.fileno())
    took = time.perf_counter() - start
    out.unlink()
    return took


def spread(values: list[float], digits: int) -> str:
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}..{max(values):.{digits}f}]")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=16, help="rounds of writer and zipfile")
    parser.add_argument("--brief", action="store_true", help="one round on a small log, no verdict")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be positive")
    log_bytes = BRIEF_LOG_BYTES if args.brief else LOG_BYTES
    rounds = 1 if args.brief else args.rounds
    mib = log_bytes / (1024 * 1024)
    print(f"support ZIP of a {mib:.0f} MiB log, Deflate level 6, flushed to disk: writer and "
          f"zipfile in turn, {rounds} rounds")

    writer_times, zipfile_times = [], []
    with tempfile.TemporaryDirectory(prefix="zarn-zip-bench-") as tmp:
        base = pathlib.Path(tmp)
        logs = base / "logs"
        logs.mkdir()
        log = logs / "zarn-tavrel.log"
        log.write_bytes(log_text(log_bytes))
        for index in range(-1, rounds):  # round -1 warms the page cache
            runs = {"writer": lambda: writer_run(args.binary, logs, base / f"out-{index + 1}"),
                    "zipfile": lambda: zipfile_run(log, base / f"zipfile-{index + 1}.zip")}
            order = ["writer", "zipfile"] if index % 2 == 0 else ["zipfile", "writer"]
            took = {name: runs[name]() for name in order}
            if index < 0:
                continue
            writer_times.append(took["writer"])
            zipfile_times.append(took["zipfile"])
            print(f"round {index + 1} ({order[0]} first): writer {took['writer']:.3f} s, "
                  f"zipfile {took['zipfile']:.3f} s, ratio {took['writer'] / took['zipfile']:.3f}")

    ratios = [ours / theirs for ours, theirs in zip(writer_times, zipfile_times)]
    print(f"writer s:  {spread(writer_times, 3)} "
          f"({mib / statistics.median(writer_times):.1f} MiB/s at the median)")
    print(f"zipfile s: {spread(zipfile_times, 3)} "
          f"({mib / statistics.median(zipfile_times):.1f} MiB/s at the median)")
    print(f"ratio writer / zipfile: {spread(ratios, 3)}"
          + ("" if args.brief else f" (limit {RATIO_LIMIT:.2f})"))
    if not args.brief and statistics.median(ratios) > RATIO_LIMIT:
        print(f"FAIL: the writer takes {statistics.median(ratios):.3f} times zipfile's time, "
              f"over {RATIO_LIMIT:.2f}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
