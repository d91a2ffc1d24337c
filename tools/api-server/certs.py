"""Makes test certificates with openssl: a test CA and a server certificate signed by it for
the stand-in API server (the leaf names localhost, 127.0.0.1 and the given test names),
and the identities of the certificate cases of tls_cases.py."""
from __future__ import annotations

import datetime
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


# --- a table of server identities a TLS client must judge --------------------------------

_CA_CONFIG = """[ca]
default_ca = issuer
[issuer]
database = index.txt
new_certs_dir = .
serial = serial
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
"""

CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
SERVER_EXT = ("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n")


class Pki:
    """Keys and certificates made with `openssl ca` in one folder. Every certificate is a
    name: "<name>.pem" (certificate), "<name>.key" (key), "<name>.chain.pem" (certificate
    then the intermediates above it, what a server sends)."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "ca.cnf").write_text(_CA_CONFIG)
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("1000\n")
        self.above: dict[str, list[str]] = {}  # the certificates a server sends above each
        self.roots: set[str] = set()

    def path(self, name: str, suffix: str) -> pathlib.Path:
        return self.folder / f"{name}.{suffix}"

    def issue(self, name: str, subject: str, issuer: str | None, ext: str, bits=2048,
              md="sha256", start: str | None = None, end: str | None = None,
              key="rsa") -> None:
        """Makes `name`: a new `key` key ("rsa" or "rsa-pss" of `bits`, "dsa" of `bits`,
        "ec:<curve>") and a certificate for it signed by `issuer` (None: by itself) with
        digest `md`, the extensions text `ext` and, when given, the validity dates
        (YYYYMMDDHHMMSSZ); otherwise valid from now for 2 days."""
        _openssl("req", "-new", *self._new_key(name, key, bits), "-nodes",
                 "-subj", subject, "-keyout", f"{name}.key", "-out", f"{name}.csr",
                 cwd=self.folder)
        self.path(name, "ext").write_text(ext)
        signer = name if issuer is None else issuer
        dates = ["-startdate", start] if start else []
        dates += ["-enddate", end] if end else ["-days", "2"]
        _openssl("ca", "-batch", "-notext", "-config", "ca.cnf", "-md", md,
                 *(["-selfsign"] if issuer is None else ["-cert", f"{issuer}.pem"]),
                 "-keyfile", f"{signer}.key", "-in", f"{name}.csr", "-out", f"{name}.pem",
                 "-extfile", f"{name}.ext", *dates, cwd=self.folder)
        # A root is not sent; an intermediate is sent with what is above it.
        above = [] if issuer is None or issuer in self.roots else [issuer, *self.above[issuer]]
        self.above[name] = above
        if issuer is None:
            self.roots.add(name)
        chain = [self.path(name, "pem").read_text()]
        chain += [self.path(n, "pem").read_text() for n in above]
        self.path(name, "chain.pem").write_text("".join(chain))

    def _new_key(self, name: str, key: str, bits: int) -> list[str]:
        """The options of `openssl req` that make a new key of `key` and `bits`."""
        if key.startswith("ec:"):
            return ["-newkey", "ec", "-pkeyopt", f"ec_paramgen_curve:{key[3:]}"]
        if key == "dsa":  # the parameters first: req cannot make them
            _openssl("genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                     f"dsa_paramgen_bits:{bits}", "-out", f"{name}.param", cwd=self.folder)
            return ["-newkey", f"dsa:{name}.param"]
        return ["-newkey", key, "-pkeyopt", f"rsa_keygen_bits:{bits}"]

    def identity(self, name: str) -> dict:
        return {"cert": self.path(name, "chain.pem"), "key": self.path(name, "key")}


def _utc(offset: datetime.timedelta) -> str:
    return (datetime.datetime.now(datetime.timezone.utc) + offset).strftime("%Y%m%d%H%M%SZ")


def _server_ext(alt: str | None, usage="serverAuth",
                key_usage="digitalSignature,keyEncipherment") -> str:
    ext = SERVER_EXT.replace("serverAuth", usage)
    ext = ext.replace("digitalSignature,keyEncipherment", key_usage)
    return ext + (f"subjectAltName={alt}\n" if alt else "")


CASE_NAME = "api.tavrel.test"


def make_cert_cases(folder: pathlib.Path, ips=("127.0.0.1",)) -> dict:
    """The identities of the certificate cases (tls_cases.py) under two trusted roots (one
    of them with an RSA-1024 key) and one unknown root; each leaf that has names has
    CASE_NAME, *.wild.tavrel.test and `ips` unless its case is about its names. Returns
    {"ca": a file of the trusted roots' certificates, identity: {"cert", "key"}}."""
    names = ",".join([f"DNS:{CASE_NAME}", "DNS:*.wild.tavrel.test", *(f"IP:{ip}" for ip in ips)])
    pki = Pki(folder)
    day = datetime.timedelta(days=1)
    pki.issue("root", "/CN=Zarn Tavrel Case Root", None, CA_EXT)
    pki.issue("other-root", "/CN=Zarn Tavrel Unknown Root", None, CA_EXT)
    pki.issue("weak-root", "/CN=Zarn Tavrel RSA-1024 Root", None, CA_EXT, bits=1024)
    pki.issue("inter", "/CN=Zarn Tavrel Case Intermediate", "root", CA_EXT)
    pki.issue("not-ca", "/CN=Zarn Tavrel Not A CA", "root",
              "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    pki.issue("no-constraints", "/CN=Zarn Tavrel No Basic Constraints", "root",
              "keyUsage=critical,keyCertSign,cRLSign\n")
    pki.issue("sha1-inter", "/CN=Zarn Tavrel SHA-1 Intermediate", "root", CA_EXT, md="sha1")
    pki.issue("client-auth-inter", "/CN=Zarn Tavrel ClientAuth Intermediate", "root",
              CA_EXT + "extendedKeyUsage=clientAuth\n")
    pki.issue("dsa-inter", "/CN=Zarn Tavrel DSA Intermediate", "root", CA_EXT, key="dsa")
    pki.issue("secp256k1-inter", "/CN=Zarn Tavrel secp256k1 Intermediate", "root", CA_EXT,
              key="ec:secp256k1")
    subject = f"/CN={CASE_NAME}"
    leaves = {
        "good": dict(issuer="root", ext=_server_ext(names)),
        "via-inter": dict(issuer="inter", ext=_server_ext(names)),
        "expired": dict(issuer="root", ext=_server_ext(names), start=_utc(-3 * day),
                        end=_utc(-day)),
        "not-yet-valid": dict(issuer="root", ext=_server_ext(names), start=_utc(day),
                              end=_utc(3 * day)),
        "self-signed": dict(issuer=None, ext=_server_ext(names)),
        "untrusted": dict(issuer="other-root", ext=_server_ext(names)),
        "client-auth": dict(issuer="root", ext=_server_ext(names, usage="clientAuth")),
        "via-not-ca": dict(issuer="not-ca", ext=_server_ext(names)),
        "via-no-constraints": dict(issuer="no-constraints", ext=_server_ext(names)),
        "via-weak-root": dict(issuer="weak-root", ext=_server_ext(names)),
        "sha1-leaf": dict(issuer="root", ext=_server_ext(names), md="sha1"),
        "via-sha1-inter": dict(issuer="sha1-inter", ext=_server_ext(names)),
        "via-client-auth-inter": dict(issuer="client-auth-inter", ext=_server_ext(names)),
        "via-dsa-inter": dict(issuer="dsa-inter", ext=_server_ext(names)),
        "via-secp256k1-inter": dict(issuer="secp256k1-inter", ext=_server_ext(names)),
        "ecdsa-no-sign": dict(issuer="root", key="ec:prime256v1",
                              ext=_server_ext(names, key_usage="keyEncipherment")),
        "rsa-1024": dict(issuer="root", ext=_server_ext(names), bits=1024),
        "rsa-pss-1024": dict(issuer="root", ext=_server_ext(names), bits=1024, key="rsa-pss"),
        "cn-only": dict(issuer="root", ext=_server_ext(None)),
        "cn-only-ip": dict(issuer="root", ext=_server_ext(None), subject="/CN=127.0.0.1"),
        "ip-only": dict(issuer="root", ext=_server_ext(",".join(f"IP:{ip}" for ip in ips))),
        "partial-wildcard": dict(issuer="root", ext=_server_ext("DNS:a*.tavrel.test")),
    }
    for name, options in leaves.items():
        pki.issue(name, **{"subject": subject, **options})
    roots = folder / "roots.pem"
    roots.write_text("".join(pki.path(n, "pem").read_text() for n in ("root", "weak-root")))
    out = {"ca": roots}
    out.update({name: pki.identity(name) for name in leaves})
    return out
