"""A test certificate authority and a server certificate, made with the
openssl command-line tool.

The CA is kept in the state directory (ca.pem, ca.key) and reused when it is
there, so a client configured once keeps trusting later runs; the server
certificate is issued anew on every start for the names the server answers to.
"""

from __future__ import annotations

import ipaddress
import os
import ssl
import subprocess
from pathlib import Path

OPENSSL = "openssl"


def _run(*args: str) -> None:
    result = subprocess.run([OPENSSL, *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def _private(path: Path) -> None:
    os.chmod(path, 0o600)


def ensure_ca(state: Path) -> tuple[Path, Path]:
    cert, key = state / "ca.pem", state / "ca.key"
    if cert.exists() and key.exists():
        return cert, key
    _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "3650",
         "-subj", "/CN=ZedeVIV dev-backend test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _private(key)
    return cert, key


def _san(names: list[str]) -> str:
    entries = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            entries.append(f"IP:{name}")
        except ValueError:
            entries.append(f"DNS:{name}")
    return ",".join(entries)


def issue_server_cert(state: Path, names: list[str]) -> tuple[Path, Path]:
    ca_cert, ca_key = ensure_ca(state)
    cert, key, csr, ext = (state / "server.pem", state / "server.key", state / "server.csr",
                           state / "server.ext")
    _run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={names[0]}")
    _private(key)
    ext.write_text(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        f"subjectAltName={_san(names)}\n")
    _run("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
         "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "825",
         "-sha256", "-extfile", str(ext), "-out", str(cert))
    csr.unlink()
    ext.unlink()
    return cert, key


def server_context(cert: Path, key: Path) -> ssl.SSLContext:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(str(cert), str(key))
    return context
