"""Which server certificates the Windows build admits under Wine, as browsers judge them:
the table of tools/api-server/tls_cases.py through tls-probe.exe (SChannel and the
certificate chain engine). The cases' roots (one file of two certificates) go into the
system store, which Wine's chain engine reads, for this module only. A refused server
never receives a byte of application data."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE = ROOT / "build" / "windows" / "tls-probe.exe"
sys.path.insert(0, str(ROOT / "tools" / "api-server"))

from certs import make_cert_cases  # noqa: E402
from tls_cases import CASES, case_ids, judge_through_probe  # noqa: E402
from wine_support import system_ca  # noqa: E402


@pytest.fixture(scope="module")
def identities(tmp_path_factory):
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built; run make windows")
    made = make_cert_cases(tmp_path_factory.mktemp("cases"))
    with system_ca(made["ca"], "zarn-tavrel-wine-case-root"):
        yield made


def run_probe(wine, port, name):
    result = subprocess.run(["wine", str(PROBE), "127.0.0.1", str(port), name, "--echo", "ping"],
                            capture_output=True, env=wine.env, timeout=120)
    print(result.stderr.decode(errors="replace"), file=sys.stderr)  # for a failure's report
    return result.returncode, result.stdout.decode(errors="replace").replace("\r\n", "\n")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # TLS 1.0 and 1.1, on purpose
@pytest.mark.parametrize("case", CASES, ids=case_ids())
def test_the_probe_judges_the_server_certificate(wine, identities, case):
    judge_through_probe(case, "windows", identities,
                        lambda port: run_probe(wine, port, case.name))
