"""End to end: real TLS clients (Python smtplib and ssl, curl, openssl s_client) against the
smtpserver program, with certificates of a test authority made with the openssl command (see
tls_harness); each encrypted session the server ends, it ends with close_notify."""
import os
import re
import signal
import smtplib
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import smtpserver_harness as harness
import tls_harness as tls
from tls_harness import TlsServer, client_context, peer_name


BODY = b"Subject: over TLS\r\n\r\nHello, encrypted.\r\n.leading dot\r\n"


class ImplicitTlsTest(unittest.TestCase):
    def setUp(self):
        self.tls = TlsServer("implicit")
        self.server = self.tls.server

    def tearDown(self):
        self.tls.stop(self)

    def delivered(self, count=1):
        self.assertTrue(self.server.wait_for(
            lambda: len(self.server.of("NewMailData")) >= count, 30))
        return self.server.of("NewMailData")

    def test_smtplib_smtp_ssl_delivers_the_message_byte_for_byte(self):
        with smtplib.SMTP_SSL("127.0.0.1", self.server.port, context=client_context(),
                              timeout=30) as client:
            self.assertEqual(peer_name(client.sock), "first")
            self.assertEqual(client.sock.version(), "TLSv1.3")
            client.sendmail("a@example.com", ["b@example.com"], BODY)
        [mail] = self.delivered()
        self.assertEqual(harness.as_bytes(mail["body"]), BODY[:-2])
        self.assertEqual(mail["to"], "TO:<b@example.com>")

    def test_curl_smtps_delivers_the_message_byte_for_byte(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(BODY)
            f.flush()
            subprocess.run(["curl", "-sS", "--max-time", "30",
                            "--cacert", tls.authority(),
                            f"smtps://127.0.0.1:{self.server.port}",
                            "--mail-from", "c@example.com", "--mail-rcpt", "d@example.com",
                            "--upload-file", f.name], check=True, capture_output=True)
        [mail] = self.delivered()
        self.assertEqual(harness.as_bytes(mail["body"]), BODY[:-2])

    def test_a_client_offering_only_tls_1_0_is_refused(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as raw:
            with self.assertRaises(ssl.SSLError) as refused:
                context.wrap_socket(raw)
        self.assertIn("PROTOCOL_VERSION", str(refused.exception).upper().replace(" ", "_"))
        # The program asks Connect after the handshake: the failed one was never a session, and
        # the next client's is the only one counted.
        with client_context().wrap_socket(socket.create_connection(("127.0.0.1", self.server.port)),
                                          server_hostname="127.0.0.1"):
            pass
        self.assertTrue(self.server.wait_for(
            lambda: [x["sessions"] for x in self.server.of("Connections")] == [1, 0], 30))
        self.assertEqual(len(self.server.of("Connect")), 1)

    def test_sighup_reloads_the_certificate_for_new_handshakes_only(self):
        context = client_context()
        before = context.wrap_socket(socket.create_connection(("127.0.0.1", self.server.port)),
                                     server_hostname="127.0.0.1")
        before.settimeout(30)
        self.assertEqual(peer_name(before), "first")
        self.tls.use("second")
        self.server.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 30
        while True:  # the signal is handled on the server's own time
            with smtplib.SMTP_SSL("127.0.0.1", self.server.port, context=context,
                                  timeout=30) as after:
                if peer_name(after.sock) == "second":
                    break
            self.assertLess(time.time(), deadline, "the reload never took effect")
            time.sleep(0.1)
        # A reload that fails keeps the certificate and says why.
        with open(self.tls.cert, "w") as f:
            f.write("not a certificate\n")
        self.server.proc.send_signal(signal.SIGHUP)
        self.assertTrue(self.server.wait_for(lambda: b"TLS reload failed" in self.server.stderr,
                                             30), "the failed reload was never reported")
        with smtplib.SMTP_SSL("127.0.0.1", self.server.port, context=context,
                              timeout=30) as after:
            self.assertEqual(peer_name(after.sock), "second")
        # The session encrypted before both reloads goes on under its own certificate.
        data = before.recv(4096)
        while not data.endswith(b"220 SMTP Server ready\r\n"):
            data += before.recv(4096)
        before.sendall(b"QUIT\r\n")
        self.assertEqual(before.recv(4096), b"221 Goodbye\r\n")
        before.close()
        code = self.server.stop()
        self.assertEqual(code, 0)
        self.assertIn(b"TLS reload failed", self.server.stderr)
        self.assertIn(self.tls.cert.encode(), self.server.stderr)
        self.server.stop = lambda: 0  # stopped already

    def test_a_certificate_that_is_a_fifo_is_refused_and_holds_up_nobody(self):
        # A FIFO blocks whoever opens it until a writer comes: a reload must not wait for one.
        os.remove(self.tls.cert)
        os.mkfifo(self.tls.cert)
        self.server.proc.send_signal(signal.SIGHUP)
        refusal = f"TLS certificate chain file {self.tls.cert} cannot be used: it is a FIFO, " \
                  "not a regular file".encode()
        self.assertTrue(self.server.wait_for(lambda: refusal in self.server.stderr, 30),
                        self.server.stderr)
        with smtplib.SMTP_SSL("127.0.0.1", self.server.port, context=client_context(),
                              timeout=30) as after:
            self.assertEqual(peer_name(after.sock), "first")
            self.assertEqual(after.noop()[0], 250)
        # Nor does it start a server: refused at once, with the reason.
        started = subprocess.run([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                                  "--tls-cert", self.tls.cert, "--tls-key", self.tls.key],
                                 capture_output=True, timeout=30)
        self.assertEqual(started.returncode, 1, started.stderr)
        self.assertIn(refusal, started.stderr)


class StartTlsTest(unittest.TestCase):
    def setUp(self):
        self.tls = TlsServer("starttls", "--require-tls")
        self.server = self.tls.server

    def tearDown(self):
        self.tls.stop(self)

    def test_smtplib_starttls_delivers_and_mail_in_clear_is_refused(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            client.ehlo()
            self.assertTrue(client.has_extn("starttls"))
            self.assertEqual(client.mail("a@example.com")[0], 530)
            client.starttls(context=client_context())
            self.assertEqual(peer_name(client.sock), "first")
            client.ehlo()
            self.assertFalse(client.has_extn("starttls"))
            client.sendmail("a@example.com", ["b@example.com"], BODY)
        self.assertTrue(self.server.wait_for(lambda: self.server.of("NewMailData"), 30))
        [mail] = self.server.of("NewMailData")
        self.assertEqual(harness.as_bytes(mail["body"]), BODY[:-2])
        self.assertEqual(mail["from"], f"FROM:<a@example.com> size={len(BODY)}")

    def test_commands_written_with_starttls_are_never_read(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as raw:
            reader = raw.makefile("rb")
            while not reader.readline().startswith(b"220 "):
                pass
            raw.sendall(b"EHLO x\r\n")
            while not reader.readline().startswith(b"250 "):
                pass
            raw.sendall(b"STARTTLS\r\nMAIL FROM:<evil@example.com>\r\nRCPT TO:<b@x>\r\n")
            self.assertEqual(reader.readline(), b"220 2.0.0 Ready to start TLS\r\n")
            encrypted = client_context().wrap_socket(raw, server_hostname="127.0.0.1")
            encrypted.sendall(b"RCPT TO:<b@example.com>\r\nQUIT\r\n")
            replies = b""
            while not replies.endswith(b"221 Goodbye\r\n"):
                data = encrypted.recv(4096)
                if not data:
                    break
                replies += data
        # Neither MAIL nor RCPT of the clear text was answered or run; the encrypted session's
        # own RCPT is served (as in a session without EHLO).
        self.assertEqual(replies, b"250 Ok\r\n221 Goodbye\r\n")
        self.assertEqual(self.server.of("NewMailData"), [])

    def test_openssl_s_client_starttls_smtp(self):
        proc = subprocess.run(["openssl", "s_client", "-starttls", "smtp", "-connect",
                               f"127.0.0.1:{self.server.port}", "-CAfile",
                               tls.authority(), "-verify_return_error", "-quiet", "-ign_eof"],
                              input=b"EHLO x\r\nQUIT\r\n", capture_output=True, timeout=30)
        # After the EHLO in the encrypted session the codes are back.
        self.assertIn(b"221 2.0.0 Goodbye", proc.stdout, proc.stderr)


class SessionTlsTest(unittest.TestCase):
    """The Message line tells the protocol and cipher that Python's ssl reports for the client."""

    def messages(self, server, count):
        self.assertTrue(server.wait_for(lambda: len(server.of("Message")) >= count, 30))
        return [m["tls"] for m in server.of("Message")]

    def test_implicit_tls_at_each_protocol(self):
        tls = TlsServer("implicit")
        reported = []
        for highest in (None, ssl.TLSVersion.TLSv1_2):
            context = client_context()
            if highest:
                context.maximum_version = highest
            with smtplib.SMTP_SSL("127.0.0.1", tls.server.port, context=context,
                                  timeout=30) as client:
                reported.append({"protocol": client.sock.version(),
                                 "cipher": client.sock.cipher()[0], "client": None})
                client.sendmail("a@example.com", ["b@example.com"], BODY)
        self.assertEqual([r["protocol"] for r in reported], ["TLSv1.3", "TLSv1.2"])
        self.assertEqual(self.messages(tls.server, 2), reported)
        tls.stop(self)

    def test_starttls_and_a_session_in_clear(self):
        tls = TlsServer("starttls")
        with smtplib.SMTP("127.0.0.1", tls.server.port, timeout=30) as client:
            client.sendmail("a@example.com", ["b@example.com"], BODY)  # in clear
            client.starttls(context=client_context())
            reported = {"protocol": client.sock.version(), "cipher": client.sock.cipher()[0],
                        "client": None}
            client.sendmail("a@example.com", ["b@example.com"], BODY)
        self.assertEqual(self.messages(tls.server, 2), [None, reported])
        tls.stop(self)


class CloseNotifyTest(unittest.TestCase):
    """However the server ends an encrypted session, the client reads an orderly end of TLS
    (close_notify), not just the end of TCP (which Python's ssl raises as SSLEOFError here)."""

    def starttls(self, port):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        tls.read_until(raw, b"220 SMTP Server ready\r\n")
        raw.sendall(b"EHLO client.example\r\n")
        self.assertIn(b"STARTTLS\r\n", tls.read_reply(raw))
        raw.sendall(b"STARTTLS\r\n")
        self.assertEqual(tls.read_reply(raw), b"220 2.0.0 Ready to start TLS\r\n")
        return client_context().wrap_socket(raw, server_hostname="127.0.0.1",
                                            suppress_ragged_eofs=False)

    def test_after_quit_the_inactivity_reply_and_the_programs_end(self):
        def quit_(sock, server):
            sock.sendall(b"QUIT\r\n")

        def terminate(sock, server):
            sock.sendall(b"NOOP\r\n")
            self.assertEqual(tls.read_until(sock, b"\r\n"), b"250 Ok\r\n")
            # The first signal stops listening, the second ends the open sessions at once, with
            # the 421 line (sent once the first is heard: two at once may arrive as one).
            server.server.proc.send_signal(signal.SIGTERM)
            self.assertTrue(server.server.wait_for(lambda: server.server.of("Shutdown"), 30))
            server.server.proc.send_signal(signal.SIGTERM)

        # The countdown covers the handshake: a shorter one cuts a client that a loaded machine
        # keeps from its handshake for a moment, before any greeting or 421.
        cases = [("QUIT, implicit TLS", "implicit", [], quit_, b"221 Goodbye\r\n"),
                 ("QUIT after STARTTLS", "starttls", [], quit_, b"221 Goodbye\r\n"),
                 ("inactivity", "implicit", ["--timeout", "5"], None, b"421 Timeout\r\n"),
                 ("the program ends", "implicit", [], terminate,
                  b"421 Service shutting down\r\n")]
        for name, mode, options, act, last in cases:
            with self.subTest(name):
                server = TlsServer(mode, *options)
                try:
                    if mode == "implicit":
                        sock = tls.connect_implicit(server.port)
                    else:
                        sock = self.starttls(server.port)
                    with sock:
                        if act:
                            act(sock, server)
                        self.assertEqual(tls.read_to_close_notify(sock), last)
                finally:
                    server.stop(self, ending=act is terminate)

    def test_unwrap_after_the_221_returns_the_clear_connection(self):
        # Python's own orderly close: its close_notify, answered by the server's.
        server = TlsServer("implicit")
        try:
            with tls.connect_implicit(server.port) as sock:
                sock.sendall(b"QUIT\r\n")
                self.assertEqual(tls.read_until(sock, b"\r\n"), b"221 Goodbye\r\n")
                clear = sock.unwrap()
                self.assertEqual(clear.recv(100), b"")  # then TCP's end
                clear.close()
        finally:
            server.stop(self)

    def test_openssl_s_client_sees_the_servers_close_notify(self):
        server = TlsServer("starttls")
        try:
            proc = subprocess.run(["openssl", "s_client", "-starttls", "smtp", "-connect",
                                   f"127.0.0.1:{server.port}", "-CAfile", tls.authority(),
                                   "-verify_return_error", "-ign_eof", "-msg"],
                                  input=b"QUIT\r\n", capture_output=True, timeout=30)
            self.assertIn(b"221 Goodbye", proc.stdout, proc.stderr)
            # -msg shows each record; the server's warning alert 0 is its close_notify.
            self.assertIsNotNone(
                re.search(rb"<<< TLS 1.3, Alert \[length 0002\], warning close_notify",
                          proc.stdout), proc.stdout[-600:])
        finally:
            server.stop(self)


class UnusableCertificateTest(unittest.TestCase):
    def test_a_key_of_another_certificate_ends_the_program_naming_it(self):
        key = tls.path("second.key")
        proc = subprocess.run([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                               "--tls-cert", tls.path("first.pem"), "--tls-key", key,
                               "--tls-mode", "implicit"], capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(key.encode(), proc.stderr)
        self.assertIn(b"key values mismatch", proc.stderr)
        self.assertNotIn(b"Startup", proc.stdout)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
