"""Which server certificates the Windows build admits under Wine, as browsers judge them:
the table of tools/api-server/tls_cases.py through tls-probe.exe (SChannel and the
certificate chain engine). The cases' root goes into the system store, which Wine's chain
engine reads, for this module only. A refused server never receives a byte of
application data."""
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE = ROOT / "build" / "windows" / "tls-probe.exe"
SYSTEM_CA = pathlib.Path("/usr/local/share/ca-certificates/zarn-tavrel-wine-case-root.crt")
sys.path.insert(0, str(ROOT / "tools" / "api-server"))

from certs import make_cert_cases  # noqa: E402
from tls_cases import CASES, TlsServer, case_ids  # noqa: E402


@pytest.fixture(scope="module")
def identities(tmp_path_factory):
    if shutil.which("update-ca-certificates") is None:
        pytest.fail("update-ca-certificates is missing (package ca-certificates)")
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built; run make windows")
    made = make_cert_cases(tmp_path_factory.mktemp("cases"))
    shutil.copyfile(made["ca"], SYSTEM_CA)
    try:
        subprocess.run(["update-ca-certificates"], capture_output=True, check=True)
        yield made
    finally:
        SYSTEM_CA.unlink(missing_ok=True)
        subprocess.run(["update-ca-certificates", "--fresh"], capture_output=True, check=True)


def run_probe(wine, port, name):
    result = subprocess.run(["wine", str(PROBE), "127.0.0.1", str(port), name, "--echo", "ping"],
                            capture_output=True, env=wine.env, timeout=120)
    print(result.stderr.decode(errors="replace"), file=sys.stderr)  # for a failure's report
    return result.returncode, result.stdout.decode(errors="replace").replace("\r\n", "\n")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # TLS 1.0 and 1.1, on purpose
@pytest.mark.parametrize("case", CASES, ids=case_ids())
def test_the_probe_judges_the_server_certificate(wine, identities, case):
    server = TlsServer(**identities[case.identity], only_version=case.tls_only)
    try:
        code, out = run_probe(wine, server.port, case.name)
        server.wait_all_ended()
    finally:
        server.close()
    text = case.text("windows")
    if text is None:
        assert (code, out) == (0, "tls ok\necho: you said ping\n")
        return
    assert code == 1, out
    assert out.startswith("tls-failed: " + text), out
    assert server.accepted == 1 and server.lines == []
