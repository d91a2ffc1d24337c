"""The server certificates a TLS client must judge as browsers do, as one table for the
tests of both builds, and a TLS server that serves any identity (weak ones included).

Each case names an identity made by certs.make_cert_cases, the server name the client
checks, the only TLS version the server speaks (None: 1.2 and 1.3) and the verdict:
None when the server is admitted, else the text after "tls-failed: " that the failure
starts with. The version and the text are each the same for both builds or
{"linux": ..., "windows": ...}."""
from __future__ import annotations

import socket
import ssl
import threading
import time
from dataclasses import dataclass

from certs import CASE_NAME

WEAK_SIGNATURE_SHA1 = "certificate signed with a weak algorithm (SHA-1)"
SHORT_RSA_KEY = "RSA key shorter than 2048 bits"
NOT_A_CA = "intermediate certificate is not a CA"
NOT_FOR_SERVER_AUTH = "intermediate certificate is not valid for server authentication"
NO_DNS_NAME = "certificate has no DNS name for the host"

NAME_MISMATCH = {"linux": "hostname mismatch",
                 "windows": "The certificate's CN name does not match the passed value."}
UNTRUSTED = {"linux": "unable to get local issuer certificate",
             "windows": "A certificate chain could not be built to a trusted root authority."}
# Wine's own TLS stack (GnuTLS under its SChannel) refuses some certificates in the
# handshake, before the chain reaches this program's check; it gives no text, only its code.
WINE_REFUSES = "TLS handshake failed (0x80090304)"
OLD_TLS = {"linux": "error:0A00042E:SSL routines::tlsv1 alert protocol version",
           "windows": "the server offered no TLS version from 1.2 on"}


@dataclass(frozen=True)
class Case:
    id: str
    identity: str
    name: str
    tls_only: ssl.TLSVersion | dict | None = None
    refusal: str | dict | None = None

    def text(self, build: str) -> str | None:
        """The start of the refusal's text in `build` ("linux" or "windows")."""
        return self.refusal[build] if isinstance(self.refusal, dict) else self.refusal

    def version(self, build: str) -> ssl.TLSVersion | None:
        """The only TLS version the server speaks to `build`, or None."""
        return self.tls_only[build] if isinstance(self.tls_only, dict) else self.tls_only


CASES = [
    Case("good name", "good", CASE_NAME),
    Case("via an intermediate", "via-inter", CASE_NAME),
    Case("IP address", "good", "127.0.0.1"),
    Case("one-level wildcard", "good", "a.wild.tavrel.test"),
    Case("upper-case name", "good", CASE_NAME.upper()),
    Case("two-level wildcard", "good", "b.a.wild.tavrel.test", refusal=NAME_MISMATCH),
    Case("wildcard's own name", "good", "wild.tavrel.test", refusal=NAME_MISMATCH),
    Case("wrong name", "good", "wrong.tavrel.test", refusal=NAME_MISMATCH),
    Case("partial wildcard", "partial-wildcard", "ab.tavrel.test", refusal=NAME_MISMATCH),
    Case("other IP address", "good", "127.0.0.2", refusal={
        "linux": "IP address mismatch",
        "windows": "The certificate's CN name does not match the passed value."}),
    Case("expired", "expired", CASE_NAME, refusal={
        "linux": "certificate has expired",
        "windows": "A required certificate is not within its validity period"}),
    Case("not yet valid", "not-yet-valid", CASE_NAME, refusal={
        "linux": "certificate is not yet valid",
        "windows": "A required certificate is not within its validity period"}),
    Case("self-signed", "self-signed", CASE_NAME, refusal={
        "linux": "self-signed certificate",
        "windows": "A certificate chain processed, but terminated in a root certificate"}),
    Case("untrusted CA", "untrusted", CASE_NAME, refusal=UNTRUSTED),
    Case("clientAuth-only usage", "client-auth", CASE_NAME, refusal={
        "linux": "unsuitable certificate purpose",
        "windows": "The certificate is not valid for the requested usage."}),
    Case("intermediate not a CA", "via-not-ca", CASE_NAME, refusal=NOT_A_CA),
    Case("intermediate without basic constraints", "via-no-constraints", CASE_NAME,
         refusal=NOT_A_CA),
    Case("SHA-1 leaf", "sha1-leaf", CASE_NAME, refusal=WEAK_SIGNATURE_SHA1),
    Case("SHA-1 intermediate", "via-sha1-inter", CASE_NAME, refusal=WEAK_SIGNATURE_SHA1),
    Case("intermediate for clientAuth only", "via-client-auth-inter", CASE_NAME,
         refusal=NOT_FOR_SERVER_AUTH),
    # OpenSSL checks an ECDSA leaf's key usage itself in TLS 1.2 only; Wine's SChannel
    # speaks 1.2 only.
    Case("ECDSA leaf that may not sign", "ecdsa-no-sign", CASE_NAME,
         {"linux": ssl.TLSVersion.TLSv1_3, "windows": ssl.TLSVersion.TLSv1_2}, {
             "linux": "ECDSA certificate's key usage does not allow digital signatures",
             "windows": WINE_REFUSES}),
    Case("DSA intermediate", "via-dsa-inter", CASE_NAME,
         refusal="unsupported certificate key (DSA)"),
    Case("secp256k1 intermediate", "via-secp256k1-inter", CASE_NAME, refusal={
        "linux": "unsupported certificate key (ECDSA on secp256k1)",
        "windows": WINE_REFUSES}),
    Case("RSA-1024 leaf", "rsa-1024", CASE_NAME, refusal=SHORT_RSA_KEY),
    Case("RSA-PSS-1024 leaf", "rsa-pss-1024", CASE_NAME, refusal=SHORT_RSA_KEY),
    Case("RSA-1024 root", "via-weak-root", CASE_NAME, refusal=SHORT_RSA_KEY),
    Case("common name only", "cn-only", CASE_NAME, refusal=NO_DNS_NAME),
    Case("IP address only, DNS name", "ip-only", CASE_NAME, refusal=NO_DNS_NAME),
    Case("common name only, IP address", "cn-only-ip", "127.0.0.1", refusal={
        "linux": "IP address mismatch",
        "windows": "The certificate's CN name does not match the passed value."}),
    Case("TLS 1.1 only", "good", CASE_NAME, ssl.TLSVersion.TLSv1_1, OLD_TLS),
    Case("TLS 1.0 only", "good", CASE_NAME, ssl.TLSVersion.TLSv1, OLD_TLS),
]


def case_ids(cases=CASES) -> list[str]:
    return [case.id for case in cases]


class TlsServer:
    """Serves `cert` (a chain file) and `key` on a loopback port and answers each line of
    each connection with "you said " and the line. Records the SNI and the protocol
    version of every handshake, every line received, and how many connections ended.
    Weak certificates and old versions are served on purpose (security level 0)."""

    def __init__(self, cert, key, only_version: ssl.TLSVersion | None = None,
                 address=("127.0.0.1", 0)):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.set_ciphers("DEFAULT:@SECLEVEL=0")
        if only_version is not None:
            self.context.minimum_version = only_version
            self.context.maximum_version = only_version
        self.context.load_cert_chain(cert, key)
        self.context.sni_callback = self._record_sni
        self.server_names: list = []
        self.versions: list[str] = []
        self.lines: list[bytes] = []
        self.accepted = 0
        self.ended = 0
        self._lock = threading.Lock()
        self.listener = socket.create_server(address)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _record_sni(self, _socket, name, _context):
        self.server_names.append(name)

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection):
        try:
            with self.context.wrap_socket(connection, server_side=True) as tls:
                self.versions.append(tls.version())
                stream = tls.makefile("rwb")
                for line in stream:
                    self.lines.append(line)
                    stream.write(b"you said " + line)
                    stream.flush()
        except (OSError, ssl.SSLError):
            pass
        finally:
            connection.close()
            with self._lock:
                self.ended += 1

    def wait_all_ended(self, timeout=10.0) -> None:
        """Waits until every accepted connection has ended (its last bytes were read)."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                if self.ended == self.accepted:
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.accepted - self.ended} connections still open")
            time.sleep(0.02)

    def close(self):
        self.listener.close()

    stop = close


def judge_through_probe(case: Case, build: str, identities: dict, run_probe) -> None:
    """Serves `case`'s identity, lets `run_probe(port)` (a tls-probe of `build` sending one
    "ping" line, answering (exit code, output)) judge it, and checks the verdict: an
    admitted server echoes the line; a refused one fails with the case's text and never
    receives a byte of application data."""
    server = TlsServer(**identities[case.identity], only_version=case.version(build))
    try:
        code, out = run_probe(server.port)
        server.wait_all_ended()
    finally:
        server.close()
    text = case.text(build)
    if text is None:
        assert (code, out) == (0, "tls ok\necho: you said ping\n")
        return
    assert code == 1, out
    assert out.startswith("tls-failed: " + text), out
    assert server.accepted == 1 and server.lines == []
