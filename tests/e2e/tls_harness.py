"""tls_harness - what the end-to-end tests over TLS share: a test certificate authority made with
the openssl command, clients' SSL contexts that trust it, and the smtpserver program with a
certificate of its own.

The authority and its certificates are made once per test process, on first use, and removed
when it exits: ca.pem, and first.pem/first.key and second.pem/second.key, both for 127.0.0.1
(common names "first" and "second").
"""
import atexit
import os
import shutil
import socket
import ssl
import subprocess
import tempfile

import smtpserver_harness as harness

_certificates = None


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def certificates():
    """The folder of the test authority's files (made on first use)."""
    global _certificates
    if _certificates is None:
        d = tempfile.mkdtemp(prefix="smtpserver-tls-")
        atexit.register(shutil.rmtree, d, True)
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                 "-subj", "/CN=Test CA", cwd=d)
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        for name in ("first", "second"):
            _openssl("req", *curve, "-keyout", name + ".key", "-out", name + ".csr",
                     "-subj", "/CN=" + name, cwd=d)
            _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out",
                     name + ".pem", cwd=d)
        _certificates = d
    return _certificates


def path(file):
    """A file of the test authority's folder: "ca.pem", "first.pem", "second.key"..."""
    return os.path.join(certificates(), file)


def authority():
    """The test authority's certificate (PEM), for clients that verify the server."""
    return path("ca.pem")


def client_context():
    """A client context that verifies the server against the test authority, for 127.0.0.1."""
    return ssl.create_default_context(cafile=authority())


def peer_name(sock):
    """The common name of the certificate the server showed on sock."""
    subject = dict(x[0] for x in sock.getpeercert()["subject"])
    return subject["commonName"]


def connect_implicit(port, timeout=30):
    """A TLS connection to an implicit-TLS listener, past its greeting. An end of the stream
    without close_notify raises (ssl.SSLEOFError) instead of reading as an orderly end."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock = client_context().wrap_socket(raw, server_hostname="127.0.0.1",
                                        suppress_ragged_eofs=False)
    read_until(sock, b"220 SMTP Server ready\r\n")
    return sock


def read_until(sock, marker):
    """Reads until what was read ends with marker, or the stream ends; returns it all."""
    data = b""
    while not data.endswith(marker):
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def read_reply(sock):
    """Reads one whole reply, its lines up to the last ("250 ...", not "250-..."); returns it."""
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
        lines = data.split(b"\r\n")
        if len(lines) > 1 and len(lines[-2]) >= 4 and lines[-2][3:4] == b" ":
            return data


def read_to_close_notify(sock):
    """Reads to the end of the stream, which must be the server's close_notify: an end of TCP
    without it raises ssl.SSLEOFError (sock made with suppress_ragged_eofs=False)."""
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


class TlsServer:
    """The program with a certificate of its own: name's (copied, so that a reload can change
    it), in mode "starttls" or "implicit"; extra are more options for it."""

    def __init__(self, mode, *extra, name="first", **server_options):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-tls-run-")
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        self.use(name)
        self.server = harness.Server("--tls-cert", self.cert, "--tls-key", self.key,
                                     "--tls-mode", mode, *extra, **server_options)
        self.port = self.server.port

    def use(self, name):
        """Puts name's certificate and key where the program reads them (for a reload)."""
        shutil.copy(path(name + ".pem"), self.cert)
        shutil.copy(path(name + ".key"), self.key)

    def stop(self, test, ending=False):
        """Stops the program (SIGTERM) and checks that it ended cleanly. ending: it was already
        told to end, so it is only waited for (a signal more could come after it has given up its
        handlers, and kill it)."""
        code = self.server.ended() if ending else self.server.stop()
        test.assertEqual(code, 0, self.server.stderr.decode(errors="replace"))
        shutil.rmtree(self.dir, ignore_errors=True)
