"""A reader of standard output that stops reading, the pipe kept open: the program's other sessions
go on while a message's line waits for it; a message it cannot print gets 451 once the output has
taken nothing for the program's bound, and the program ends with exit code 2; two SIGTERMs end it
at once, whatever its writer is blocked on.

stalled_output.py SMTPSERVER [unittest options]
"""
import json
import os
import signal
import smtplib
import subprocess
import threading
import unittest

import smtpserver_harness as harness

# Far more than a pipe holds (64 KiB): its JSON line fills the pipe and the writer blocks.
BODY = b"Subject: big\r\n\r\n" + b"x" * 1_000_000 + b"\r\n"
STALLED = b"nothing was taken for 10 seconds"


class Unread:
    """The program with its standard output read up to the Startup line and then no further."""

    def __init__(self, *options):
        self.proc = subprocess.Popen([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                                      "--events", "json", *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        # Unbuffered: nothing beyond the Startup line is read until a test says so.
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.reader = None

    def read_on(self):
        """From now on standard output is read, to its end."""
        self.reader = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self.reader.start()

    def message_line_begun(self):
        """Reads until the message's line has begun, and no further: the writer, blocked again
        within the line, holds its session waiting for it."""
        seen = b""
        while b'{"event":"Message"' not in seen:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("standard output ended before the message's line")
            seen = seen[-32:] + chunk

    def sender(self):
        """A client at the end of a message's data, its reply not yet read."""
        client = smtplib.SMTP("127.0.0.1", self.port, timeout=120)
        client.ehlo("sender.example")
        client.mail("ann@example.org")
        client.rcpt("bob@example.org")
        client.putcmd("data")
        self.assertReply(client, 354)
        client.send(BODY + b".\r\n")
        return client

    @staticmethod
    def assertReply(client, code):
        got, text = client.getreply()
        if got != code:
            raise AssertionError(f"expected {code}, got {got} {text!r}")

    def end(self):
        """Waits for the program to end; its exit code and standard error."""
        code = self.proc.wait(timeout=60)
        errors = self.proc.stderr.read()
        if self.reader:
            self.reader.join(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code, errors

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.end()


class StalledOutputTest(unittest.TestCase):
    def test_a_neighbour_is_answered_while_a_message_waits_for_the_reader(self):
        server = Unread()
        try:
            sender = server.sender()
            # Its line cannot be written until the pipe is read; the worker serves others.
            with smtplib.SMTP("127.0.0.1", server.port, timeout=120) as neighbour:
                self.assertEqual(neighbour.noop()[0], 250)
                self.assertEqual(neighbour.ehlo("neighbour.example")[0], 250)
            # Read now: the line goes out whole, and then the message is acknowledged.
            event = {}
            while event.get("event") != "Message":
                event = json.loads(server.proc.stdout.readline())
            self.assertEqual(event["body"].encode("latin-1"), BODY[:-2])
            server.read_on()
            Unread.assertReply(sender, 250)
            sender.quit()
            server.proc.send_signal(signal.SIGTERM)
            code, errors = server.end()
            self.assertEqual(code, 0, errors)
        finally:
            server.kill()

    def test_an_output_that_takes_nothing_refuses_with_451_and_ends_with_2(self):
        server = Unread()
        try:
            sender = server.sender()
            Unread.assertReply(sender, 451)
            sender.quit()
            code, errors = server.end()
            self.assertEqual(code, 2, errors)
            self.assertIn(b"smtpserver: standard output failed (" + STALLED + b": full", errors)
            self.assertIn(b"messages are refused with 451", errors)
        finally:
            server.kill()

    def test_two_sigterms_end_it_while_its_writer_is_blocked(self):
        server = Unread()
        try:
            sender = server.sender()
            server.message_line_begun()
            server.proc.send_signal(signal.SIGTERM)
            server.proc.send_signal(signal.SIGTERM)
            # Ended by the signals, not by the output's bound: the message was given up, not
            # refused for a stalled output, and the program says nothing of one.
            Unread.assertReply(sender, 451)
            sender.close()
            code, errors = server.end()
            self.assertEqual(code, 0, errors)
            self.assertNotIn(STALLED, errors)
        finally:
            server.kill()


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
