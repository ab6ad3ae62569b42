"""End to end: msmtp sends a message to To, Cc and Bcc to the smtpserver program."""
import os
import shutil
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness

# With From, Date and Message-ID of its own, msmtp adds no header.
HEADERS = (b"From: m@example.com\r\nTo: %s\r\nCc: %s\r\n"
           b"Date: Mon, 21 Dec 2026 10:00:00 +0000\r\nMessage-ID: <three@example.com>\r\n"
           b"Subject: msmtp to three\r\n" % (
               harness.THREE[0].encode(), harness.THREE[1].encode()))
BODY = b"\r\nFirst line.\r\n.a leading dot\r\n..two of them\r\nlast\r\n"


@unittest.skipUnless(shutil.which("msmtp"), "msmtp is not installed (scripts/setup installs it)")
class MsmtpTest(unittest.TestCase):
    def test_recipients_read_from_to_cc_and_bcc_each_get_the_message(self):
        server = harness.Server()
        try:
            with tempfile.TemporaryDirectory() as work:
                config = os.path.join(work, "msmtprc")
                with open(config, "w") as f:
                    f.write(f"account default\nhost 127.0.0.1\nport {server.port}\n"
                            "from m@example.com\nauth off\ntls off\ntimeout 30\n")
                os.chmod(config, 0o600)  # msmtp refuses a configuration others can read
                message = HEADERS + b"Bcc: %s\r\n" % harness.THREE[2].encode() + BODY
                # -t: the recipients from the headers, the Bcc line left out of what is sent;
                # msmtp exits non-zero if any recipient or the message is refused.
                run = subprocess.run(["msmtp", "-C", config, "-t"], input=message,
                                     capture_output=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
            harness.check_each_recipient(self, server, "m@example.com", harness.THREE,
                                         (HEADERS + BODY)[:-2])
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
