"""The Windows executable's support ZIP under Wine: the real file calls (create-new,
opening without following links, flushing) write an archive that `unzip -t` accepts."""
import datetime
import pathlib
import re
import subprocess
import zipfile
import zlib

from wine_support import TIMEOUT, LogDir


def windows_path(path: pathlib.Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


def stored_data(raw: bytes, info: zipfile.ZipInfo) -> bytes:
    """An entry's compressed bytes as the archive holds them, after its local header."""
    name_length = int.from_bytes(raw[info.header_offset + 26:info.header_offset + 28], "little")
    extra_length = int.from_bytes(raw[info.header_offset + 28:info.header_offset + 30], "little")
    start = info.header_offset + 30 + name_length + extra_length
    return raw[start:start + info.compress_size]


def test_log_bundle_writes_an_archive_unzip_accepts(wine, tmp_path):
    log = LogDir(tmp_path / "logs")
    # Larger than the writer's read and archive buffers.
    rotated = b"".join(b"rotated %d\n" % n for n in range(100_000))
    (log.path / "zarn-tavrel.log.1").write_bytes(rotated)
    (log.path / "Access-Token.log").write_bytes(b"secret\n")
    out = tmp_path / "out"
    # Wine sets COMPUTERNAME itself; the label is whatever the machine name gives.
    env = {**log.env, "ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"}
    result = wine.run("--log-bundle", windows_path(out), env=env, timeout=TIMEOUT)
    assert result.returncode == 0, (result.stderr, log.text())
    printed = result.stdout.decode()
    match = re.fullmatch(re.escape(windows_path(out)) +
                         r"\\zarn-tavrel-logs-([A-Za-z0-9_-]+)-\d{8}-\d{6}\.zip\n", printed)
    assert match, printed
    label = match.group(1)

    archives = list(out.glob("*.zip"))
    assert len(archives) == 1
    tested = subprocess.run(["unzip", "-tq", str(archives[0])], capture_output=True, timeout=60)
    assert tested.returncode == 0, tested
    with zipfile.ZipFile(archives[0]) as archive:
        names = archive.namelist()
        assert names[-3:] == ["state.json", "diagnose.json", "about.txt"]
        assert "logs/zarn-tavrel.log.1" in names and "logs/Access-Token.log" not in names
        assert archive.read("logs/zarn-tavrel.log.1") == rotated
        about = archive.read("about.txt").decode()
        assert "- Access-Token.log: skipped (name contains token)\n" in about
        # Every entry: zlib's raw Deflate at level 6 in one stream.
        raw = archives[0].read_bytes()
        for info in archive.infolist():
            deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
            expected = deflater.compress(archive.read(info)) + deflater.flush()
            assert stored_data(raw, info) == expected, info

    # Names taken for the next half minute: the real create-new refuses them all.
    taken = tmp_path / "taken"
    taken.mkdir()
    now = datetime.datetime.now(datetime.timezone.utc)
    for seconds in range(30):
        stamp = (now + datetime.timedelta(seconds=seconds)).strftime("%Y%m%d-%H%M%S")
        (taken / f"zarn-tavrel-logs-{label}-{stamp}.zip").write_bytes(b"earlier")
    refused = wine.run("--log-bundle", windows_path(taken), env=env, timeout=TIMEOUT)
    assert refused.returncode == 1, (refused.stdout, log.text())
    # Wine's own audio messages may come first; the program's line is the last.
    last_line = refused.stderr.decode().splitlines()[-1]
    assert last_line.startswith("bundle already exists: " + windows_path(taken)), last_line
    assert all(p.read_bytes() == b"earlier" for p in taken.iterdir())
    assert len(list(taken.iterdir())) == 30
