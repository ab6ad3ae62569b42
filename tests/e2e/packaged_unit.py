#!/usr/bin/env python3
"""The packaged service configured by its settings file alone: debian/smtpserver.service verifies
with systemd-analyze, and the command line it gives runs the program (this build's, reading a
settings file of the test's in place of /etc/smtpserver/smtpserver.json) with TLS, AUTH and
accepted domains set in the file's sections; smtplib sends over STARTTLS with a login.

Usage: packaged_unit.py path/to/smtpserver
"""
import json
import os
import shlex
import shutil
import signal
import smtplib
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness
import tls_harness as tls

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = os.path.join(ROOT, "debian", "smtpserver.service")
SETTINGS = "/etc/smtpserver/smtpserver.json"
PASSWORD = "unit-Pw-5c1d7e"
NEW_PASSWORD = "unit-Pw-new-9a2b4c"


def unit_settings(name):
    """The values of one setting of the unit's [Service] section."""
    with open(UNIT, encoding="utf-8") as f:
        return [line.split("=", 1)[1].strip() for line in f
                if line.startswith(name + "=")]


class PackagedUnitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-unit-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_the_unit_verifies(self):
        """Any complaint fails it, also those verify only warns about. The program and the manual
        page are looked for where this build has them."""
        binary = os.path.abspath(harness.BINARY)
        with open(UNIT, encoding="utf-8") as f:
            text = f.read().replace("/usr/bin/smtpserver", binary)
        unit = os.path.join(self.dir, "smtpserver.service")
        with open(unit, "w", encoding="utf-8") as f:
            f.write(text)
        env = dict(os.environ)
        page = os.path.join(os.path.dirname(binary), "smtpserver.1")
        if os.path.exists(page):
            os.makedirs(os.path.join(self.dir, "man", "man1"))
            shutil.copy(page, os.path.join(self.dir, "man", "man1"))
            env["MANPATH"] = os.path.join(self.dir, "man")
        else:
            text = text.replace("Documentation=man:smtpserver(1)\n", "")
            with open(unit, "w", encoding="utf-8") as f:
                f.write(text)
        verified = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                                  text=True, env=env, timeout=60)
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_the_units_command_line_runs_on_the_file_alone(self):
        spool = os.path.join(self.dir, "spool") + "/"
        os.mkdir(spool)
        users = os.path.join(self.dir, "users")
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD,
                                capture_output=True, text=True, check=True).stdout.strip()
        with open(users, "w", encoding="utf-8") as f:
            f.write("ann:" + hashed + "\n")
        hashed_new = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=NEW_PASSWORD,
                                    capture_output=True, text=True, check=True).stdout.strip()
        settings = os.path.join(self.dir, "smtpserver.json")
        with open(settings, "w", encoding="utf-8") as f:
            json.dump({
                "ServerPort": 0, "LocalIP": "127.0.0.1", "IncommingPath": spool,
                "SaveMessage": True, "Timeout": 20, "MaxConnection": 16,
                "events": "json",
                "tls": {"cert": tls.path("first.pem"), "key": tls.path("first.key"),
                        "require-tls": True},
                "auth": {"users": users, "require-auth": True},
                "recipients": {"accept-domain": ["example.test"]},
            }, f, indent=2)
        before = os.stat(settings)
        [exec_start] = unit_settings("ExecStart")
        command = [os.path.abspath(harness.BINARY) if word == "/usr/bin/smtpserver"
                   else settings if word == SETTINGS else word
                   for word in shlex.split(exec_start)]
        self.assertIn(settings, command, "the unit reads " + SETTINGS)
        server = harness.Server(command=command)
        try:
            # The unit's ExecReload, as systemctl reload sends it: the certificate and the users
            # read again, ann now with a new password.
            with open(users, "w", encoding="utf-8") as f:
                f.write("ann:" + hashed_new + "\n")
            server.proc.send_signal(signal.SIGHUP)
            self.assertTrue(server.wait_for(lambda: b"--auth-users read again: 1 users"
                                            in server.stderr, 30), server.stderr)
            with smtplib.SMTP("127.0.0.1", server.port, timeout=30) as client:
                client.starttls(context=tls.client_context())
                with self.assertRaises(smtplib.SMTPAuthenticationError):
                    client.login("ann", PASSWORD)
                client.login("ann", NEW_PASSWORD)
                refused = client.sendmail("ann@example.test", ["bob@example.test",
                                                               "eve@other.test"],
                                          "Subject: unit\r\n\r\nthrough the unit\r\n")
            self.assertEqual(list(refused), ["eve@other.test"])
            self.assertTrue(server.wait_for(lambda: server.of("NewMailFile"), 30))
            [stored] = server.of("NewMailFile")
            self.assertTrue(stored["path"].startswith(spool), stored)
            [message] = server.of("Message")
            self.assertEqual((message["user"], message["tls"] is not None), ("ann", True))
        finally:
            code = server.stop()
        self.assertEqual(code, 0, server.stderr.decode(errors="replace"))
        after = os.stat(settings)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main(verbosity=2)
