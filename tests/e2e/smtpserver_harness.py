"""smtpserver_harness - runs the smtpserver program for the end-to-end tests and reads its events.

The program listens on 127.0.0.1 at a port of the system's choice and prints JSON event lines;
each string maps bytes to the code points of the same value, so .encode("latin-1") gives the
bytes back. stop() ends it with SIGTERM, as a user would, and checks that it ends cleanly.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BINARY = None  # set from the command line by each test script


def take_binary_argument():
    """The first argument is the smtpserver program; the rest go to unittest."""
    global BINARY
    BINARY = sys.argv.pop(1)


class Server:
    def __init__(self, *options, spool=False, max_connection=31, command=None):
        """command: another host that prints the program's JSON lines (Startup with its port
        first), run instead of the program and its options."""
        self.spool = tempfile.mkdtemp(prefix="smtpserver-e2e-") if spool else None
        args = command or [BINARY, "--port", "0", "--local-ip", "127.0.0.1", "--events", "json",
                           "--max-connection", str(max_connection), *options]
        if spool:
            args += ["--save-message", "--incomming-path", self.spool + "/"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = []
        self.lock = threading.Condition()
        first = self.proc.stdout.readline()
        if not first:
            raise RuntimeError("smtpserver did not start: " + self.proc.stderr.read().decode())
        startup = json.loads(first)
        assert startup["event"] == "Startup", startup
        self.port = startup["port"]
        self.events.append(startup)
        self.lines = [first]  # standard output as printed
        self.stderr = b""
        self.readers = [threading.Thread(target=self._read_events, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_events(self):
        for line in self.proc.stdout:
            event = json.loads(line)  # every line is one whole JSON object
            with self.lock:
                self.lines.append(line)
                self.events.append(event)
                self.lock.notify_all()

    def _read_stderr(self):
        # As it comes, so that a test can wait for a line of it (wait_for on self.stderr).
        while chunk := self.proc.stderr.read1(65536):
            with self.lock:
                self.stderr += chunk
                self.lock.notify_all()

    def output(self):
        """All the program printed so far, standard output then standard error (whole once
        stopped)."""
        with self.lock:
            return b"".join(self.lines) + self.stderr

    def of(self, kind):
        with self.lock:
            return [e for e in self.events if e["event"] == kind]

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def wait_for_count(self, kind, count, timeout=60):
        return self.wait_for(lambda: sum(e["event"] == kind for e in self.events) >= count,
                             timeout)

    def stop(self):
        """SIGTERM; returns the exit code once the program has ended."""
        self.proc.send_signal(signal.SIGTERM)
        return self.ended()

    def ended(self, timeout=30):
        """The exit code once the program has ended by itself, with its last lines read."""
        code = self.proc.wait(timeout=timeout)
        for reader in self.readers:  # they take the last lines
            reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.spool:
            shutil.rmtree(self.spool, ignore_errors=True)
        return code


def as_bytes(text):
    return text.encode("latin-1")


# Three recipients, as To, Cc and Bcc where a client has them.
THREE = ("to@example.net", "cc@example.net", "bcc@example.net")


def check_each_recipient(test, server, sender, recipients, body, parameters=""):
    """The message reached every recipient once, in the order of their RCPT, as body (bytes, as
    the client meant it): by event, or with --save-message as one spool file each. The sender's
    text is its MAIL argument as sent, with the parameters the client gave after EHLO."""
    if server.spool:
        test.assertTrue(server.wait_for_count("NewMailFile", len(recipients)),
                        f"{len(server.of('NewMailFile'))} spool files announced")
        paths = [as_bytes(e["path"]).decode() for e in server.of("NewMailFile")]
        test.assertEqual(len(paths), len(recipients))
        test.assertEqual(len(set(paths)), len(paths))
        for path, recipient in zip(paths, recipients):
            with open(path, "rb") as f:
                test.assertEqual(f.read(), b"FROM:<%s>%s\r\nTO:<%s>\r\n%s\r\n" % (
                    sender.encode(), parameters.encode(), recipient.encode(), body))
        test.assertEqual(server.of("NewMailData"), [])
        return
    test.assertTrue(server.wait_for_count("NewMailData", len(recipients)),
                    f"{len(server.of('NewMailData'))} NewMailData events")
    heard = [(e["from"], e["to"], as_bytes(e["body"])) for e in server.of("NewMailData")]
    test.assertEqual(heard,
                     [(f"FROM:<{sender}>{parameters}", f"TO:<{r}>", body) for r in recipients])
