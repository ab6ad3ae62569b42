"""End to end: Python's smtplib sends mail to the smtpserver program."""
import json
import os
import smtplib
import socket
import subprocess
import unittest
from email.message import EmailMessage

import smtpserver_harness as harness


class SmtplibTest(unittest.TestCase):
    def setUp(self):
        self.server = harness.Server()

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr.decode(errors="replace"))
        # The last session's Close line may follow it: it is printed on a turn of its own.
        self.assertEqual(self.server.of("Shutdown"), [{"event": "Shutdown"}])

    def send(self, message, sender="a@example.com", to=("b@example.com",)):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            client.sendmail(sender, list(to), message)
        self.assertTrue(self.server.wait_for_count("Connections", 2))

    def test_sendmail_delivers_the_message_with_its_envelope(self):
        text = b"Subject: hi\r\n\r\nHello from smtplib.\r\n"
        self.send(text)
        [mail] = self.server.of("NewMailData")
        # smtplib says EHLO, is offered SIZE, and declares the message's size: the argument as sent
        self.assertEqual(mail["from"], f"FROM:<a@example.com> size={len(text)}")
        self.assertEqual(mail["to"], "TO:<b@example.com>")
        self.assertEqual(harness.as_bytes(mail["body"]), b"Subject: hi\r\n\r\nHello from smtplib.")
        self.assertEqual([e["sessions"] for e in self.server.of("Connections")], [1, 0])

    def test_lines_beginning_with_a_dot_arrive_as_written(self):
        text = b"Subject: dots\r\n\r\n.\r\n..\r\n.starts with a dot\r\n. \r\nend\r\n"
        self.send(text)
        [mail] = self.server.of("NewMailData")
        self.assertEqual(harness.as_bytes(mail["body"]), text[:-2])

    def test_every_byte_value_comes_back_from_the_event(self):
        body = bytes(b for b in range(256) if b not in (10, 13)) + b"\r\n" + os.urandom(4096)
        body = body.replace(b"\r", b"").replace(b"\n", b"")
        text = b"Subject: bytes\r\n\r\n" + body + b"\r\n"
        self.send(text)
        [mail] = self.server.of("NewMailData")
        self.assertEqual(harness.as_bytes(mail["body"]), text[:-2])

    def test_two_messages_in_one_session(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            client.sendmail("a@example.com", ["one@example.com"], b"first\r\n")
            client.sendmail("a@example.com", ["two@example.com"], b"second\r\n")
        self.assertTrue(self.server.wait_for_count("Connections", 2))
        mails = self.server.of("NewMailData")
        self.assertEqual([(m["to"], m["body"]) for m in mails],
                         [("TO:<one@example.com>", "first"), ("TO:<two@example.com>", "second")])


NAMED = b"mx.example.test Zarvel SMTP OCX v1.0"


class SmtplibEnhancedCodesTest(unittest.TestCase):
    """The program names itself and, after EHLO, gives each reply its enhanced status code."""

    def setUp(self):
        self.server = harness.Server("--hostname", "mx.example.test",
                                     "--accept-domain", "example.test")

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.stderr.decode(errors="replace"))

    def test_after_ehlo_each_reply_carries_its_code(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            code, text = client.ehlo()
            self.assertEqual((code, text.split(b"\n")[0]), (250, NAMED))
            self.assertTrue(client.has_extn("enhancedstatuscodes"))
            self.assertEqual(client.mail("a@example.com"), (250, b"2.1.0 Ok"))
            self.assertEqual(client.rcpt("bob@example.test"), (250, b"2.1.5 Ok"))
            self.assertEqual(client.rcpt("eve@other.test"), (550, b"5.1.1 No such user here"))
            self.assertEqual(client.data(b"Subject: codes\r\n\r\nbody\r\n"),
                             (250, b"2.0.0 OK Mail received"))
            self.assertEqual(client.noop(), (250, b"2.0.0 Ok"))
            self.assertEqual(client.docmd("BOGUS"),
                             (500, b"5.5.2 Syntax error, command unrecognized"))
            self.assertEqual(client.quit(), (221, b"2.0.0 Goodbye"))
        self.assertTrue(self.server.wait_for_count("NewMailData", 1))
        [mail] = self.server.of("NewMailData")
        self.assertEqual(mail["to"], "TO:<bob@example.test>")

    def test_the_greeting_names_the_server_and_helo_keeps_the_plain_texts(self):
        with smtplib.SMTP(timeout=30) as client:
            code, greeting = client.connect("127.0.0.1", self.server.port)
            self.assertEqual((code, greeting.split(b"\n")[0]), (220, NAMED))
            self.assertEqual(client.helo(), (250, b"Ok"))
            self.assertEqual(client.mail("a@example.com"), (250, b"Ok"))
            self.assertEqual(client.rcpt("eve@other.test"), (550, b"No such user here"))
            self.assertEqual(client.quit(), (221, b"Goodbye"))

    def test_the_machines_name_by_default(self):
        server = harness.Server()
        try:
            with smtplib.SMTP("127.0.0.1", server.port, timeout=30) as client:
                code, text = client.ehlo()
                self.assertEqual(text.split(b"\n")[0],
                                 socket.gethostname().encode() + b" Zarvel SMTP OCX v1.0")
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


def three_recipient_message():
    """A message to To, Cc and Bcc, and the bytes send_message sends (without its Bcc)."""
    message = EmailMessage()
    message["From"] = "a@example.com"
    message["To"] = harness.THREE[0]
    message["Cc"] = harness.THREE[1]
    message["Subject"] = "three recipients"
    message.set_content("One message, a copy for each.\n.a leading dot\nlast line\n")
    sent = message.as_bytes(policy=message.policy.clone(linesep="\r\n"))
    message["Bcc"] = harness.THREE[2]
    return message, sent


def send_to_three(test, server):
    message, sent = three_recipient_message()
    with smtplib.SMTP("127.0.0.1", server.port, timeout=30) as client:
        refused = client.send_message(message)
    test.assertEqual(refused, {})  # every recipient accepted
    # send_message gives RCPT in the order To, Bcc, Cc; the CR LF that ends the last line is the
    # end-of-data marker's.
    to, cc, bcc = harness.THREE
    harness.check_each_recipient(test, server, "a@example.com", (to, bcc, cc), sent[:-2],
                                 f" size={len(sent)}")


class SmtplibRecipientsTest(unittest.TestCase):
    def test_send_message_to_to_cc_and_bcc_reaches_each_by_event(self):
        server = harness.Server()
        try:
            send_to_three(self, server)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_send_message_to_to_cc_and_bcc_is_a_spool_file_each(self):
        server = harness.Server(spool=True)
        try:
            send_to_three(self, server)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


class SmtplibSpoolTest(unittest.TestCase):
    def test_a_spooled_message_is_a_file_with_envelope_and_body(self):
        server = harness.Server(spool=True)
        try:
            text = b"Subject: spool\r\n\r\n.dot\r\nbody\r\n"
            with smtplib.SMTP("127.0.0.1", server.port, timeout=30) as client:
                client.sendmail("a@example.com", ["b@example.com"], text)
            self.assertTrue(server.wait_for_count("NewMailFile", 1))
            [announced] = server.of("NewMailFile")
            path = harness.as_bytes(announced["path"]).decode()
            self.assertEqual(os.path.dirname(path), server.spool)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"FROM:<a@example.com> size=%d\r\nTO:<b@example.com>\r\n"
                                 % len(text) + text)
            self.assertEqual(server.of("NewMailData"), [])
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


class SmtplibExtendedTest(unittest.TestCase):
    def test_an_8bit_body_with_body_8bitmime_and_smtputf8_arrives_as_sent(self):
        server = harness.Server()
        try:
            text = "Subject: caf\u00e9\r\n\r\nna\u00efve \u2014 \u00e9t\u00e9\r\n".encode()
            with smtplib.SMTP("127.0.0.1", server.port, timeout=30) as client:
                client.ehlo("client.example")
                self.assertTrue(client.has_extn("8bitmime") and client.has_extn("smtputf8"))
                self.assertEqual(client.esmtp_features["size"], "67108864")
                client.sendmail("\u00e4@example.com", ["b@example.com"], text,
                                mail_options=["BODY=8BITMIME", "SMTPUTF8"])
            self.assertTrue(server.wait_for_count("Connections", 2))
            [message] = server.of("Message")
            [mail] = server.of("NewMailData")
            self.assertEqual(harness.as_bytes(mail["body"]), text[:-2])
            self.assertEqual(harness.as_bytes(message["body"]), text[:-2])
            sender = "FROM:<\u00e4@example.com> size=%d BODY=8BITMIME SMTPUTF8" % len(text)
            self.assertEqual(harness.as_bytes(mail["from"]), sender.encode())
            self.assertEqual(message["greeting"], "client.example")
            self.assertTrue(message["extended"])
            self.assertEqual(message["parameters"],
                             [["size", str(len(text))], ["BODY", "8BITMIME"], ["SMTPUTF8", ""]])
            self.assertEqual(message["recipients"], [{"to": "TO:<b@example.com>",
                                                      "path": "b@example.com"}])
            self.assertEqual(message["peer"]["address"], "127.0.0.1")
            self.assertEqual(message["local"], {"address": "127.0.0.1", "port": server.port})
            # Printed before it was acknowledged: the Message line comes first.
            kinds = [e["event"] for e in server.events]
            self.assertLess(kinds.index("Message"), kinds.index("NewMailData"))
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_a_declared_size_over_the_limit_is_refused_at_mail(self):
        server = harness.Server()
        try:
            with smtplib.SMTP("127.0.0.1", server.port, timeout=30) as client:
                client.ehlo()
                self.assertEqual(client.mail("a@example.com", ["SIZE=67108865"])[0], 552)
                self.assertEqual(client.mail("a@example.com", ["RET=HDRS"])[0], 555)
                self.assertEqual(client.rcpt("b@example.com")[0], 503)
                self.assertEqual(client.mail("a@example.com", ["SIZE=10"])[0], 250)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


class OutputFailureTest(unittest.TestCase):
    def start(self, stdout):
        return subprocess.Popen([harness.BINARY, "--port", "0", "--local-ip", "127.0.0.1",
                                 "--events", "json"], stdout=stdout, stderr=subprocess.PIPE)

    def test_a_message_that_cannot_be_printed_is_refused_and_the_program_stops(self):
        program = self.start(subprocess.PIPE)
        port = json.loads(program.stdout.readline())["port"]
        program.stdout.close()  # nobody reads the events any more
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                client.sendmail("a@example.com", ["b@example.com"], b"Subject: lost?\r\n\r\nx\r\n")
            self.assertEqual(refused.exception.smtp_code, 451)
        self.assertNotEqual(program.wait(timeout=30), 0)
        errors = program.stderr.read().decode(errors="replace")
        program.stderr.close()
        self.assertIn("standard output failed", errors)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_a_full_standard_output_stops_the_program_with_the_reason(self):
        with open("/dev/full", "w") as full:
            program = self.start(full)
            self.assertNotEqual(program.wait(timeout=30), 0)
        errors = program.stderr.read().decode(errors="replace")
        program.stderr.close()
        self.assertIn("standard output failed (No space left on device)", errors)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
