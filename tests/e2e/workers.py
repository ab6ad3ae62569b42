#!/usr/bin/env python3
"""smtpserver --workers: several instances on one port, each with its own slots; a port that
another program holds still fails the start; SIGTERM ends every worker.

Usage: workers.py path/to/smtpserver
"""
import random
import re
import signal
import smtplib
import socket
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

import smtpserver_harness as harness

# Each text line begins with its time (RFC 3339, UTC, milliseconds).
TIME = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "

LOOPBACK = "127.0.0.1"
CLIENTS = 64


def send_all(port, count):
    """count smtplib clients at once, one message each; gives the bodies sent."""
    def send(n):
        body = f"Subject: {n}\r\n\r\nmessage {n}\r\n"
        with smtplib.SMTP(LOOPBACK, port, timeout=30) as client:
            client.sendmail("me@example.com", ["you@example.com"], body)
        return body[:-2]
    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(send, range(count)))


def held_port(reuse_port):
    """A listening socket on a free port the program accepts (below 32768), as another program
    would hold it."""
    while True:
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if reuse_port:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            holder.bind((LOOPBACK, random.randint(20000, 32767)))
        except OSError:
            holder.close()
            continue
        holder.listen()
        return holder


class WorkersTest(unittest.TestCase):
    def test_every_message_of_many_clients_is_delivered_by_four_workers(self):
        server = harness.Server("--workers", "4")
        try:
            sent = send_all(server.port, CLIENTS)
            self.assertTrue(server.wait_for_count("NewMailData", CLIENTS))
        finally:
            code = server.stop()
        self.assertEqual(code, 0, server.stderr.decode(errors="replace"))
        self.assertEqual(sorted(harness.as_bytes(m["body"]).decode() for m in
                                server.of("NewMailData")), sorted(sent))
        # One Startup and one Shutdown for the program, however many workers.
        self.assertEqual(len(server.of("Startup")), 1)
        self.assertEqual(server.of("Shutdown"), [{"event": "Shutdown"}])
        self.assertEqual(server.events[-1], {"event": "Shutdown"})

    def test_count_sums_over_the_workers(self):
        process = subprocess.Popen([harness.BINARY, "--port", "0", "--local-ip", LOOPBACK,
                                    "--events", "count", "--workers", "4"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            startup = process.stdout.readline()
            self.assertRegex(startup, TIME + r"Startup: listening on port \d+\n$")
            sent = send_all(int(startup.split()[-1]), CLIENTS)
        finally:
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, err)
        self.assertRegex(out, TIME + re.escape(
            f"Shutdown: no longer listening; {CLIENTS} messages of {sum(map(len, sent))} bytes "
            f"and 0 spool files delivered\n") + "$")

    def test_each_worker_has_slots_of_its_own_on_the_one_port(self):
        # One session per worker: of many clients at once, as many are greeted as there are
        # workers (the system spreads them; missing one of four with 64 is a 1-in-10^7 chance).
        server = harness.Server("--workers", "4", max_connection=0)
        clients = []
        try:
            for _ in range(CLIENTS):
                clients.append(socket.create_connection((LOOPBACK, server.port), timeout=30))
            greeted = sum(c.makefile("rb").readline().startswith(b"220") for c in clients)
        finally:
            for client in clients:
                client.close()
            code = server.stop()
        self.assertEqual(greeted, 4)
        self.assertEqual(code, 0, server.stderr.decode(errors="replace"))

    def test_a_port_that_another_program_holds_fails_the_start(self):
        for reuse_port in (False, True):
            for workers in ("1", "4"):
                with self.subTest(holder_shares_the_port=reuse_port, workers=workers):
                    with held_port(reuse_port) as holder:
                        port = holder.getsockname()[1]
                        run = subprocess.run([harness.BINARY, "--port", str(port), "--local-ip",
                                              LOOPBACK, "--workers", workers],
                                             capture_output=True, text=True, timeout=30)
                    self.assertEqual(run.returncode, 1)
                    self.assertEqual(run.stdout, "")
                    self.assertEqual(run.stderr, f"smtpserver: ServerListen failed: Listen on "
                                                 f"{LOOPBACK}:{port} failed (bind): Address "
                                                 "already in use\n")

    def test_no_workers_is_refused(self):
        for value in ("0", "-1"):
            with self.subTest(workers=value):
                run = subprocess.run([harness.BINARY, "--workers", value], capture_output=True,
                                     text=True, timeout=30)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("--workers", run.stderr)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
