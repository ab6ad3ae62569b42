"""End to end: the smtpserver program as a service runs it: --maildir delivery read back by a
Maildir reader (Python's mailbox), over TLS too, the version, and SIGTERM letting an open session
finish."""
import mailbox
import os
import shutil
import smtplib
import socket
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness
import tls_harness


class MaildirTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-maildir-")
        self.maildir = os.path.join(self.dir, "Maildir")
        self.server = harness.Server("--maildir", self.maildir)

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr.decode(errors="replace"))
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, message, sender="a@example.com", to="b@example.com", messages=1):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            for _ in range(messages):
                client.sendmail(sender, [to], message)

    def test_a_reader_finds_each_message_in_new_with_its_envelope(self):
        self.send(b"Subject: hi\r\n\r\nFirst line.\r\n.dot\r\n", messages=3)  # stuffed by smtplib
        self.assertTrue(self.server.wait_for_count("NewMailFile", 3))
        paths = [e["path"] for e in self.server.of("NewMailFile")]
        self.assertEqual(len(set(paths)), 3)  # each its own name
        box = mailbox.Maildir(self.maildir, create=False)
        self.assertEqual(sorted(os.path.join(self.maildir, "new", key) for key in box.keys()),
                         sorted(paths))
        # Nothing in tmp/ but the running server's lock, which tells a cleanup it is alive.
        left = os.listdir(os.path.join(self.maildir, "tmp"))
        self.assertEqual([n for n in left if not n.endswith(".lock")], [], left)
        for key in box.keys():
            message = box[key]
            self.assertEqual(message.get_subdir(), "new")
            self.assertEqual(message["Return-Path"], "<a@example.com>")
            self.assertEqual(message["Delivered-To"], "b@example.com")
            self.assertEqual(message["Subject"], "hi")
            self.assertEqual(message.get_payload(), "First line.\n.dot\n")

    def test_the_null_sender_keeps_an_empty_return_path(self):
        self.send(b"Subject: bounce\r\n\r\nx\r\n", sender="")
        self.assertTrue(self.server.wait_for_count("NewMailFile", 1))
        [event] = self.server.of("NewMailFile")
        with open(event["path"], "rb") as file:
            self.assertTrue(file.read().startswith(b"Return-Path: <>\nDelivered-To: b@example.com\n"))


class MaildirTextTest(unittest.TestCase):
    """The text lines with --maildir: the message is written as it arrives, held by nobody, and
    its line still says how large it was."""

    def test_the_message_line_has_the_size_of_a_message_nobody_held(self):
        directory = tempfile.mkdtemp(prefix="smtpserver-maildir-")
        self.addCleanup(shutil.rmtree, directory, True)
        maildir = os.path.join(directory, "Maildir")
        proc = subprocess.Popen([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                                 "--events", "text", "--maildir", maildir],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        port = int(proc.stdout.readline().split(b"listening on port ")[1].split()[0])
        message = b"Subject: large\r\n\r\n" + b"x" * 70 + b"\r\n" + b"y" * 300000 + b"\r\n"
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            client.sendmail("a@example.com", ["b@example.com", "c@example.com"], message)
        proc.terminate()
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        lines = [line for line in out.split(b"\n") if b" Message: " in line]
        self.assertEqual(len(lines), 1, out)
        # The body as received: the CR LF before the end of data belongs to its marker.
        self.assertIn(b", 2 recipients <b@example.com> <c@example.com>, %d bytes"
                      % (len(message) - 2), lines[0])
        box = mailbox.Maildir(maildir, create=False)
        self.assertEqual(len(box), 2)
        for key in box.keys():
            self.assertEqual(box[key].get_payload(), "x" * 70 + "\n" + "y" * 300000 + "\n")


class MaildirTlsTest(unittest.TestCase):
    """--maildir keeps the program's TLS: its certificate, in either mode."""

    def test_smtplib_over_tls_delivers_into_the_maildir(self):
        for mode, connect in (
                ("starttls", lambda port: smtplib.SMTP("127.0.0.1", port, timeout=30)),
                ("implicit", lambda port: smtplib.SMTP_SSL(
                    "127.0.0.1", port, timeout=30, context=tls_harness.client_context()))):
            with self.subTest(mode=mode):
                maildir = tempfile.mkdtemp(prefix="smtpserver-maildir-tls-")
                self.addCleanup(shutil.rmtree, maildir, True)
                tls = tls_harness.TlsServer(mode, "--maildir", maildir)
                try:
                    with connect(tls.port) as client:
                        if mode == "starttls":
                            client.starttls(context=tls_harness.client_context())
                        self.assertEqual(tls_harness.peer_name(client.sock), "first")
                        client.sendmail("a@example.com", ["b@example.com"],
                                        b"Subject: sealed\r\n\r\nover TLS\r\n")
                    self.assertTrue(tls.server.wait_for_count("NewMailFile", 1))
                    [mail] = tls.server.of("Message")
                    self.assertTrue(mail["tls"]["protocol"].startswith("TLS"), mail)
                    [message] = mailbox.Maildir(maildir, create=False)
                    self.assertEqual(message["Subject"], "sealed")
                    self.assertEqual(message.get_payload(), "over TLS\n")
                finally:
                    tls.stop(self)


class MaildirRefusedTest(unittest.TestCase):
    def test_a_maildir_that_cannot_be_made_ends_the_start(self):
        with tempfile.NamedTemporaryFile() as file:  # a file where the directory would be
            result = subprocess.run([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                                     "--maildir", file.name], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot create the Maildir directory", result.stderr)

    def test_maildir_excludes_the_spool_options(self):
        result = subprocess.run([harness.BINARY, "--maildir", "x", "--save-message"],
                                capture_output=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"excludes", result.stderr)


class ServiceTest(unittest.TestCase):
    def test_version(self):
        result = subprocess.run([harness.BINARY, "--version"], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.decode(), r"^smtpserver \d+\.\d+\.\d+\n$")

    def test_sigterm_lets_an_open_session_finish_its_message(self):
        server = harness.Server()
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
            reader = client.makefile("rb")
            while not reader.readline().startswith(b"220 "):  # the greeting's lines
                pass
            for line in (b"HELO me", b"MAIL FROM:<a@x>", b"RCPT TO:<b@y>", b"DATA"):
                client.sendall(line + b"\r\n")
                reader.readline()
            client.sendall(b"Subject: late\r\n\r\nstill ")
            server.proc.send_signal(harness.signal.SIGTERM)  # closes the door, not the session
            self.assertTrue(server.wait_for_count("Shutdown", 1))
            client.sendall(b"arrives\r\n.\r\n")
            self.assertEqual(reader.readline(), b"250 OK Mail received\r\n")
            client.sendall(b"QUIT\r\n")
            self.assertTrue(reader.readline().startswith(b"221"))
        self.assertEqual(server.proc.wait(timeout=30), 0)
        [mail] = server.of("NewMailData")
        self.assertEqual(harness.as_bytes(mail["body"]), b"Subject: late\r\n\r\nstill arrives")
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
