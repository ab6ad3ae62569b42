"""End to end: the smtpserver Python module over the control module, and examples/python_host.py
built on it, receiving from Python's smtplib; errors as exceptions; Ctrl-C and SIGTERM end run();
the Message event and TLS with real TLS clients (certificates of the shared test authority).

python_module.py path/to/libsmtpserver.so (the module itself comes from PYTHONPATH)
"""
import os
import re
import shutil
import socket
import signal
import smtplib
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

import smtpserver
import tls_harness

LIBRARY = None
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python_host.py")


class Recorder(smtpserver.Server):
    events: list

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.events = []

    def NewMailData(self, sender, recipient, body):
        self.events.append(("NewMailData", sender, recipient, body))
        self.stop()

    def Startup(self):
        self.events.append(("Startup",))

    def Connections(self, sessions):
        self.events.append(("Connections", sessions))


def send_later(port, body):
    def send():
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            client.sendmail("a@example.com", ["b@example.com"], body)
    thread = threading.Thread(target=send)
    thread.start()
    return thread


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.server = Recorder(LIBRARY)
        self.server.ServerPort = 0
        self.server.LocalIP = "127.0.0.1"

    def tearDown(self):
        self.server.close()

    def test_a_message_from_smtplib_reaches_the_event_method(self):
        self.server.ServerListen()
        sender = send_later(self.server.listening_port, b"Subject: hi\r\n\r\n.dot\r\n\xff\r\n")
        self.server.run(timeout=30)
        self.finish(sender)
        self.assertEqual(self.server.events, [
            ("Startup",), ("Connections", 1),
            ("NewMailData", "FROM:<a@example.com> size=24", "TO:<b@example.com>",
             b"Subject: hi\r\n\r\n.dot\r\n\xff"),
            ("Connections", 0)])

    def test_open_connections_counts_a_client_from_its_connect_to_its_hang_up(self):
        self.server.ServerListen()
        self.assertEqual(self.server.open_connections, 0)
        with socket.create_connection(("127.0.0.1", self.server.listening_port), timeout=30):
            while self.server.open_connections == 0:
                self.server.run(timeout=0.05)
            self.assertEqual(self.server.open_connections, 1)
        while self.server.open_connections == 1:  # its hang-up, read in a turn
            self.server.run(timeout=0.05)
        self.assertEqual(self.server.open_connections, 0)

    def test_properties_read_back_and_true_is_minus_one(self):
        self.server.SaveMessage = True
        self.server.IncommingPath = "/var/spool/x/"
        self.assertIs(self.server.SaveMessage, True)
        self.assertEqual(self.server.IncommingPath, "/var/spool/x/")
        self.assertEqual(self.server.ServerPort, 0)
        self.server.SaveMessage = False
        self.assertIs(self.server.SaveMessage, False)

    def test_a_failing_call_raises_with_the_reason(self):
        self.server.Timeout = 40
        with self.assertRaises(smtpserver.SMTPServerError) as caught:
            self.server.ServerListen()
        self.assertIn("Timeout", str(caught.exception))
        self.assertLess(caught.exception.status, 0)

    def test_an_exception_in_an_event_method_is_logged_and_run_goes_on(self):
        def fail(*_):
            self.server.stop()
            raise ValueError("the host's own failure")
        self.server.NewMailData = fail
        self.server.ServerListen()
        sender = send_later(self.server.listening_port, b"x\r\n")
        with self.assertLogs("smtpserver", "ERROR") as log:
            self.server.run(timeout=30)
        self.finish(sender)
        self.assertIn("NewMailData handler failed", log.output[0])
        self.assertIn("ValueError: the host's own failure", log.output[0])

    def test_an_exception_that_is_no_exception_comes_out_of_run(self):
        def leave(*_):
            raise SystemExit(3)
        self.server.NewMailData = leave
        self.server.ServerListen()
        sender = send_later(self.server.listening_port, b"x\r\n")
        with self.assertRaises(SystemExit), self.assertLogs("smtpserver", "ERROR"):
            self.server.run(timeout=30)
        self.finish(sender)

    def finish(self, sender):
        """The loop runs on until the client has heard its QUIT answered."""
        while sender.is_alive():
            self.server.run(timeout=0.05)
        sender.join()


class Envelopes(smtpserver.Server):
    """Keeps each envelope and answers with refusal (None: accepts; an exception: raised)."""

    envelopes: list
    delivered: list
    refusal: object

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.envelopes = []
        self.delivered = []
        self.refusal = None

    def Message(self, envelope):
        self.envelopes.append(envelope)
        if isinstance(self.refusal, Exception):
            raise self.refusal
        return self.refusal

    def NewMailData(self, sender, recipient, body):
        self.delivered.append(body)


class MessageAndTlsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-python-tls-")
        self.first = tls_harness.path("first.pem"), tls_harness.path("first.key")
        self.second = tls_harness.path("second.pem"), tls_harness.path("second.key")
        # The files the server is given; a reload reads them anew.
        self.cert, self.key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        self.use(self.first)
        self.server = Envelopes(LIBRARY)
        self.server.ServerPort = 0
        self.server.LocalIP = "127.0.0.1"

    def tearDown(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def use(self, pair):
        shutil.copy(pair[0], self.cert)
        shutil.copy(pair[1], self.key)

    def context(self, highest=None):
        context = tls_harness.client_context()
        if highest:
            context.maximum_version = highest
        return context

    def serve(self, client):
        """Runs client(port) on a thread while the loop runs; returns what it returned."""
        result, port = [], self.server.listening_port  # read here: the server's own thread
        thread = threading.Thread(target=lambda: result.append(client(port)))
        thread.start()
        while thread.is_alive():
            self.server.run(timeout=0.05)
        thread.join()
        self.assertEqual(len(result), 1, "the client failed")
        return result[0]

    def test_settings_read_back_and_what_cannot_be_meant_is_refused(self):
        self.assertEqual(self.server.tls, smtpserver.TlsSettings())
        self.server.tls = smtpserver.TlsSettings(self.cert, self.key, "implicit", True)
        self.assertEqual(self.server.tls, smtpserver.TlsSettings(self.cert, self.key, "implicit",
                                                                 True))
        every = smtpserver.TlsSettings(self.cert, self.key, "starttls", False,
                                       ((self.cert, self.key),), "/tls/dir", self.cert, True,
                                       "X25519", "1.3")
        self.server.tls = every
        self.assertEqual(self.server.tls, every)
        with self.assertRaisesRegex(ValueError, "'1.2' or '1.3'"):
            self.server.tls = every._replace(min_version="1.1")
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "colons"):
            self.server.tls = every._replace(groups="X25519,P-256")
        self.assertEqual(self.server.tls, every)  # as it was
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "go together"):
            self.server.tls = every._replace(key_file="", groups="X25519:P-256")
        self.assertEqual(self.server.tls, every)  # the options as they were too
        self.server.tls = smtpserver.TlsSettings(self.cert, self.key, "implicit", True)
        with self.assertRaisesRegex(ValueError, "'starttls' or 'implicit'"):
            self.server.tls = smtpserver.TlsSettings(self.cert, self.key, "sometimes")
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "go together"):
            self.server.tls = smtpserver.TlsSettings(self.cert)
        self.assertEqual(self.server.tls.mode, "implicit")  # as it was
        self.server.tls = smtpserver.TlsSettings()
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "no certificate chain file"):
            self.server.reload_tls_certificate()

    def test_proxy_from_reads_back_and_the_headers_client_is_the_envelopes(self):
        self.assertEqual(self.server.proxy_from, [])
        self.server.proxy_from = ["127.0.0.1", "::1"]
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "no IP address or network"):
            self.server.proxy_from = ["127.0.0.1", "balancer.example"]
        self.assertEqual(self.server.proxy_from, ["127.0.0.1", "::1"])  # as it was
        self.server.ServerListen()

        def client(port):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(b"PROXY TCP4 203.0.113.7 198.51.100.1 40001 25\r\nHELO x\r\n"
                          b"MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nvia\r\n.\r\nQUIT\r\n")
                replies = b""
                while chunk := s.recv(4096):
                    replies += chunk
                return replies
        self.assertIn(b"250 OK Mail received", self.serve(client))
        [envelope] = self.server.envelopes
        self.assertEqual((envelope.client_address, envelope.client_port), ("203.0.113.7", 40001))
        self.server.proxy_from = []
        self.assertEqual(self.server.proxy_from, [])

    def test_the_envelope_tells_the_protocol_and_cipher_pythons_ssl_reports(self):
        self.server.tls = smtpserver.TlsSettings(self.cert, self.key)  # STARTTLS
        self.server.ServerListen()

        def client(port):
            reported = []
            for highest in (None, ssl.TLSVersion.TLSv1_2):
                with smtplib.SMTP("127.0.0.1", port, timeout=30) as smtp:
                    smtp.starttls(context=self.context(highest))
                    reported.append((smtp.sock.version(), smtp.sock.cipher()[0]))
                    smtp.sendmail("a@example.com", ["b@example.com"], b"encrypted\r\n")
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as smtp:
                smtp.sendmail("a@example.com", ["b@example.com"], b"in clear\r\n")
            return reported
        reported = self.serve(client)
        self.assertEqual([r[0] for r in reported], ["TLSv1.3", "TLSv1.2"])
        seen = [(e.tls_protocol, e.tls_cipher) for e in self.server.envelopes]
        self.assertEqual(seen, reported + [("", "")])
        e = self.server.envelopes[0]
        self.assertEqual((e.session, e.client_address, e.server_port, e.extended, e.sender_path),
                         (1, "127.0.0.1", self.server.listening_port, True, "a@example.com"))
        self.assertEqual(e.recipients, [("TO:<b@example.com>", "b@example.com")])
        self.assertEqual(e.parameters, [("size", "11")])
        self.assertEqual((e.body, e.user), (b"encrypted", ""))
        self.assertEqual(self.server.delivered, [b"encrypted", b"encrypted", b"in clear"])

    def test_a_refusal_of_the_message_method_reaches_the_client(self):
        self.server.tls = smtpserver.TlsSettings(self.cert, self.key, "implicit")
        self.server.ServerListen()
        self.server.refusal = "550 No such user here"

        def client(port):
            with smtplib.SMTP_SSL("127.0.0.1", port, context=self.context(), timeout=30) as smtp:
                try:
                    smtp.sendmail("a@example.com", ["b@example.com"], b"x\r\n")
                except smtplib.SMTPDataError as refused:
                    return refused.smtp_code, refused.smtp_error
        self.assertEqual(self.serve(client), (550, b"No such user here"))
        self.assertEqual(self.server.envelopes[0].tls_protocol, "TLSv1.3")
        self.assertEqual(self.server.delivered, [])

    def test_replies_read_back_and_the_message_methods_code_goes_where_negotiated(self):
        self.assertEqual(self.server.replies, smtpserver.ReplySettings())
        self.server.replies = smtpserver.ReplySettings(True, "py.example.test")
        for bad in ("py example", "pý.example.test"):
            with self.assertRaisesRegex(smtpserver.SMTPServerError, "printable ASCII"):
                self.server.replies = smtpserver.ReplySettings(True, bad)
        self.assertEqual(self.server.replies, (True, "py.example.test"))  # as it was
        self.server.ServerListen()
        self.server.refusal = "550 5.7.1 Not here"

        def client(port):
            seen = []
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as smtp:
                seen.append(smtp.ehlo()[1].split(b"\n")[0])
                try:
                    smtp.sendmail("a@example.com", ["b@example.com"], b"x\r\n")
                except smtplib.SMTPDataError as refused:
                    seen.append((refused.smtp_code, refused.smtp_error))
                smtp.helo("x")
                seen.append(smtp.docmd("DATA"))
                smtp.send(b"x\r\n.\r\n")
                seen.append(smtp.getreply())
            return seen
        self.assertEqual(self.serve(client),
                         [b"py.example.test Zarvel SMTP OCX v1.0", (550, b"5.7.1 Not here"),
                          (354, b"Start mail input; end with <CRLF>.<CRLF>"),
                          (550, b"Not here")])

    def test_lmtp_reads_back_and_smtplibs_lmtp_client_delivers(self):
        self.assertFalse(self.server.lmtp)
        self.server.lmtp = True
        self.assertTrue(self.server.lmtp)
        self.server.ServerListen()

        def client(port):
            with smtplib.LMTP("127.0.0.1", port, timeout=30) as lmtp:
                refused = lmtp.sendmail("a@example.com", ["b@example.com"], b"last hop\r\n")
                return refused, lmtp.has_extn("enhancedstatuscodes"), lmtp.docmd("HELO", "x")
        self.assertEqual(self.serve(client),
                         ({}, True, (500, b"5.5.2 Syntax error, command unrecognized")))
        self.assertEqual(self.server.delivered, [b"last hop"])

    def test_a_reload_serves_new_handshakes_and_a_failed_one_says_why(self):
        self.server.tls = smtpserver.TlsSettings(self.cert, self.key, "implicit")
        self.server.ServerListen()

        def name(port):
            with smtplib.SMTP_SSL("127.0.0.1", port, context=self.context(), timeout=30) as smtp:
                return dict(x[0] for x in smtp.sock.getpeercert()["subject"])["commonName"]
        self.assertEqual(self.serve(name), "first")
        self.use(self.second)
        self.server.reload_tls_certificate()
        self.assertEqual(self.serve(name), "second")
        with open(self.cert, "w") as f:
            f.write("not a certificate\n")
        with self.assertRaises(smtpserver.SMTPServerError) as failed:
            self.server.reload_tls_certificate()
        self.assertIn(self.cert, str(failed.exception))
        self.assertIn("no start line", str(failed.exception))
        self.assertEqual(failed.exception.status, -0x7FF5FFB5)  # SMTPSERVER_E_FILE
        self.assertEqual(self.serve(name), "second")  # the certificate in use stays

    def test_a_certificate_that_cannot_be_used_fails_server_listen(self):
        self.server.tls = smtpserver.TlsSettings(self.cert, self.second[1])  # another's key
        with self.assertRaises(smtpserver.SMTPServerError) as failed:
            self.server.ServerListen()
        self.assertIn(self.second[1], str(failed.exception))
        self.assertIn("key values mismatch", str(failed.exception))
        self.assertEqual(self.server.listening_port, 0)


class ExampleTest(unittest.TestCase):
    def start(self):
        # SIGINT as a terminal gives it, even where this test was started with it ignored (a
        # background job's), which the child would inherit and keep.
        host = subprocess.Popen([sys.executable, EXAMPLE, "--library", LIBRARY, "0"],
                                stdout=subprocess.PIPE, text=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        port = int(re.fullmatch(r"listening on (\d+)\n", host.stdout.readline()).group(1))
        return host, port

    def test_the_example_prints_a_message_and_each_signal_ends_run(self):
        for stop in (signal.SIGINT, signal.SIGTERM):
            host, port = self.start()
            send_later(port, b"Subject: x\r\n\r\nhello\r\n").join()
            # smtplib declares the message's size after EHLO; the sender text keeps it
            self.assertEqual(host.stdout.readline(),
                             "FROM:<a@example.com> size=21 TO:<b@example.com>\n")
            host.send_signal(stop)
            self.assertEqual(host.wait(timeout=10), 0)
            self.assertEqual(host.stdout.read(),
                             f"Subject: x\n\nhello\nstopped by {stop.name}\n")
            host.stdout.close()


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main()
