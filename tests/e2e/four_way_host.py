"""End to end: the four-way host (mail only for recipients @example.test, the rest refused at
RCPT) as the program with --accept-domain, through the C interface (four_way_c_host.py) and
through the Python module (four_way_python_host.py). Each gets one message for eve@other.test
and bob@example.test from smtplib, swaks, nodemailer and the private Postfix relay: eve gets 550
at RCPT, bob the message once, byte for byte. The C and Python hosts also show their message
stage (which names bob alone) and their stream (which took the message as delivered).

four_way_host.py SMTPSERVER LIBRARY NODE_MODULES
"""
import base64
import json
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest

import smtpserver_harness as harness

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = NODE_MODULES = None
EVE, BOB = "eve@other.test", "bob@example.test"


def hosts():
    """(name, a started server whose events the harness reads), one of each kind."""
    # A sanitized library needs its runtime first in an interpreter that is not sanitized.
    preload = os.environ.get("FOUR_WAY_HOST_PRELOAD")
    loaded = {"LD_PRELOAD": preload, "ASAN_OPTIONS": "detect_leaks=0"} if preload else {}
    python = dict(os.environ, SMTPSERVER_LIBRARY=LIBRARY, **loaded,
                  PYTHONPATH=os.path.join(os.path.dirname(os.path.dirname(HERE)), "python"))
    yield "program", lambda: harness.Server("--accept-domain", "Example.TEST")
    yield "C", lambda: _with_env(dict(os.environ, **loaded), lambda: harness.Server(command=[
        sys.executable, os.path.join(HERE, "four_way_c_host.py"), LIBRARY]))
    yield "Python", lambda: _with_env(python, lambda: harness.Server(command=[
        sys.executable, os.path.join(HERE, "four_way_python_host.py")]))


def _with_env(env, start):
    saved = dict(os.environ)
    os.environ.update(env)
    try:
        return start()
    finally:
        os.environ.clear()
        os.environ.update(saved)


MESSAGE = b"From: a@example.org\r\nSubject: four ways\r\n\r\nFor bob.\r\n.a leading dot\r\nend\r\n"


def by_smtplib(test, port):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
        refused = client.sendmail("a@example.org", [EVE, BOB], MESSAGE)
    test.assertEqual(refused, {EVE: (550, b"5.1.1 No such user here")})
    return MESSAGE[:-2]  # the last CR LF is the end-of-data marker's


def by_swaks(test, port):
    with tempfile.NamedTemporaryFile() as data:
        data.write(MESSAGE)
        data.flush()
        run = subprocess.run(["swaks", "--server", f"127.0.0.1:{port}", "--from", "a@example.org",
                              "--to", f"{EVE},{BOB}", "--data", data.name, "--timeout", "30"],
                             capture_output=True, timeout=60)
    replies = run.stdout.decode(errors="replace")
    test.assertIn("<** 550 5.1.1 No such user here", replies)
    test.assertIn("<-  250 2.0.0 OK Mail received", replies)
    return MESSAGE  # swaks puts a line end of its own before the marker


def by_nodemailer(test, port):
    node = shutil.which("node") or shutil.which("nodejs")
    test.assertIsNotNone(node, "node is not installed (scripts/setup installs it)")
    run = subprocess.run([node, os.path.join(HERE, "nodemailer_client.js"), str(port), "8bit"],
                         env=dict(os.environ, NODE_PATH=NODE_MODULES, NODEMAILER_TO=f"{EVE},{BOB}"),
                         capture_output=True, timeout=60)
    test.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
    report = json.loads(run.stdout)
    test.assertEqual((report["accepted"], report["rejected"]), ([BOB], [EVE]))
    return base64.b64decode(report["message"])[:-2]


def by_postfix(test, port):
    import postfix_relay
    relay = postfix_relay.PrivatePostfix(port)
    try:
        # From the null sender: the bounce for eve goes nowhere, so one session is all there is.
        relay.sendmail("<>", [EVE, BOB], MESSAGE)
        test.assertTrue(relay.wait_for_log(r"status=sent", 1), relay.log())
        test.assertTrue(relay.wait_for_log(r"to=<eve@other\.test>.*said: 550 5\.1\.1 No such user", 1),
                        relay.log())
        log = relay.log()
        test.assertRegex(log, r"to=<bob@example\.test>, relay=127\.0\.0\.1.*status=sent")
        test.assertNotIn("status=deferred", log)
    finally:
        relay.stop()
    return None  # Postfix adds its headers: the message must end as injected


class FourWayHostTest(unittest.TestCase):
    def test_each_host_refuses_eve_at_rcpt_and_delivers_bob_once_from_each_client(self):
        clients = [("smtplib", by_smtplib), ("swaks", by_swaks), ("nodemailer", by_nodemailer)]
        if os.geteuid() == 0:
            clients.append(("postfix", by_postfix))
        for host, start in hosts():
            for client, send in clients:
                with self.subTest(host=host, client=client):
                    server = start()
                    try:
                        body = send(self, server.port)
                        self.assertTrue(server.wait_for_count("NewMailData", 1))
                        [mail] = server.of("NewMailData")
                        self.assertEqual(mail["to"], f"TO:<{BOB}>")
                        got = harness.as_bytes(mail["body"])
                        if body is None:
                            self.assertTrue(got.endswith(MESSAGE.split(b"\r\n\r\n", 1)[1][:-2]),
                                            got)
                        else:
                            self.assertEqual(got, body)
                        if host != "program":
                            self.assertTrue(server.wait_for_count("Stream", 1))
                            self.assertEqual(server.of("MessageStage"), [
                                {"event": "MessageStage", "to": [BOB]}])
                            [stream] = server.of("Stream")
                            self.assertEqual((harness.as_bytes(stream["body"]),
                                              stream["delivered"]), (got, True))
                    finally:
                        self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))
                    self.assertEqual(len(server.of("NewMailData")), 1)


if __name__ == "__main__":
    harness.take_binary_argument()
    LIBRARY = os.path.abspath(sys.argv.pop(1))
    NODE_MODULES = os.path.abspath(sys.argv.pop(1))
    unittest.main()
