"""End to end: several certificate chains chosen by the client's server name (SNI) and by the
kind of key it can check, reloaded together on SIGHUP, and client certificates, against the
smtpserver program with real clients (openssl s_client, curl). The certificates are made in a
temporary folder by the openssl command, signed by the test authority of tls_harness."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import smtpserver_harness as harness
import tls_harness as tls

_made = None
BODY = b"Subject: relayed\r\n\r\nHello.\r\n"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def made(file):
    """A file of the folder of this test's certificates (made on first use): NAME.pem/NAME.key for
    a-ec and a-rsa (mx.a.test, ECDSA and RSA), b (mx.b.test and *.b.test), b2 (the same names,
    for a reload), relay (a client's), all signed by the test authority, and stranger (a client's
    that signs itself)."""
    global _made
    if _made is None:
        d = tempfile.mkdtemp(prefix="smtpserver-sni-")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
        for name, key, names in (("a-ec", ec, "DNS:mx.a.test"),
                                 ("a-rsa", ["-newkey", "rsa:2048"], "DNS:mx.a.test"),
                                 ("b", ec, "DNS:mx.b.test,DNS:*.b.test"),
                                 ("b2", ec, "DNS:mx.b.test,DNS:*.b.test"),
                                 ("relay", ec, "DNS:relay.client.test")):
            _openssl("req", *key, "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                     "-subj", "/O=Test/CN=" + name, cwd=d)
            with open(os.path.join(d, name + ".ext"), "w") as f:
                f.write("subjectAltName=" + names + "\n")
            _openssl("x509", "-req", "-in", name + ".csr", "-CA", tls.path("ca.pem"), "-CAkey",
                     tls.path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                     name + ".ext", "-out", name + ".pem", cwd=d)
        _openssl("req", "-x509", *ec, "-nodes", "-keyout", "stranger.key", "-out",
                 "stranger.pem", "-days", "2", "-subj", "/CN=stranger", cwd=d)
        _made = d
    return os.path.join(_made, file)


def shown(port, name, *options):
    """The common name of the certificate the server shows a client that asks for name (None:
    one that names no server), and the kind of key that signed the handshake ("ECDSA",
    "RSA-PSS")."""
    named = ["-servername", name] if name else ["-noservername"]
    proc = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *named,
                           "-CAfile", tls.authority(), "-verify_return_error", *options],
                          input=b"QUIT\r\n", capture_output=True, timeout=30)
    subject = re.search(rb"^subject=.*CN ?= ?([\w-]+)", proc.stdout, re.M)
    signed = re.search(rb"^Peer signature type: (\S+)", proc.stdout, re.M)
    if not subject or not signed:
        return None, proc.stdout + proc.stderr
    return subject.group(1).decode(), signed.group(1).decode()


def chains(*names):
    """--tls-cert and --tls-key options for the chains of names, in order."""
    return [arg for n in names for arg in ("--tls-cert", made(n + ".pem"), "--tls-key",
                                           made(n + ".key"))]


def stopped(test, server):
    test.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


class ServerNameTest(unittest.TestCase):
    """The chain for the client's server name, the first for a name none serves or none sent."""

    def directory(self):
        d = tempfile.mkdtemp(prefix="smtpserver-sni-dir-")
        self.addCleanup(shutil.rmtree, d, True)
        for file, name in (("1-a.pem", "a-ec"), ("2-b.pem", "b")):  # a key and its chain
            with open(os.path.join(d, file), "wb") as out:
                for part in (".key", ".pem"):
                    with open(made(name + part), "rb") as f:
                        out.write(f.read())
        with open(os.path.join(d, "notes.txt"), "w") as f:
            f.write("not a chain\n")
        return ["--tls-dir", d]

    def test_each_name_gets_its_certificate_and_any_other_the_first(self):
        for how, options in (("--tls-cert, --tls-key", chains("a-ec", "b")),
                             ("--tls-dir", self.directory())):
            with self.subTest(how):
                server = harness.Server("--tls-mode", "implicit", *options)
                for name, cn in (("mx.a.test", "a-ec"), ("mx.b.test", "b"), ("MX.B.test", "b"),
                                 ("smtp.b.test", "b"), ("other.test", "a-ec")):
                    self.assertEqual(shown(server.port, name)[0], cn, name)
                self.assertEqual(shown(server.port, None)[0], "a-ec")
                stopped(self, server)

    def test_rsa_only_and_ecdsa_only_clients_each_get_their_chain(self):
        server = harness.Server("--tls-mode", "implicit", *chains("a-ec", "b", "a-rsa"))
        for version in ("-tls1_3", "-tls1_2"):
            for sigalgs, expected in (("rsa_pss_rsae_sha256:RSA+SHA256", ("a-rsa", "RSA-PSS")),
                                      ("ECDSA+SHA256", ("a-ec", "ECDSA"))):
                with self.subTest(version=version, sigalgs=sigalgs):
                    self.assertEqual(shown(server.port, "mx.a.test", version, "-sigalgs", sigalgs),
                                     expected)
        # One that takes either gets one of them, and a name of the other chain still its own.
        self.assertIn(shown(server.port, "mx.a.test")[0], ("a-ec", "a-rsa"))
        self.assertEqual(shown(server.port, "mx.b.test")[0], "b")
        # One that takes RSA only, for a name whose chain is ECDSA: the first chain's RSA one,
        # never a failed handshake (its name is not the client's: this client does not check).
        proc = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
                               "-servername", "mx.b.test", "-sigalgs", "rsa_pss_rsae_sha256"],
                              input=b"QUIT\r\n", capture_output=True, timeout=30)
        self.assertRegex(proc.stdout, rb"subject=.*CN ?= ?a-rsa")
        stopped(self, server)

    def test_two_chains_of_one_kind_for_the_same_names_do_not_start(self):
        started = subprocess.run([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                                  *chains("b", "b2")], capture_output=True, timeout=30)
        self.assertEqual(started.returncode, 1, started.stderr)
        self.assertIn(b"serves the same names with the same kind of key (ECDSA)", started.stderr)

    def test_sighup_reloads_every_chain_and_a_failed_reload_keeps_every_old_one(self):
        d = tempfile.mkdtemp(prefix="smtpserver-sni-reload-")
        self.addCleanup(shutil.rmtree, d, True)
        for name in ("a-ec", "b"):
            for part in (".pem", ".key"):
                shutil.copy(made(name + part), os.path.join(d, name + part))
        options = [arg for n in ("a-ec", "b") for arg in
                   ("--tls-cert", os.path.join(d, n + ".pem"), "--tls-key", os.path.join(d, n + ".key"))]
        server = harness.Server("--tls-mode", "implicit", *options)
        # The second chain renewed: its new certificate is shown once the reload is done.
        shutil.copy(made("b2.pem"), os.path.join(d, "b.pem"))
        shutil.copy(made("b2.key"), os.path.join(d, "b.key"))
        server.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 30
        while shown(server.port, "mx.b.test")[0] != "b2":  # the signal is handled in its time
            self.assertLess(time.time(), deadline, "the reload never took effect")
            time.sleep(0.1)
        # The first chain's file broken: nothing changes, and the failure is told.
        with open(os.path.join(d, "a-ec.pem"), "w") as f:
            f.write("not a certificate\n")
        server.proc.send_signal(signal.SIGHUP)
        self.assertTrue(server.wait_for(lambda: b"TLS reload failed" in server.stderr, 30))
        self.assertIn(os.path.join(d, "a-ec.pem").encode(), server.stderr)
        self.assertEqual(shown(server.port, "mx.a.test")[0], "a-ec")
        self.assertEqual(shown(server.port, "mx.b.test")[0], "b2")
        stopped(self, server)


class ClientCertificateTest(unittest.TestCase):
    """A client's certificate is asked for with --tls-client-ca; its subject and whether it
    verified are in the Message line; only --require-client-cert refuses a handshake without
    one that verifies."""

    def send(self, server, *certificate, name="mx.a.test"):
        """curl over implicit TLS to name with certificate (--cert and --key, or none); its
        exit code."""
        with tempfile.NamedTemporaryFile() as f:
            f.write(BODY)
            f.flush()
            return subprocess.run(
                ["curl", "-sS", "--max-time", "30", "--cacert", tls.authority(),
                 "--resolve", f"{name}:{server.port}:127.0.0.1", *certificate,
                 f"smtps://{name}:{server.port}", "--mail-from", "relay@client.test",
                 "--mail-rcpt", "b@a.test", "--upload-file", f.name],
                capture_output=True, timeout=60)

    def certificate(self, name):
        return ["--cert", made(name + ".pem"), "--key", made(name + ".key")]

    def test_the_subject_and_the_verdict_are_in_the_message_line(self):
        server = harness.Server("--tls-mode", "implicit", *chains("a-ec", "b"), "--tls-client-ca",
                                tls.authority())
        relay = {"subject": "CN=relay,O=Test", "verified": True}
        for certificate, name, told in ((self.certificate("relay"), "mx.a.test", relay),
                                        ([], "mx.a.test", None),
                                        (self.certificate("stranger"), "mx.a.test",
                                         {"subject": "CN=stranger", "verified": False}),
                                        (self.certificate("relay"), "mx.b.test", relay)):
            count = len(server.of("Message")) + 1
            sent = self.send(server, *certificate, name=name)
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.assertTrue(server.wait_for_count("Message", count, 30))
            self.assertEqual(server.of("Message")[-1]["tls"]["client"], told, (name, certificate))
        stopped(self, server)

    def test_a_session_with_a_client_certificate_resumes(self):
        server = harness.Server("--tls-mode", "implicit", *chains("a-ec"), "--tls-client-ca",
                                tls.authority())
        proc = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
                               "-CAfile", tls.authority(), "-tls1_2", "-reconnect",
                               *self.certificate("relay")],
                              input=b"", capture_output=True, timeout=30)
        self.assertIn(b"Reused, TLSv1.2", proc.stdout, proc.stderr)
        stopped(self, server)

    def test_required_a_certificate_that_does_not_verify_or_none_is_refused(self):
        server = harness.Server("--tls-mode", "implicit", *chains("a-ec"), "--tls-client-ca",
                                tls.authority(), "--require-client-cert")
        self.assertNotEqual(self.send(server, *self.certificate("stranger")).returncode, 0)
        self.assertNotEqual(self.send(server).returncode, 0)
        # TLS 1.3's own alert for a handshake without a certificate.
        proc = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
                               "-servername", "mx.a.test", "-CAfile", tls.authority(), "-tls1_3",
                               "-ign_eof"],
                              input=b"QUIT\r\n", capture_output=True, timeout=30)
        self.assertIn(b"alert certificate required", proc.stdout + proc.stderr)
        sent = self.send(server, *self.certificate("relay"))
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertTrue(server.wait_for_count("Message", 1, 30))
        self.assertEqual([m["tls"]["client"] for m in server.of("Message")],
                         [{"subject": "CN=relay,O=Test", "verified": True}])
        stopped(self, server)


class SettingsTest(unittest.TestCase):
    """The groups and the lowest version are the program's, whatever the system's policy says."""

    def test_groups_and_the_lowest_version(self):
        server = harness.Server("--tls-mode", "implicit", *chains("a-ec"), "--tls-groups",
                                "X25519", "--tls-min-version", "1.3")
        proc = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
                               "-CAfile", tls.authority()],
                              input=b"QUIT\r\n", capture_output=True, timeout=30)
        self.assertRegex(proc.stdout, rb"Server Temp Key: X25519")
        old = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.port}",
                              "-tls1_2"], input=b"QUIT\r\n", capture_output=True, timeout=30)
        self.assertNotEqual(old.returncode, 0)
        self.assertIn(b"alert protocol version", old.stdout + old.stderr)
        stopped(self, server)
        refused = subprocess.run([harness.BINARY, "--port", "0", *chains("a-ec"), "--tls-groups",
                                  "X25519:Nonsense"], capture_output=True, timeout=30)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn(b"TLS groups \"X25519:Nonsense\"", refused.stderr)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
