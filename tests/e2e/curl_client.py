"""End to end: curl uploads a message over smtp:// to the smtpserver program, in clear and with
--ssl-reqd (STARTTLS)."""
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness
import tls_harness as tls


class CurlTest(unittest.TestCase):
    def test_an_smtp_upload_is_delivered_byte_for_byte(self):
        server = harness.Server()
        try:
            text = b"Subject: from curl\r\n\r\nline one\r\n.leading dot\r\nlast\r\n"
            with tempfile.NamedTemporaryFile() as message:
                message.write(text)
                message.flush()
                subprocess.run(["curl", "-sS", "--max-time", "30",
                                f"smtp://127.0.0.1:{server.port}", "--mail-from", "c@example.com",
                                "--mail-rcpt", "d@example.com", "--upload-file", message.name],
                               check=True)
            self.assertTrue(server.wait_for_count("Connections", 2))
            [mail] = server.of("NewMailData")
            # curl declares the upload's size, offered SIZE after EHLO
            self.assertEqual(mail["from"], f"FROM:<c@example.com> SIZE={len(text)}")
            self.assertEqual(mail["to"], "TO:<d@example.com>")
            self.assertEqual(harness.as_bytes(mail["body"]), text[:-2])
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_three_mail_rcpt_each_get_the_upload(self):
        server = harness.Server()
        try:
            text = b"Subject: three from curl\r\n\r\none\r\n.two\r\nthree\r\n"
            rcpts = []
            for recipient in harness.THREE:
                rcpts += ["--mail-rcpt", recipient]
            with tempfile.NamedTemporaryFile() as message:
                message.write(text)
                message.flush()
                # check: curl exits non-zero if any recipient or the message is refused
                subprocess.run(["curl", "-sS", "--max-time", "30",
                                f"smtp://127.0.0.1:{server.port}", "--mail-from", "c@example.com",
                                *rcpts, "--upload-file", message.name], check=True)
            harness.check_each_recipient(self, server, "c@example.com", harness.THREE, text[:-2],
                                         f" SIZE={len(text)}")
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_ssl_reqd_upgrades_with_starttls_and_the_upload_arrives_byte_for_byte(self):
        # The server refuses MAIL in clear: what arrives came after STARTTLS.
        server = tls.TlsServer("starttls", "--require-tls")
        try:
            text = b"Subject: curl over STARTTLS\r\n\r\none\r\n.leading dot\r\nlast\r\n"
            with tempfile.NamedTemporaryFile() as message:
                message.write(text)
                message.flush()
                run = subprocess.run(["curl", "-sS", "-v", "--max-time", "30", "--ssl-reqd",
                                      "--cacert", tls.authority(),
                                      f"smtp://127.0.0.1:{server.port}",
                                      "--mail-from", "c@example.com",
                                      "--mail-rcpt", "d@example.com",
                                      "--upload-file", message.name],
                                     check=True, capture_output=True)
            self.assertIn(b"> STARTTLS", run.stderr)
            self.assertIn(b"SSL certificate verify ok", run.stderr)
            harness.check_each_recipient(self, server.server, "c@example.com", ["d@example.com"],
                                         text[:-2], f" SIZE={len(text)}")
        finally:
            server.stop(self)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
