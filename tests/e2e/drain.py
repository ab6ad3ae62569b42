#!/usr/bin/env python3
"""smtpserver drains on SIGUSR1: it stops listening at once, lets every open session finish for
as long as it takes (every worker's), keeps each message it accepted, and ends with exit code 0
when its last session has ended (a balancer's connection still to send its PROXY header among
them); SIGTERM during a drain starts the usual grace.

Usage: drain.py path/to/smtpserver
"""
import os
import signal
import socket
import time
import unittest

import smtpserver_harness as harness

LOOPBACK = "127.0.0.1"
# Longer than the 5 seconds that SIGTERM grants open sessions: a drain has no such limit.
PAST_THE_GRACE = 6


class Client:
    """A plain socket session, so that it can stop anywhere, mid-message included."""

    def __init__(self, port):
        self.socket = socket.create_connection((LOOPBACK, port), timeout=30)
        self.replies = self.socket.makefile("rb")
        for _ in range(3):
            assert self.replies.readline().startswith(b"220")

    def say(self, line):
        self.socket.sendall(line + b"\r\n")
        return self.replies.readline()

    def close(self):
        self.replies.close()
        self.socket.close()


def waiting_to_be_accepted(port):
    """The connections the kernel holds for the listeners on LOOPBACK:port, not yet accepted
    (the receive queue of a listening socket in /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    local = "%s:%04X" % (socket.inet_aton(LOOPBACK)[::-1].hex().upper(), port)
    return sum(int(row[4].split(":")[1], 16) for row in rows if row[1] == local and row[3] == "0A")


def draining_notes(server):
    return server.stderr.decode(errors="replace")


class DrainTest(unittest.TestCase):
    def test_sessions_mid_message_finish_and_are_kept_while_new_connections_are_refused(self):
        server = harness.Server("--workers", "3", spool=True)
        spool = server.spool
        clients = []
        try:
            for n in range(6):  # the system spreads them over the workers
                client = Client(server.port)
                clients.append(client)
                for line in (b"HELO drain.test", b"MAIL FROM:<me@example.com>",
                             b"RCPT TO:<you%d@example.net>" % n):
                    self.assertTrue(client.say(line).startswith(b"250"))
                self.assertTrue(client.say(b"DATA").startswith(b"354"))
                client.socket.sendall(b"Subject: %d\r\n\r\nthe first half\r\n" % n)
            server.proc.send_signal(signal.SIGUSR1)
            self.assertTrue(server.wait_for_count("Shutdown", 1), "no longer listening")
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection((LOOPBACK, server.port), timeout=10).close()
            time.sleep(PAST_THE_GRACE)
            self.assertIsNone(server.proc.poll(), "the drain cut the open sessions short")
            for client in clients:
                self.assertEqual(client.say(b"the second half\r\n."), b"250 OK Mail received\r\n")
                self.assertEqual(client.say(b"QUIT"), b"221 Goodbye\r\n")
            self.assertTrue(server.wait_for_count("NewMailFile", 6))
            stored = {}
            for event in server.of("NewMailFile"):
                path = harness.as_bytes(event["path"]).decode()
                self.assertEqual(os.path.dirname(path), spool)
                with open(path, "rb") as f:
                    header, _, body = f.read().partition(b"\r\n\r\n")
                stored[header] = body
            # Its last session over, the program ends by itself.
            code = server.ended()
        finally:
            for client in clients:
                client.close()
            if server.proc.poll() is None:
                server.stop()
        self.assertEqual(code, 0, draining_notes(server))
        self.assertEqual(draining_notes(server),
                         "smtpserver: SIGUSR1: draining: no longer listening; the program ends "
                         "when its last session has ended\n"
                         "smtpserver: drained: the last session has ended\n")
        kinds = [e["event"] for e in server.events]
        self.assertEqual(kinds.count("Shutdown"), 1)
        self.assertEqual(kinds.count("NewMailFile"), 6)
        self.assertLess(kinds.index("Shutdown"), kinds.index("NewMailFile"))
        # Every message accepted during the drain is in the spool, whole.
        self.assertEqual(stored, {
            b"FROM:<me@example.com>\r\nTO:<you%d@example.net>\r\nSubject: %d" % (n, n):
            b"the first half\r\nthe second half\r\n" for n in range(6)})

    def test_an_idle_session_keeps_a_drain_only_until_its_timeout(self):
        server = harness.Server("--timeout", "2")
        client = Client(server.port)
        try:
            self.assertTrue(client.say(b"HELO idle.test").startswith(b"250"))
            server.proc.send_signal(signal.SIGUSR1)
            self.assertEqual(client.replies.readline(), b"421 Timeout\r\n")
            code = server.ended()
        finally:
            client.close()
            if server.proc.poll() is None:
                server.stop()
        self.assertEqual(code, 0, draining_notes(server))
        self.assertIn("smtpserver: drained: the last session has ended\n", draining_notes(server))

    def test_sigterm_during_a_drain_gives_the_open_sessions_the_usual_grace(self):
        # Without a timeout an idle session would keep the drain going for ever.
        server = harness.Server("--timeout", "0")
        client = Client(server.port)
        try:
            self.assertTrue(client.say(b"HELO idle.test").startswith(b"250"))
            server.proc.send_signal(signal.SIGUSR1)
            self.assertTrue(server.wait_for_count("Shutdown", 1), "no longer listening")
            time.sleep(1)
            self.assertIsNone(server.proc.poll())
            code = server.stop()
            self.assertEqual(client.replies.readline(), b"421 Service shutting down\r\n")
            self.assertEqual(client.replies.readline(), b"", "and then the close")
        finally:
            client.close()
        self.assertEqual(code, 0, draining_notes(server))
        self.assertEqual(draining_notes(server),
                         "smtpserver: SIGUSR1: draining: no longer listening; the program ends "
                         "when its last session has ended\n"
                         "smtpserver: 1 session(s) still open were ended with \"421 Service "
                         "shutting down\"\n")
        self.assertEqual(len(server.of("Shutdown")), 1)

    def test_sigterm_tells_an_idle_session_why_once_the_grace_is_up(self):
        """With enhanced status codes offered the line carries 4.3.2; the Close line says the
        server closed it."""
        server = harness.Server("--timeout", "0")
        client = Client(server.port)
        try:
            client.socket.sendall(b"EHLO idle.test\r\n")
            ehlo = [client.replies.readline()]
            while not ehlo[-1].startswith(b"250 "):
                ehlo.append(client.replies.readline())
            coded = any(line[4:].startswith(b"ENHANCEDSTATUSCODES") for line in ehlo)
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(client.replies.readline(), b"421 %sService shutting down\r\n"
                             % (b"4.3.2 " if coded else b""))
            self.assertEqual(client.replies.readline(), b"")
            code = server.ended()
        finally:
            client.close()
        self.assertEqual(code, 0, draining_notes(server))
        self.assertEqual([event["how"] for event in server.of("Close")], ["closing"])

    def test_a_drain_past_its_timeout_tells_the_sessions_left(self):
        server = harness.Server("--timeout", "0", "--drain-timeout", "1")
        client = Client(server.port)
        try:
            self.assertTrue(client.say(b"HELO idle.test").startswith(b"250"))
            server.proc.send_signal(signal.SIGUSR1)
            self.assertEqual(client.replies.readline(), b"421 Service shutting down\r\n")
            code = server.ended()
        finally:
            client.close()
        self.assertEqual(code, 0, draining_notes(server))
        self.assertNotIn("drained:", draining_notes(server))
        self.assertIn("1 session(s) still open were ended", draining_notes(server))

    def test_a_connection_still_to_send_its_proxy_header_is_waited_for(self):
        # From a trusted balancer a connection is a session only once its header has come; the
        # drain waits for it all the same, since its client is already on the other side.
        server = harness.Server("--proxy-from", LOOPBACK)
        connection = socket.create_connection((LOOPBACK, server.port), timeout=30)
        replies = connection.makefile("rb")
        try:
            # Taken from the kernel's queue, no header yet: a drain before that would refuse it.
            deadline = time.monotonic() + 30
            while waiting_to_be_accepted(server.port):
                self.assertLess(time.monotonic(), deadline, "the connection was never accepted")
                time.sleep(0.01)
            server.proc.send_signal(signal.SIGUSR1)
            self.assertTrue(server.wait_for_count("Shutdown", 1), "no longer listening")
            time.sleep(1)
            self.assertIsNone(server.proc.poll(), "the drain left the balancer's connection")
            connection.sendall(b"PROXY TCP4 127.0.0.9 127.0.0.1 4242 25\r\n")
            for _ in range(3):
                self.assertTrue(replies.readline().startswith(b"220"))
            for line in (b"HELO balanced.test", b"MAIL FROM:<me@example.com>",
                         b"RCPT TO:<you@example.net>"):
                connection.sendall(line + b"\r\n")
                self.assertTrue(replies.readline().startswith(b"250"))
            connection.sendall(b"DATA\r\n")
            self.assertTrue(replies.readline().startswith(b"354"))
            connection.sendall(b"Subject: late\r\n\r\nthrough the balancer\r\n.\r\nQUIT\r\n")
            self.assertEqual(replies.readline(), b"250 OK Mail received\r\n")
            self.assertEqual(replies.readline(), b"221 Goodbye\r\n")
            code = server.ended()
        finally:
            replies.close()
            connection.close()
            if server.proc.poll() is None:
                server.stop()
        self.assertEqual(code, 0, draining_notes(server))
        self.assertTrue(draining_notes(server).endswith(
            "smtpserver: drained: the last session has ended\n"), draining_notes(server))
        self.assertEqual([m["peer"] for m in server.of("Message")],
                         [{"address": "127.0.0.9", "port": 4242}])


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
