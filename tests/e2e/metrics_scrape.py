#!/usr/bin/env python3
"""--metrics: curl reads the counters before and after Postfix's smtp-source sends, over two
workers, and each matches what was sent; /health answers 200 while the program listens and 503
once it drains.

Usage: metrics_scrape.py path/to/smtpserver
"""
import os
import re
import signal
import smtplib
import socket
import subprocess
import unittest

import smtpserver_harness as harness
from smtp_source_load import LENGTH, SMTP_SOURCE

SERIES = re.compile(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$", re.M)


def start(*options):
    server = harness.Server("--workers", "2", "--metrics", "inet:127.0.0.1:0", *options)
    assert server.wait_for(lambda: b"metrics on port " in server.stderr), server.stderr
    port = int(re.search(rb"metrics on port (\d+)", server.stderr).group(1))
    return server, port


def curl(port, path):
    """The status and the body, as curl reads them."""
    run = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, check=True, timeout=60)
    body, _, status = run.stdout.rpartition("\n")
    return int(status), body


def scrape(port):
    status, body = curl(port, "/metrics")
    assert status == 200, status
    return {name: float(value) for name, value in SERIES.findall(body)}


def send(port, messages, recipient):
    # One message per session (smtp-source's default), QUIT after each.
    subprocess.run([SMTP_SOURCE, "-s", "4", "-m", str(messages), "-l", str(LENGTH),
                    "-f", "from@example.com", "-t", recipient, f"127.0.0.1:{port}"],
                   check=True, timeout=300)


def refused(port, sessions):
    """Sessions whose one recipient is refused (smtp-source gives up at the first)."""
    for _ in range(sessions):
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            client.ehlo("metrics.test")
            client.mail("from@example.com")
            assert client.rcpt("nobody@example.net")[0] == 550
            client.rset()


@unittest.skipUnless(os.path.exists(SMTP_SOURCE), "smtp-source (Debian postfix) is not installed")
class MetricsTest(unittest.TestCase):
    def test_each_counter_matches_what_smtp_source_sent(self):
        server, port = start("--accept-domain", "example.com")
        try:
            before = scrape(port)
            self.assertEqual(before["smtpserver_messages_accepted_total"], 0)
            self.assertEqual(before["smtpserver_sessions_open"], 0)
            send(server.port, 30, "to@example.com")
            refused(server.port, 10)
            self.assertTrue(server.wait_for(lambda: len(server.of("Close")) == 40))
            after = scrape(port)
            bodies = [len(harness.as_bytes(m["body"])) for m in server.of("NewMailData")]
            self.assertEqual(len(bodies), 30)
            self.assertEqual(after["smtpserver_messages_accepted_total"], 30)
            self.assertEqual(after["smtpserver_message_bytes_accepted_total"], sum(bodies))
            self.assertEqual(after['smtpserver_refusals_total{code="550",stage="rcpt"}'], 10)
            self.assertEqual(after['smtpserver_sessions_total{outcome="quit"}'], 40)
            self.assertEqual(after["smtpserver_sessions_open"], 0)
            self.assertEqual(after["smtpserver_delivery_queue_depth"], 0)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_health_is_200_while_listening_and_503_while_draining(self):
        server, port = start()
        idle = None
        try:
            self.assertEqual(curl(port, "/health")[0], 200)
            # An idle session keeps the drain going while the check is read.
            idle = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            self.assertTrue(idle.makefile("rb").readline().startswith(b"220"))
            server.proc.send_signal(signal.SIGUSR1)
            self.assertTrue(server.wait_for(lambda: b"draining" in server.stderr))
            self.assertEqual(curl(port, "/health"), (503, "draining\n"))
            self.assertEqual(scrape(port)["smtpserver_sessions_open"], 1)
            idle.close()
            idle = None
            self.assertEqual(server.ended(), 0, server.stderr.decode(errors="replace"))
        finally:
            if idle:
                idle.close()
            if server.proc.poll() is None:
                server.stop()


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
