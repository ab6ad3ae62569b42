"""End to end: real clients log in with AUTH over STARTTLS to the smtpserver program, whose users
are a file made with mkpasswd and openssl passwd; the program's whole output never shows a
password, nor its base64.

auth_clients.py SMTPSERVER NODE_MODULES: NODE_MODULES is where scripts/npm-install put nodemailer.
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
import tls_harness

NODE_MODULES = None
USERS_DIR = None

# Each user's password and how its hash was made. bob's has a colon, which curl --user splits at
# the first of, and a space; carol's is 8-bit text (UTF-8), which smtplib cannot send.
USERS = {
    "alice": ("alice-Pw-7f3a9c-0d1e2f3a4b5c6d7e8f9a", ["mkpasswd", "--stdin"]),  # the default
    "bob@example.net": ("bob:pass word 42-9e8d7c6b5a4f3e2d1c0b",
                        ["mkpasswd", "--stdin", "-m", "sha512crypt"]),
    "carol": ("carol-P\u00e4ss-2e8d11", ["openssl", "passwd", "-6", "-stdin"]),
}
WRONG = "not-Her-Pw-55b0"


def password(user):
    return USERS[user][0]


def secrets():
    """Every password the tests send (the right ones and the wrong one), and the forms clients
    send them in: its base64 (LOGIN), and the base64 of the PLAIN message of each user the tests
    name with it, with and without an identity to act for."""
    users = list(USERS) + ["nobody", "anyone", "al\x1bice"]
    found = []
    for pw in [p for p, _ in USERS.values()] + [WRONG]:
        raw = pw.encode()
        found += [raw, base64.b64encode(raw)]
        for user in users:
            for authorization in (b"", user.encode()):
                found.append(base64.b64encode(authorization + b"\0" + user.encode() + b"\0" + raw))
    return found


def make_users_file():
    d = tempfile.mkdtemp(prefix="smtpserver-auth-")
    lines = ["# made by mkpasswd and openssl passwd"]
    for user, (pw, command) in USERS.items():
        hashed = subprocess.run(command, input=pw.encode(), check=True,
                                capture_output=True).stdout.decode().strip()
        lines.append(f"{user}:{hashed}")
    with open(os.path.join(d, "users"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return d


def memory_holding(pid, needles):
    """Which of needles the process's writable memory holds (its heap, its threads' stacks).
    Mappings larger than 1 GiB are reservations, not memory in use (the sanitizers' shadow)."""
    found = set()
    chunk = 64 << 20
    overlap = max(len(n) for n in needles)
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if "w" not in fields[1] or end - start > 1 << 30:
                continue
            for at in range(start, end, chunk):
                try:
                    mem.seek(at)
                    data = mem.read(min(chunk + overlap, end - at))
                except OSError:
                    break  # a region the kernel does not let be read this way
                found.update(n for n in needles if n in data)
    return found


BODY = b"Subject: after a login\r\n\r\nHello from a logged-in client.\r\n.leading dot\r\n"


class AuthTest(unittest.TestCase):
    """The program with --auth-users and --require-auth over STARTTLS."""

    def setUp(self):
        self.tls = tls_harness.TlsServer("starttls", "--require-auth", "--auth-users",
                                         os.path.join(USERS_DIR, "users"))
        self.server = self.tls.server

    def tearDown(self):
        self.tls.stop(self)
        self.check_no_secret(self.server.output())

    def check_no_secret(self, output):
        for secret in secrets():
            self.assertNotIn(secret, output)

    def logins(self, count):
        self.assertTrue(self.server.wait_for_count("Login", count, 30), self.server.of("Login"))
        return [(x["user"], x["mechanism"], x["accepted"]) for x in self.server.of("Login")]

    def delivered(self, user, body=BODY[:-2]):
        """The one message arrived byte for byte (its last CR LF is the end-of-data marker's),
        naming its user."""
        self.assertTrue(self.server.wait_for_count("Message", 1, 30))
        [message] = self.server.of("Message")
        self.assertEqual(harness.as_bytes(message["user"]), user.encode())
        self.assertEqual(harness.as_bytes(message["body"]), body)

    def test_smtplib_login_after_starttls_and_no_auth_or_mail_before(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            client.ehlo()
            self.assertFalse(client.has_extn("auth"))
            self.assertEqual(client.docmd("AUTH", "PLAIN")[0], 538)
            self.assertEqual(client.mail("a@example.com")[0], 530)
            client.starttls(context=tls_harness.client_context())
            client.ehlo()
            self.assertEqual(client.esmtp_features["auth"].split(), ["PLAIN", "LOGIN"])
            self.assertEqual(client.mail("a@example.com")[0], 530)
            client.rset()
            # login() picks among what is offered in its own order.
            self.assertEqual(client.login("alice", password("alice"))[0], 235)
            client.sendmail("a@example.com", ["b@example.com"], BODY)
        self.delivered("alice")
        self.assertEqual(self.logins(1), [("alice", "PLAIN", True)])

    def test_smtplib_each_mechanism_and_a_wrong_password_or_user_refused_with_535(self):
        cases = [("bob@example.net", password("bob@example.net"), "LOGIN", True),
                 ("alice", password("alice"), "LOGIN", True),
                 ("alice", WRONG, "PLAIN", False),
                 ("alice", WRONG, "LOGIN", False),
                 ("nobody", WRONG, "PLAIN", False)]
        for user, pw, mechanism, accepted in cases:
            with self.subTest(user=user, mechanism=mechanism):
                with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
                    client.starttls(context=tls_harness.client_context())
                    client.ehlo()
                    client.user, client.password = user, pw
                    method = client.auth_plain if mechanism == "PLAIN" else client.auth_login
                    if accepted:
                        self.assertEqual(client.auth(mechanism, method)[0], 235)
                    else:
                        with self.assertRaises(smtplib.SMTPAuthenticationError) as refused:
                            client.auth(mechanism, method)
                        self.assertEqual(refused.exception.smtp_code, 535)
                        self.assertEqual(client.mail("a@example.com")[0], 530)
        self.assertEqual(self.logins(len(cases)), [(u, m, a) for u, _, m, a in cases])
        self.assertEqual(self.server.of("Message"), [])

    def swaks(self, mechanism, user, pw, data):
        return subprocess.run(
            ["swaks", "--server", f"127.0.0.1:{self.server.port}", "--tls", "--tls-verify",
             "--tls-ca-path", tls_harness.authority(), "-a", mechanism, "--auth-user", user,
             "--auth-password", pw, "--from", "s@example.com", "--to", "t@example.com",
             "--data", data, "--timeout", "30", "--hide-all"],
            capture_output=True, timeout=60)

    def test_swaks_plain_and_login(self):
        text = b"Subject: swaks logged in\r\n\r\nBody by swaks.\r\n.dot\r\n"
        with tempfile.NamedTemporaryFile() as data:
            data.write(text)
            data.flush()
            for mechanism in ("PLAIN", "LOGIN"):
                self.assertEqual(self.swaks(mechanism, "carol", WRONG, data.name).returncode, 28)
                run = self.swaks(mechanism, "carol", password("carol"), data.name)
                self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.logins(4), [("carol", "PLAIN", False), ("carol", "PLAIN", True),
                                          ("carol", "LOGIN", False), ("carol", "LOGIN", True)])
        self.assertTrue(self.server.wait_for_count("Message", 2, 30))
        for message in self.server.of("Message"):
            self.assertEqual(message["user"], "carol")
            self.assertEqual(harness.as_bytes(message["body"]), text)

    def curl(self, mechanism, user, pw, data):
        return subprocess.run(
            ["curl", "-sS", "--max-time", "30", "--ssl-reqd", "--cacert", tls_harness.authority(),
             f"smtp://127.0.0.1:{self.server.port}", "--user", f"{user}:{pw}",
             "--login-options", f"AUTH={mechanism}", "--mail-from", "c@example.com",
             "--mail-rcpt", "d@example.com", "--upload-file", data],
            capture_output=True, timeout=60)

    def test_curl_user_with_each_mechanism(self):
        user = "bob@example.net"
        with tempfile.NamedTemporaryFile() as data:
            data.write(BODY)
            data.flush()
            for mechanism in ("PLAIN", "LOGIN"):
                # curl's code for a login the server denied
                self.assertEqual(self.curl(mechanism, user, WRONG, data.name).returncode, 67)
                run = self.curl(mechanism, user, password(user), data.name)
                self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([a for _, _, a in self.logins(4)], [False, True, False, True])
        self.assertTrue(self.server.wait_for_count("Message", 2, 30))
        for message in self.server.of("Message"):
            self.assertEqual(message["user"], user)
            self.assertEqual(harness.as_bytes(message["body"]), BODY[:-2])

    def nodemailer(self, user, pw, method):
        node = shutil.which("node") or shutil.which("nodejs")
        self.assertIsNotNone(node, "node is not installed (scripts/setup installs it)")
        self.assertTrue(os.path.isdir(os.path.join(NODE_MODULES, "nodemailer")),
                        f"no nodemailer in {NODE_MODULES} (scripts/npm-install puts it there)")
        run = subprocess.run(
            [node, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "nodemailer_client.js"), str(self.server.port), "auth",
             tls_harness.authority(), user, pw, method],
            env=dict(os.environ, NODE_PATH=NODE_MODULES), capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        return json.loads(run.stdout)

    def test_nodemailer_with_auth(self):
        for method in ("PLAIN", "LOGIN"):
            refused = self.nodemailer("alice", WRONG, method)
            self.assertEqual(refused["code"], "EAUTH")
            self.assertTrue(refused["response"].startswith("535 "), refused)
        report = self.nodemailer("alice", password("alice"), "LOGIN")
        self.assertEqual(report["response"], "250 2.0.0 OK Mail received")
        self.delivered("alice", base64.b64decode(report["message"])[:-2])
        self.assertEqual(self.logins(3), [("alice", "PLAIN", False), ("alice", "LOGIN", False),
                                          ("alice", "LOGIN", True)])


class AuthMemoryTest(unittest.TestCase):
    """After logins in clear and over STARTTLS, the program's memory holds no password and none
    of the base64 that carried it: each exchange unsplit (PLAIN with its initial response, LOGIN
    with its user on the command line and the password on the next)."""

    def logins_leave(self, encrypted):
        """What of the secrets of two logins the program's memory still holds once their
        sessions have ended; the user file's name, which the program keeps, shows that the
        memory is read at all. Each secret's end only: the allocator writes its own data over
        the start of a freed block."""
        tls = tls_harness.TlsServer("starttls", "--require-auth", "--auth-in-clear",
                                    "--auth-users", os.path.join(USERS_DIR, "users"))
        try:
            logins = [("alice", "PLAIN"), ("bob@example.net", "LOGIN")]
            for user, mechanism in logins:
                with smtplib.SMTP("127.0.0.1", tls.port, timeout=30) as client:
                    if encrypted:
                        client.starttls(context=tls_harness.client_context())
                    client.ehlo()
                    client.user, client.password = user, password(user)
                    method = client.auth_plain if mechanism == "PLAIN" else client.auth_login
                    self.assertEqual(client.auth(mechanism, method)[0], 235)
            server = tls.server
            self.assertTrue(server.wait_for_count("Login", 2, 30), server.of("Login"))
            self.assertTrue(server.wait_for(
                lambda: server.of("Connections")[-1]["sessions"] == 0, 30))
            alice, bob = (password(u).encode() for u, _ in logins)
            needles = {
                "alice's password": alice,
                "PLAIN's base64": base64.b64encode(b"\0alice\0" + alice),
                "bob's password": bob,
                "LOGIN's base64 of the password": base64.b64encode(bob),
            }
            needles = {name: text[-20:] for name, text in needles.items()}
            known = os.path.join(USERS_DIR, "users").encode()
            found = memory_holding(server.proc.pid, list(needles.values()) + [known])
            self.assertIn(known, found)
            return sorted(name for name, text in needles.items() if text in found)
        finally:
            tls.stop(self)

    def test_no_login_stays_in_the_programs_memory_in_clear(self):
        self.assertEqual(self.logins_leave(encrypted=False), [])

    def test_no_login_stays_in_the_programs_memory_over_tls(self):
        self.assertEqual(self.logins_leave(encrypted=True), [])


class AuthAnyTest(unittest.TestCase):
    def test_every_login_is_accepted_and_printed_in_clear_when_allowed(self):
        server = harness.Server("--auth-any", "--auth-in-clear")
        try:
            with smtplib.SMTP("127.0.0.1", server.port, timeout=30) as client:
                client.ehlo()
                self.assertEqual(client.esmtp_features["auth"].split(), ["PLAIN", "LOGIN"])
                self.assertEqual(client.login("anyone", WRONG)[0], 235)
                client.sendmail("a@example.com", ["b@example.com"], BODY)
            self.assertTrue(server.wait_for_count("Message", 1))
            [login] = server.of("Login")
            self.assertEqual((login["user"], login["authorization"], login["accepted"]),
                             ("anyone", "", True))
            self.assertEqual(server.of("Message")[0]["user"], "anyone")
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))
        for secret in secrets():
            self.assertNotIn(secret, server.output())

    def test_the_text_events_show_the_user_and_no_password(self):
        proc = subprocess.Popen([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                                 "--auth-any", "--auth-in-clear"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = proc.stdout.readline()
            port = int(first.split()[-1])
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
                client.login("al\x1bice", password("alice"))
                client.sendmail("a@example.com", ["b@example.com"], BODY)
        finally:
            proc.terminate()
            out, err = proc.communicate(timeout=30)
        output = first + out + err
        self.assertIn(b", PLAIN user al\\x1Bice accepted\n", output)
        self.assertIn(b", user al\\x1Bice\n", output)
        for secret in secrets():
            self.assertNotIn(secret, output)


class UsersFileTest(unittest.TestCase):
    def run_with(self, path, *extra):
        return subprocess.run([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                               "--auth-users", path, "--auth-in-clear", *extra],
                              capture_output=True, timeout=60)

    def test_a_malformed_line_or_a_missing_file_ends_the_program_naming_it(self):
        bad = os.path.join(USERS_DIR, "bad")
        with open(os.path.join(USERS_DIR, "users")) as good, open(bad, "w") as f:
            f.write(good.read() + "dave:" + password("alice") + "\n")
        run = self.run_with(bad)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr, f"smtpserver: --auth-users: {bad}:5: not a hash that "
                         "libcrypt can check (one as mkpasswd or openssl passwd make it)\n".encode())
        missing = os.path.join(USERS_DIR, "missing")
        run = self.run_with(missing)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, f"smtpserver: --auth-users: {missing}: cannot be read: "
                         "No such file or directory\n".encode())

    def test_auth_without_tls_is_refused_unless_allowed_in_clear(self):
        run = subprocess.run([harness.BINARY, "--auth-users", os.path.join(USERS_DIR, "users")],
                             capture_output=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn(b"need --tls-cert, or --auth-in-clear", run.stderr)


if __name__ == "__main__":
    harness.take_binary_argument()
    NODE_MODULES = os.path.abspath(sys.argv.pop(1))
    USERS_DIR = make_users_file()
    try:
        unittest.main()
    finally:
        shutil.rmtree(USERS_DIR, ignore_errors=True)
