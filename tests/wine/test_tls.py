"""The TLS client of the Windows build (SChannel and the certificate chain engine) under
Wine, through tls-probe.exe. Wine's chain engine reads the host's /etc/ssl/certs, so the
test CA is added to the system store for the session and removed afterwards."""
import pathlib
import ssl
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE = ROOT / "build" / "windows" / "tls-probe.exe"
sys.path.insert(0, str(ROOT / "tools" / "api-server"))

from certs import make_self_signed, make_test_pki  # noqa: E402
from tls_cases import TlsServer  # noqa: E402
from wine_support import system_ca  # noqa: E402



@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    return {"issued": make_test_pki(folder / "ca"), "self": make_self_signed(folder / "self", "localhost")}


@pytest.fixture
def trusted_ca(pki):
    with system_ca(pki["issued"]["ca"], "zarn-tavrel-wine-test-ca") as installed:
        yield installed


def probe(wine, port, name, *extra):
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built; run make windows")
    result = subprocess.run(["wine", str(PROBE), "127.0.0.1", str(port), name, *extra],
                            capture_output=True, env=wine.env, timeout=120)
    if result.returncode != 0:  # what the probe said, for a failure's report
        print(result.stderr.decode(errors="replace"), file=sys.stderr)
    return result.returncode, result.stdout.decode(errors="replace").replace("\r\n", "\n")


@pytest.mark.parametrize("name,sni", [("localhost", "localhost"), ("127.0.0.1", None),
                                      ("api.tavrel.test", "api.tavrel.test")])
def test_server_under_the_trusted_ca_is_admitted(wine, pki, trusted_ca, name, sni):
    server = TlsServer(pki["issued"]["cert"], pki["issued"]["key"])
    try:
        code, out = probe(wine, server.port, name, "--echo", "ping")
    finally:
        server.close()
    assert (code, out) == (0, "tls ok\necho: you said ping\n")
    assert server.server_names == [sni]  # no SNI for an IP address
    assert server.versions[0] in ("TLSv1.2", "TLSv1.3")


REFUSALS = [
    # (case, identity, server name, server's only version, expected text)
    ("other host name", "issued", "wrong.tavrel.test", None,
     "tls-failed: The certificate's CN name does not match the passed value."),
    ("other IP address", "issued", "127.0.0.2", None,
     "tls-failed: The certificate's CN name does not match the passed value."),
    ("self-signed", "self", "localhost", None,
     "tls-failed: A certificate chain processed, but terminated in a root certificate"),
    ("TLS 1.1 only", "issued", "localhost", ssl.TLSVersion.TLSv1_1,
     "tls-failed: the server offered no TLS version from 1.2 on"),
]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # TLS 1.1, on purpose
@pytest.mark.parametrize("case,identity,name,version,text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_server_is_refused(wine, pki, trusted_ca, case, identity, name, version, text):
    server = TlsServer(pki[identity]["cert"], pki[identity]["key"], version)
    try:
        code, out = probe(wine, server.port, name)
    finally:
        server.close()
    assert code == 1, out
    assert out.startswith(text), out


def test_issued_chain_is_refused_without_its_ca(wine, pki):
    """A chain that ends at an issuer the system does not know never passes (Wine's SSL
    policy alone would pass it)."""
    server = TlsServer(pki["issued"]["cert"], pki["issued"]["key"])
    try:
        code, out = probe(wine, server.port, "localhost")
    finally:
        server.close()
    assert code == 1, out
    assert out.startswith("tls-failed: A certificate chain could not be built to a trusted root"), out
