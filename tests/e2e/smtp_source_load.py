"""End to end: Postfix's smtp-source sends 2,000 messages over 16 sessions to smtpserver.

Each message is smtp-source's own text, checked whole; its Message-Id names the message, so the
events show that none arrived twice.
"""
import os
import re
import shutil
import subprocess
import unittest

import smtpserver_harness as harness

SMTP_SOURCE = shutil.which("smtp-source") or "/usr/sbin/smtp-source"
LENGTH = 1000  # bytes of text after the headers


def sent_text():
    """The text smtp-source sends after its headers: lines of X led by their number modulo 10,
    80 bytes with their CR LF; then the rest in X (whose CR LF belongs to the end-of-data
    marker)."""
    lines = [str(n % 10) + "X" * 77 + "\r\n" for n in range(1, LENGTH // 80 + 1)]
    return ("".join(lines) + "X" * (LENGTH % 80)).encode()


HEADERS = re.compile(rb"From: <from@example\.com>\r\nTo: <to@example\.com>\r\nDate: [^\r\n]+\r\n"
                     rb"Message-Id: <([^\r\n]+)>\r\n\r\n")


def load(port, messages, sessions=16):
    subprocess.run([SMTP_SOURCE, "-s", str(sessions), "-m", str(messages), "-l", str(LENGTH),
                    "-f", "from@example.com", "-t", "to@example.com", f"127.0.0.1:{port}"],
                   check=True, timeout=300)


@unittest.skipUnless(os.path.exists(SMTP_SOURCE), "smtp-source (Debian postfix) is not installed")
class SmtpSourceTest(unittest.TestCase):
    def check_bodies(self, bodies, messages):
        ids = set()
        for body in bodies:
            headers = HEADERS.match(body)
            self.assertIsNotNone(headers, body[:200])
            self.assertEqual(body[headers.end():], sent_text())
            ids.add(headers.group(1))
        self.assertEqual(len(ids), messages)  # none twice

    def test_two_thousand_messages_over_sixteen_sessions_arrive_once_each(self):
        server = harness.Server()
        try:
            load(server.port, 2000)
            self.assertTrue(server.wait_for_count("NewMailData", 2000))
            self.assertTrue(server.wait_for(lambda: server.of("Connections")[-1]["sessions"] == 0))
            mails = server.of("NewMailData")
            self.assertEqual(len(mails), 2000)
            for mail in mails:
                self.assertEqual(mail["from"], "FROM:<from@example.com>")
                self.assertEqual(mail["to"], "TO:<to@example.com>")
            self.check_bodies([harness.as_bytes(m["body"]) for m in mails], 2000)
            sessions = [e["sessions"] for e in server.of("Connections")]
            self.assertLessEqual(max(sessions), 16)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_spooled_messages_are_read_back_from_their_files(self):
        server = harness.Server(spool=True)
        try:
            load(server.port, 500)
            self.assertTrue(server.wait_for_count("NewMailFile", 500))
            paths = [harness.as_bytes(e["path"]).decode() for e in server.of("NewMailFile")]
            self.assertEqual(len(set(paths)), 500)
            bodies = []
            for path in paths:
                with open(path, "rb") as f:
                    data = f.read()
                envelope = b"FROM:<from@example.com>\r\nTO:<to@example.com>\r\n"
                self.assertTrue(data.startswith(envelope) and data.endswith(b"\r\n"))
                bodies.append(data[len(envelope):-2])
            self.check_bodies(bodies, 500)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
