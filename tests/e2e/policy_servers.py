"""End to end: the smtpserver program asks real policy servers (Debian's postgrey and postfwd,
started here on UNIX sockets in a temporary folder, with their state there too).

postgrey greylists the first attempt (450) and lets the retry through once its delay (2 s) has
passed: the test retries until it is accepted, within a bound. postfwd limits one client to 3
messages a minute while another client's mail still goes.
"""
import ctypes
import json
import os
import pwd
import grp
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest

import smtpserver_harness as harness

BOUND = 60  # seconds: what any wait here may take at most, on a loaded machine


def wait_for_socket(path, proc):
    """Until the server at path takes a connection (or its process has ended)."""
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"the policy server ended with {proc.returncode}")
        try:
            with socket.socket(socket.AF_UNIX) as probe:
                probe.connect(path)
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {path}")


def die_with_the_test():
    """In the child before exec: it gets SIGTERM when the test's process ends, however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def end_group(pid):
    """SIGTERM to the process group led by pid (a daemon and its children, no child of ours),
    then waits for its leader to be gone."""
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
        time.sleep(0.05)


def user_and_group():
    return pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name


def send(port, recipient, source="127.0.0.1"):
    """One message in a session of its own; None when accepted, else the RCPT's reply code."""
    message = b"Subject: policy\r\n\r\nChecked by a policy server.\r\n"
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=BOUND, source_address=(source, 0)) as client:
            client.sendmail("sender@example.org", [recipient], message)
        return None
    except smtplib.SMTPRecipientsRefused as refused:
        return refused.recipients[recipient][0]


@unittest.skipUnless(shutil.which("postgrey"), "postgrey is not installed (scripts/setup)")
class PostgreyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-postgrey-")
        self.socket = os.path.join(self.dir, "postgrey.sock")
        os.mkdir(os.path.join(self.dir, "db"))
        user, group = user_and_group()
        self.postgrey = subprocess.Popen(
            ["postgrey", f"--unix={self.socket}", f"--dbdir={self.dir}/db", "--delay=2",
             f"--user={user}", f"--group={group}", "--whitelist-clients=/dev/null",
             "--whitelist-recipients=/dev/null", "--auto-whitelist-clients=0",
             "--hostname=localhost"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=die_with_the_test)
        # Cleanups run whatever fails after this, in setUp, the test or tearDown.
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.addCleanup(self.end_postgrey)
        wait_for_socket(self.socket, self.postgrey)
        self.server = harness.Server("--policy", f"unix:{self.socket},rcpt,timeout=30")

    def end_postgrey(self):
        os.killpg(self.postgrey.pid, signal.SIGTERM)  # the leader of a group of its own
        self.postgrey.wait(timeout=BOUND)

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr.decode(errors="replace"))

    def test_first_attempt_greylisted_and_the_retry_after_the_delay_accepted(self):
        self.assertEqual(send(self.server.port, "grey@example.net"), 450)
        self.assertEqual(self.server.of("NewMailData"), [])
        deadline = time.monotonic() + BOUND
        attempts = 1
        while send(self.server.port, "grey@example.net") is not None:
            attempts += 1
            self.assertLess(time.monotonic(), deadline, f"still greylisted after {attempts} tries")
            time.sleep(0.5)  # a client's pause between retries, not a wait for the test's logic
        self.assertTrue(self.server.wait_for_count("NewMailData", 1))
        [mail] = self.server.of("NewMailData")
        self.assertEqual(mail["to"], "TO:<grey@example.net>")
        # Its retry came with a header to add, which the program prints and passes by.
        self.assertTrue(self.server.wait_for(lambda: b"X-Greylist" in self.server.stderr))
        # No request failed on the way.
        self.assertNotIn(b"the client was told 451", self.server.stderr)


@unittest.skipUnless(shutil.which("postfwd2"), "postfwd is not installed (scripts/setup)")
class PostfwdTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-postfwd-")
        self.socket = os.path.join(self.dir, "postfwd.sock")
        self.pidfile = os.path.join(self.dir, "postfwd.pid")
        user, group = user_and_group()
        rule = ("id=PERCLIENT; protocol_state==RCPT; "
                "action=rate(client_address/3/60/450 4.7.1 no more than 3 messages a minute)")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.addCleanup(self.end_postfwd)
        # It runs as a daemon (its rate limits need its cache process), in a process group of its
        # own that its pid file leads.
        subprocess.run(
            ["postfwd2", "--daemon", "-u", user, "-g", group, "--proto=unix",
             f"--port={self.socket}", "--cache_proto=unix",
             f"--cache_port={self.dir}/cache.sock", "--cache=0", f"--pidfile={self.pidfile}",
             f"--rule={rule}"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=BOUND)
        wait_for_socket(self.socket, None)
        # Named in the settings file this time, as an operator would.
        self.settings = os.path.join(self.dir, "smtpserver.json")
        with open(self.settings, "w") as f:
            json.dump({"policy": [f"unix:{self.socket},rcpt,timeout=30"]}, f)
        self.server = harness.Server("--settings", self.settings)

    def end_postfwd(self):
        try:
            with open(self.pidfile) as f:
                end_group(int(f.read()))
        except FileNotFoundError:
            pass  # it never started

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr.decode(errors="replace"))

    def test_one_client_limited_to_three_messages_a_minute_while_another_goes_on(self):
        results = [send(self.server.port, f"r{i}@example.net") for i in range(5)]
        self.assertEqual(results, [None, None, None, 450, 450])
        # Another client's count is its own.
        self.assertIsNone(send(self.server.port, "other@example.net", source="127.0.0.2"))
        self.assertTrue(self.server.wait_for_count("NewMailData", 4))
        self.assertEqual(sorted(e["to"] for e in self.server.of("NewMailData")),
                         ["TO:<other@example.net>", "TO:<r0@example.net>", "TO:<r1@example.net>",
                          "TO:<r2@example.net>"])


class PolicyServerDownTest(unittest.TestCase):
    """Nothing listens where the policy server should: 451 and a line saying why, or with
    fail-open the mail goes on, the line saying so."""

    def test_down_refuses_for_now_or_fails_open(self):
        folder = tempfile.mkdtemp(prefix="smtpserver-policy-down-")
        address = f"unix:{folder}/absent.sock"
        try:
            for extra, want, said in (("", 451, b"the client was told 451"),
                                      (",fail-open", None, b"taken as DUNNO (fail-open)")):
                with self.subTest(extra or "closed"):
                    server = harness.Server("--policy", address + extra)
                    try:
                        self.assertEqual(send(server.port, "x@example.net"), want)
                        line = f"policy server {address} at RCPT: cannot connect".encode()
                        self.assertTrue(server.wait_for(lambda: line in server.stderr and
                                                        said in server.stderr),
                                        server.stderr)
                    finally:
                        self.assertEqual(server.stop(), 0)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
