"""Makes a test CA and a server certificate signed by it, with openssl, for the stand-in API
server. The leaf names localhost, 127.0.0.1 and the given test names."""
from __future__ import annotations

import pathlib
import subprocess


def _openssl(*args: str, cwd: pathlib.Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_test_pki(folder: pathlib.Path, names=("api.tavrel.test",), ips=("127.0.0.1",)) -> dict:
    """Writes ca.pem, server.pem and server.key into `folder`; returns their paths."""
    folder.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=Zarn Tavrel Test CA", "-keyout", "ca.key", "-out", "ca.pem",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    alt = ",".join([f"DNS:{n}" for n in ("localhost", *names)] + [f"IP:{ip}" for ip in ips])
    (folder / "leaf.ext").write_text(
        f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={names[0]}",
             "-keyout", "server.key", "-out", "server.csr", cwd=folder)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "server.pem",
             cwd=folder)
    return {"ca": folder / "ca.pem", "cert": folder / "server.pem", "key": folder / "server.key"}


def make_self_signed(folder: pathlib.Path, name="api.tavrel.test") -> dict:
    """A server certificate that no CA vouches for."""
    folder.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
             "-keyout", "self.key", "-out", "self.pem",
             "-addext", f"subjectAltName=DNS:{name},DNS:localhost,IP:127.0.0.1", cwd=folder)
    return {"cert": folder / "self.pem", "key": folder / "self.key"}
