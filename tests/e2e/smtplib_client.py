"""End to end: Python's smtplib sends mail to the smtpserver program."""
import os
import smtplib
import unittest
from email.message import EmailMessage

import smtpserver_harness as harness


class SmtplibTest(unittest.TestCase):
    def setUp(self):
        self.server = harness.Server()

    def tearDown(self):
        code = self.server.stop()
        self.assertEqual(code, 0, self.server.stderr.decode(errors="replace"))
        self.assertEqual(self.server.events[-1], {"event": "Shutdown"})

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


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
