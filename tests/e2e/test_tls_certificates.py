"""Which server certificates the Linux build admits, as browsers judge them: the table of
tools/api-server/tls_cases.py through tls-probe, and representative refusals through a
capture start against the stand-in API server. A refused server never receives a byte
of application data."""
import os
import subprocess
import sys

import pytest

from conftest import ROOT
from capture_support import CaptureLab, upgrades
from netns import NetNs  # tools/netns, put on the path by conftest

sys.path.insert(0, str(ROOT / "tools" / "api-server"))
from certs import make_cert_cases  # noqa: E402
from tls_cases import CASES, case_ids, judge_through_probe  # noqa: E402

PROBE = ROOT / "build" / "linux" / "tls-probe"


@pytest.fixture(scope="module")
def identities(tmp_path_factory):
    return make_cert_cases(tmp_path_factory.mktemp("cases"), ips=("127.0.0.1", NetNs.ADDRESS))


def run_probe(ca, port, name):
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built; run make build")
    env = dict(os.environ, SSL_CERT_FILE=str(ca), SSL_CERT_DIR="/nonexistent")
    result = subprocess.run([str(PROBE), "127.0.0.1", str(port), name, "--echo", "ping"],
                            capture_output=True, env=env, timeout=30)
    return result.returncode, result.stdout.decode(errors="replace")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # TLS 1.0 and 1.1, on purpose
@pytest.mark.parametrize("case", CASES, ids=case_ids())
def test_the_probe_judges_the_server_certificate(identities, case):
    judge_through_probe(case, "linux", identities,
                        lambda port: run_probe(identities["ca"], port, case.name))


CAPTURE_REFUSALS = ["intermediate not a CA", "SHA-1 leaf", "SHA-1 intermediate",
                    "RSA-1024 leaf", "expired", "untrusted CA",
                    "intermediate for clientAuth only", "ECDSA leaf that may not sign",
                    "DSA intermediate", "secp256k1 intermediate"]


@pytest.mark.parametrize("case", [c for c in CASES if c.id in CAPTURE_REFUSALS],
                         ids=lambda c: c.id)
def test_a_capture_never_upgrades_on_a_refused_certificate(tmp_path, new_world, identities,
                                                            case):
    lab = CaptureLab(tmp_path, new_world, pki={"ca": identities["ca"],
                                               **identities[case.identity]})
    try:
        server = lab.server()
        world, page = lab.page()
        assert page.start().get("ok") is True
        failed = page.status(timeout=30, predicate=lambda e: e.get("state") == "error")
        assert failed.get("detail") == "connect: tls-failed: " + case.text("linux"), failed
        assert upgrades(server) == []
        assert not [e for e in server.seen if "request_line" in e]
    finally:
        lab.close()
