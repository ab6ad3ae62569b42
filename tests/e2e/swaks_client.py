"""End to end: swaks sends mail to the smtpserver program, by event and into the spool, in clear
and over TLS (STARTTLS and implicit)."""
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness
import tls_harness as tls


def swaks(port, *extra):
    return subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--from", "s@example.com",
                           "--to", "t@example.com", "--timeout", "30", *extra],
                          check=True, capture_output=True)


class SwaksTest(unittest.TestCase):
    def test_a_message_from_swaks_is_delivered(self):
        server = harness.Server()
        try:
            run = swaks(server.port, "--header", "Subject: swaks test", "--body", "Body by swaks.")
            self.assertIn(b"250 2.0.0 OK Mail received", run.stdout)
            self.assertIn(b"221 2.0.0 Goodbye", run.stdout)
            self.assertTrue(server.wait_for_count("Connections", 2))
            [mail] = server.of("NewMailData")
            self.assertEqual(mail["from"], "FROM:<s@example.com>")
            self.assertEqual(mail["to"], "TO:<t@example.com>")
            body = harness.as_bytes(mail["body"])
            self.assertIn(b"Subject: swaks test\r\n", body)
            # swaks ends its body with two line ends; the marker's own CR LF is not the message's.
            self.assertTrue(body.endswith(b"\r\n\r\nBody by swaks.\r\n\r\n"), body)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_spooled_messages_from_swaks_are_files_announced_once_each(self):
        server = harness.Server(spool=True)
        try:
            for n in range(5):
                swaks(server.port, "--body", f"message {n}")
            self.assertTrue(server.wait_for_count("NewMailFile", 5))
            paths = [harness.as_bytes(e["path"]).decode() for e in server.of("NewMailFile")]
            self.assertEqual(len(set(paths)), 5)
            bodies = []
            for path in paths:
                with open(path, "rb") as f:
                    data = f.read()
                self.assertTrue(data.startswith(b"FROM:<s@example.com>\r\nTO:<t@example.com>\r\n"))
                bodies.append(data.split(b"\r\n\r\n", 1)[1])  # after the headers
            # the body, swaks' two line ends, and the CR LF that ends every spool file
            want = [f"message {n}\r\n\r\n\r\n".encode() for n in range(5)]
            self.assertEqual(sorted(bodies), want)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_to_three_addresses_each_get_the_message(self):
        server = harness.Server()
        try:
            text = b"From: s@example.com\r\nSubject: swaks to three\r\n\r\none\r\n.dot\r\nend\r\n"
            with tempfile.NamedTemporaryFile() as data:
                data.write(text)
                data.flush()
                run = subprocess.run(
                    ["swaks", "--server", f"127.0.0.1:{server.port}", "--from", "s@example.com",
                     "--to", ",".join(harness.THREE), "--data", data.name, "--timeout", "30"],
                    check=True, capture_output=True)
            replies = run.stdout.decode(errors="replace")
            self.assertIn("<-  250 ENHANCEDSTATUSCODES", replies)  # the EHLO reply's last line
            self.assertEqual(replies.count("<-  250 2.1.0 Ok"), 1, replies)  # MAIL
            self.assertEqual(replies.count("<-  250 2.1.5 Ok"), 3, replies)  # RCPTs
            self.assertIn("<-  250 2.0.0 OK Mail received", replies)
            self.assertNotIn("452 Too many recipients", replies)
            # swaks puts a line end of its own before the marker: the text arrives whole.
            harness.check_each_recipient(self, server, "s@example.com", harness.THREE, text)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_a_pipelined_session_over_ehlo_is_answered_in_order(self):
        server = harness.Server()
        try:
            text = b"Subject: pipelined\r\n\r\n\xc3\xa9t\xc3\xa9\r\n.dot\r\n"
            with tempfile.NamedTemporaryFile() as data:
                data.write(text)
                data.flush()
                run = swaks(server.port, "--pipeline", "--data", data.name, "--to",
                            ",".join(harness.THREE))
            replies = run.stdout.decode(errors="replace")
            self.assertIn("250-PIPELINING", replies)
            self.assertIn("<-  250 2.0.0 OK Mail received", replies)
            self.assertNotIn("<** ", replies)  # swaks marks every reply it takes as an error so
            harness.check_each_recipient(self, server, "s@example.com", harness.THREE, text)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


class SwaksTlsTest(unittest.TestCase):
    def test_tls_and_tlsc_deliver_over_a_verified_tls_session_byte_for_byte(self):
        # --tls: STARTTLS, required; --tlsc: TLS from the first byte. The server refuses MAIL in
        # clear, so what arrives came encrypted.
        text = b"Subject: swaks over TLS\r\n\r\n\xc3\xa9t\xc3\xa9\r\n.dot\r\nlast\r\n"
        for mode, flag in (("starttls", "--tls"), ("implicit", "--tlsc")):
            with self.subTest(flag):
                server = tls.TlsServer(mode, "--require-tls")
                try:
                    with tempfile.NamedTemporaryFile() as data:
                        data.write(text)
                        data.flush()
                        run = swaks(server.port, flag, "--tls-verify", "--tls-ca-path",
                                    tls.authority(), "--data", "@" + data.name)
                    transcript = run.stdout.decode(errors="replace")
                    self.assertIn("=== TLS started with cipher TLSv1.3", transcript)
                    self.assertIn('=== TLS peer DN="/CN=first"', transcript)
                    self.assertIn(" ~> MAIL FROM:<s@example.com>", transcript)  # encrypted
                    self.assertIn("<~  250 2.0.0 OK Mail received", transcript)
                    self.assertEqual(("<-  220 2.0.0 Ready to start TLS" in transcript), flag == "--tls")
                    harness.check_each_recipient(self, server.server, "s@example.com",
                                                 ["t@example.com"], text)
                finally:
                    server.stop(self)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
