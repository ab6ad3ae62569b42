"""End to end: nodemailer (npm) sends a message to To, Cc and Bcc to the smtpserver program, in
clear and over TLS (requireTLS: STARTTLS; secure: TLS from the first byte).

nodemailer_client.py SMTPSERVER NODE_MODULES: NODE_MODULES is where scripts/npm-install put it.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import unittest

import smtpserver_harness as harness
import tls_harness as tls

NODE_MODULES = None


class NodemailerTest(unittest.TestCase):
    def send(self, server, *mode):
        """Runs nodemailer_client.js against server; returns its report."""
        node = shutil.which("node") or shutil.which("nodejs")
        self.assertIsNotNone(node, "node is not installed (scripts/setup installs it)")
        self.assertTrue(os.path.isdir(os.path.join(NODE_MODULES, "nodemailer")),
                        f"no nodemailer in {NODE_MODULES} (scripts/npm-install puts it there)")
        run = subprocess.run(
            [node, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "nodemailer_client.js"), str(server.port), *mode],
            env=dict(os.environ, NODE_PATH=NODE_MODULES), capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        return json.loads(run.stdout)

    def test_an_8bit_body_arrives_as_sent(self):
        server = harness.Server()
        try:
            report = self.send(server, "8bit")
            self.assertEqual(report["accepted"], ["to@example.net"])
            self.assertEqual(report["response"], "250 2.0.0 OK Mail received")
            sent = base64.b64decode(report["message"])
            self.assertIn("\u00e9t\u00e9".encode(), sent)
            self.assertTrue(server.wait_for_count("NewMailData", 1))
            [mail] = server.of("NewMailData")
            # The bytes it was given arrive unchanged, 8-bit text included (the last CR LF is
            # the end-of-data marker's).
            self.assertEqual(harness.as_bytes(mail["body"]), sent[:-2])
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def check_three(self, server, report):
        """All three accepted, and each got what nodemailer built, byte for byte."""
        self.assertEqual(report["accepted"], list(harness.THREE))
        self.assertEqual(report["rejected"], [])
        self.assertEqual(report["response"], "250 2.0.0 OK Mail received")
        # What it built, less the Bcc line that only its stream transport keeps.
        built = base64.b64decode(report["message"])
        bcc = b"Bcc: bcc@example.net\r\n"
        self.assertEqual(built.count(bcc), 1)
        message = built.replace(bcc, b"")
        self.assertTrue(message.endswith(b"\r\n"))
        body = message[:-2]  # the last CR LF is the end-of-data marker's
        harness.check_each_recipient(self, server, "n@example.com", harness.THREE, body)

    def test_to_cc_and_bcc_each_get_the_message_and_all_are_accepted(self):
        server = harness.Server()
        try:
            self.check_three(server, self.send(server))
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_require_tls_and_secure_deliver_over_a_verified_tls_session(self):
        # The STARTTLS server refuses MAIL in clear: what arrives came encrypted.
        for mode, listener in (("requireTLS", "starttls"), ("secure", "implicit")):
            with self.subTest(mode):
                server = tls.TlsServer(listener, "--require-tls")
                try:
                    self.check_three(server.server, self.send(server.server, mode,
                                                              tls.authority()))
                finally:
                    server.stop(self)


if __name__ == "__main__":
    harness.take_binary_argument()
    NODE_MODULES = os.path.abspath(sys.argv.pop(1))
    unittest.main()
