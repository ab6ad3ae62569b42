"""End to end: Postfix relays a message for three recipients to the smtpserver program, in clear
and with TLS required (smtp_tls_security_level = encrypt, trusting the test authority); and
delivers to the program in LMTP mode through its lmtp: transport.

A private Postfix instance under a temporary directory (its own main.cf and master.cf, queue,
data and log; no listener of its own, so nothing but its SMTP client touches the network, and
that only towards our server on loopback) has relayhost set to our server; a message is
injected with its sendmail -i, and all three recipients must be delivered on the first attempt,
nothing deferred. The system's own Postfix configuration and queue are never read or touched.
The master runs as root (it switches its daemons to the postfix user): elsewhere the test skips.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import smtpserver_harness as harness
import tls_harness as tls

POSTFIX = shutil.which("postfix") or "/usr/sbin/postfix"
SENDMAIL = "/usr/sbin/sendmail"

MASTER_CF = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000    0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
lmtp      unix  -       -       n       -       -       lmtp
"""


def main_cf(top, port, tls_lines, lmtp=False):
    # Over LMTP every message goes to the program as the final hop, not through a relay host.
    route = (f"relayhost =\ndefault_transport = lmtp:inet:127.0.0.1:{port}" if lmtp
             else f"relayhost = [127.0.0.1]:{port}")
    return f"""\
compatibility_level = 3.6
queue_directory = {top}/queue
data_directory = {top}/data
mail_owner = postfix
setgid_group = postdrop
syslog_name = postfix-e2e
maillog_file = {top}/maillog
maillog_file_prefixes = {top}
myhostname = relay.example
mydomain = example
myorigin = $myhostname
mydestination =
relay_domains =
{route}
inet_interfaces = loopback-only
inet_protocols = ipv4
smtp_dns_support_level = disabled
alias_maps =
alias_database =
local_recipient_maps =
biff = no
{tls_lines}"""


class PrivatePostfix:
    """A Postfix instance of its own under a temporary directory, relaying to port."""

    def __init__(self, port, tls_required=False, lmtp=False):
        self.top = tempfile.mkdtemp(prefix="smtpserver-postfix-")
        os.chmod(self.top, 0o755)  # its daemons run as the postfix user and must reach the queue
        self.config = os.path.join(self.top, "etc")
        os.mkdir(self.config)
        for sub in ("queue", "data"):
            os.mkdir(os.path.join(self.top, sub))
        shutil.chown(os.path.join(self.top, "data"), user="postfix")
        tls_lines = "smtp_tls_security_level = none\n"
        if tls_required:
            # Its own copy of the authority, where its daemons (the postfix user) can read it.
            authority = os.path.join(self.config, "ca.pem")
            shutil.copy(tls.authority(), authority)
            os.chmod(authority, 0o644)
            tls_lines = (f"smtp_tls_security_level = encrypt\nsmtp_tls_CAfile = {authority}\n"
                         "smtp_tls_loglevel = 1\n")
        with open(os.path.join(self.config, "main.cf"), "w") as f:
            f.write(main_cf(self.top, port, tls_lines, lmtp))
        with open(os.path.join(self.config, "master.cf"), "w") as f:
            f.write(MASTER_CF)
        self.postfix("start")  # creates the queue's folders with their owners, then the master

    def postfix(self, command):
        run = subprocess.run([POSTFIX, "-c", self.config, command], capture_output=True,
                             timeout=60)
        if run.returncode != 0:
            raise RuntimeError(f"postfix {command} failed: {self.log()}{run.stderr.decode()}")

    def sendmail(self, sender, recipients, message):
        subprocess.run([SENDMAIL, "-C", self.config, "-i", "-f", sender, *recipients],
                       input=message, check=True, timeout=60)

    def log(self):
        try:
            with open(os.path.join(self.top, "maillog"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(re.findall(pattern, self.log())) >= count:
                return True
            time.sleep(0.1)
        return False

    def master_pid(self):
        try:
            with open(os.path.join(self.top, "queue", "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def stop(self):
        pid = self.master_pid()
        try:
            self.postfix("stop")
        finally:
            # The master ends its daemons and then itself; wait for it (bounded) before the
            # folder goes, and end it ourselves if it will not.
            deadline = time.monotonic() + 20
            while pid and time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                if pid:
                    os.kill(pid, signal.SIGKILL)
            shutil.rmtree(self.top, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "a private Postfix master needs root")
class PostfixRelayTest(unittest.TestCase):
    def test_three_recipients_are_delivered_on_the_first_attempt(self):
        server = harness.Server()
        relay = None
        try:
            relay = PrivatePostfix(server.port)
            to, cc, bcc = harness.THREE
            original_headers = b"From: p@example.com\r\nTo: %s\r\nCc: %s\r\nSubject: relayed\r\n" % (
                to.encode(), cc.encode())
            original_body = b"\r\nRelayed once for three.\r\n.a leading dot\r\nlast line\r\n"
            relay.sendmail("p@example.com", harness.THREE, original_headers + original_body)

            self.assertTrue(relay.wait_for_log(r"status=sent", 3), relay.log())
            log = relay.log()
            for recipient in harness.THREE:
                self.assertRegex(log, rf"to=<{re.escape(recipient)}>, relay=127\.0\.0\.1\[127\.0\.0\.1\]"
                                      rf":{server.port}, .*status=sent \(250 2\.0\.0 OK Mail received\)")
            self.assertNotIn("status=deferred", log)
            self.assertNotIn("status=bounced", log)

            self.assertTrue(server.wait_for_count("NewMailData", 3))
            mails = server.of("NewMailData")
            # One session for all three (Postfix orders the recipients its own way), each copy
            # the same: Postfix's own headers first, then the message as injected.
            self.assertTrue(server.wait_for_count("Connections", 2))
            self.assertEqual([e["sessions"] for e in server.of("Connections")], [1, 0])
            self.assertEqual(sorted(m["to"] for m in mails),
                             sorted(f"TO:<{r}>" for r in harness.THREE))
            # Postfix says EHLO and declares the size of what it relays.
            [sender] = {m["from"] for m in mails}
            self.assertRegex(sender, r"^FROM:<p@example\.com> SIZE=\d+$")
            bodies = {harness.as_bytes(m["body"]) for m in mails}
            self.assertEqual(len(bodies), 1)
            [body] = bodies
            self.assertTrue(body.startswith(b"Received: by relay.example"), body)
            self.assertTrue(body.endswith(original_body[:-2]), body)
            headers = body[:-len(original_body) + 2]
            for line in original_headers.split(b"\r\n")[:-1]:
                self.assertIn(line + b"\r\n", headers)
        finally:
            if relay:
                relay.stop()
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_an_8bit_body_is_relayed_unchanged(self):
        server = harness.Server()
        relay = None
        try:
            relay = PrivatePostfix(server.port)
            headers = (b"From: p@example.com\r\nTo: q@example.net\r\nSubject: 8-bit\r\n"
                       b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       b"Content-Transfer-Encoding: 8bit\r\n")
            body = "\r\nna\u00efve \u2014 \u00e9t\u00e9 \u00fcber alles\r\nlast line\r\n".encode()
            relay.sendmail("p@example.com", ["q@example.net"], headers + body)
            self.assertTrue(relay.wait_for_log(r"status=sent", 1), relay.log())
            self.assertTrue(server.wait_for_count("NewMailData", 1))
            [mail] = server.of("NewMailData")
            received = harness.as_bytes(mail["body"])
            # Offered 8BITMIME, Postfix relays the bytes as they are: no quoted-printable.
            self.assertTrue(received.endswith(body[:-2]), received)
            self.assertIn(b"Content-Transfer-Encoding: 8bit\r\n", received)
            self.assertNotIn(b"quoted-printable", received)
            self.assertRegex(mail["from"], r"^FROM:<p@example\.com> SIZE=\d+ BODY=8BITMIME$")
            self.assertNotIn("status=deferred", relay.log())
        finally:
            if relay:
                relay.stop()
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_with_tls_required_it_relays_over_a_trusted_tls_session(self):
        # The server refuses MAIL in clear, so the message can only arrive encrypted.
        server = tls.TlsServer("starttls", "--require-tls")
        relay = None
        try:
            relay = PrivatePostfix(server.port, tls_required=True)
            message = (b"From: p@example.com\r\nTo: q@example.net\r\nSubject: over TLS\r\n"
                       b"\r\nRelayed encrypted.\r\n.a leading dot\r\nlast line\r\n")
            relay.sendmail("p@example.com", ["q@example.net"], message)
            self.assertTrue(relay.wait_for_log(r"status=sent", 1), relay.log())
            log = relay.log()
            self.assertRegex(log, rf"Trusted TLS connection established to 127\.0\.0\.1"
                                  rf"\[127\.0\.0\.1\]:{server.port}: TLSv1\.3 with cipher")
            self.assertRegex(log, rf"to=<q@example\.net>, relay=127\.0\.0\.1\[127\.0\.0\.1\]"
                                  rf":{server.port}, .*status=sent \(250 2\.0\.0 OK Mail received\)")
            self.assertNotIn("status=deferred", log)
            self.assertTrue(server.server.wait_for_count("NewMailData", 1))
            [mail] = server.server.of("NewMailData")
            self.assertRegex(mail["from"], r"^FROM:<p@example\.com> SIZE=\d+$")
            self.assertEqual(mail["to"], "TO:<q@example.net>")
            body = harness.as_bytes(mail["body"])
            # Postfix's own headers first, then the message as injected, byte for byte.
            self.assertTrue(body.startswith(b"Received: by relay.example"), body)
            headers, text = message.split(b"\r\n\r\n", 1)
            self.assertTrue(body.endswith(b"\r\n\r\n" + text[:-2]), body)
            for line in headers.split(b"\r\n"):
                self.assertIn(line + b"\r\n", body)
        finally:
            if relay:
                relay.stop()
            server.stop(self)


@unittest.skipUnless(os.geteuid() == 0, "a private Postfix master needs root")
class PostfixLmtpTest(unittest.TestCase):
    def test_lmtp_delivery_with_one_recipient_refused_and_the_others_delivered(self):
        server = harness.Server("--lmtp", "--accept-domain", "example.test", "--hostname",
                                "lmtp.example.test")
        relay = None
        try:
            relay = PrivatePostfix(server.port, lmtp=True)
            message = b"From: p@example.com\r\nSubject: last hop\r\n\r\nOver LMTP.\r\n.dot\r\n"
            # From the null sender: eve's bounce goes nowhere, so one session is all there is.
            # Two accepted: after the data, one reply each.
            relay.sendmail("<>", ["eve@other.test", "bob@example.test", "cy@example.test"],
                           message)
            self.assertTrue(relay.wait_for_log(r"status=sent", 2), relay.log())
            self.assertTrue(relay.wait_for_log(r"to=<eve@other\.test>.*said: 550 5\.1\.1 No such "
                                               r"user here \(in reply to RCPT TO command\)", 1),
                            relay.log())
            log = relay.log()
            for to in ("bob", "cy"):
                self.assertRegex(log, rf"to=<{to}@example\.test>, relay=127\.0\.0\.1\[127\.0\.0\.1\]"
                                      rf":{server.port}, .*status=sent \(250 2\.0\.0 OK Mail "
                                      rf"received\)")
            self.assertRegex(log, r"postfix-e2e/lmtp\[")  # the LMTP client, not smtp
            self.assertNotIn("status=deferred", log)
            self.assertTrue(server.wait_for_count("NewMailData", 2))
            mails = server.of("NewMailData")
            self.assertEqual(sorted(m["to"] for m in mails),
                             ["TO:<bob@example.test>", "TO:<cy@example.test>"])
            for mail in mails:
                self.assertTrue(harness.as_bytes(mail["body"]).endswith(
                    b"\r\n\r\nOver LMTP.\r\n.dot"), mail["body"])
            [message_line] = server.of("Message")
            self.assertEqual(message_line["greeting"], "relay.example")  # its LHLO
        finally:
            if relay:
                relay.stop()
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
