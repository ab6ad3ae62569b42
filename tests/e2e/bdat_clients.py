"""End to end: messages sent in BDAT chunks to the smtpserver program. Perl's Net::SMTP (libnet)
sends BODY=BINARYMIME in chunks, and the binary message arrives byte for byte, by event, in
the spool and in the program's Maildir; a client on a plain socket pipelines refused BDATs whose chunks read like commands,
and a chunk far larger than a turn's text, and every reply comes in order with the chunks read
past.

Postfix (3.7) is offered CHUNKING too, but its SMTP client sends DATA whatever it is offered
(postfix_relay covers it); swaks has no BDAT.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness

# Every byte value, bare line ends, a line of one dot and a stuffed-looking one, a long line, and
# no line end at the very end: nothing of it may change on the way.
BINARY = (bytes(range(256)) * 4 + b"\r\n.\r\n..x\n.\n" + b"y" * 10000 +
          b"\r\nQUIT\r\n\x00 no line end")

NET_SMTP = r"""
use strict;
use Net::SMTP;
my ($port, $file) = @ARGV;
open(my $in, '<:raw', $file) or die "cannot read $file: $!";
my $message = do { local $/; <$in> };
my $smtp = Net::SMTP->new("127.0.0.1", Port => $port, Timeout => 30) or die "no connection";
$smtp->mail('s@example.com', Bits => 'binary') or die "MAIL: " . $smtp->message;
$smtp->to('t@example.com') or die "RCPT: " . $smtp->message;
my $third = int(length($message) / 3);
$smtp->bdat(substr($message, 0, $third)) or die "BDAT: " . $smtp->message;
$smtp->bdat(substr($message, $third, $third)) or die "BDAT: " . $smtp->message;
$smtp->bdatlast(substr($message, 2 * $third)) or die "BDAT LAST: " . $smtp->message;
print $smtp->message;
$smtp->quit;
"""


def net_smtp(port, message):
    with tempfile.NamedTemporaryFile() as data:
        data.write(message)
        data.flush()
        return subprocess.run(["perl", "-e", NET_SMTP, str(port), data.name], check=True,
                              capture_output=True, timeout=60).stdout


def bdat(chunk, last=False):
    return b"BDAT %d%s\r\n" % (len(chunk), b" LAST" if last else b"") + chunk


class BdatTest(unittest.TestCase):
    def test_net_smtp_sends_a_binary_message_in_chunks_by_event_and_to_the_spool(self):
        for spool in (False, True):
            with self.subTest(spool=spool):
                server = harness.Server(spool=spool)
                try:
                    self.assertIn(b"OK Mail received", net_smtp(server.port, BINARY))
                    harness.check_each_recipient(self, server, "s@example.com", ["t@example.com"],
                                                 BINARY, " BODY=BINARYMIME")
                finally:
                    self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))

    def test_a_binarymime_message_is_stored_in_the_maildir_byte_for_byte(self):
        top = tempfile.mkdtemp(prefix="smtpserver-bdat-maildir-")
        maildir = os.path.join(top, "Maildir")
        server = harness.Server("--maildir", maildir)
        try:
            net_smtp(server.port, BINARY)
            self.assertTrue(server.wait_for_count("NewMailFile", 1))
            [name] = os.listdir(os.path.join(maildir, "new"))
            with open(os.path.join(maildir, "new", name), "rb") as f:
                stored = f.read()
            # No CR LF made LF: the header lines are written as the message's own lines end.
            self.assertEqual(stored, b"Return-Path: <s@example.com>\r\n"
                                     b"Delivered-To: t@example.com\r\n" + BINARY)
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))
            shutil.rmtree(top, ignore_errors=True)

    def test_pipelined_refused_bdats_have_their_chunks_read_past(self):
        server = harness.Server()
        try:
            large = b"MAIL FROM:<x@example.com>\r\n" * 40000  # about 1 MiB, many turns' text
            text = (b"EHLO client.example\r\n" + bdat(b"QUIT\r\nRSET\r\n") +
                    b"MAIL FROM:<s@example.com>\r\n" + bdat(b"QUIT\r\n") +
                    b"RCPT TO:<t@example.com>\r\n" + bdat(b"DATA\r\n") + bdat(large) +
                    b"DATA\r\n" + bdat(b"end", last=True) + b"QUIT\r\n")
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
                client.sendall(text)
                replies = b""
                while not replies.endswith(b"221 Goodbye\r\n"):
                    more = client.recv(65536)
                    if not more:
                        break
                    replies += more
            # Each reply's last line, after the greeting and the EHLO reply: their codes, in order.
            last_lines = [line for line in replies.split(b"\r\n")[:-1] if line[3:4] == b" "]
            self.assertEqual([line[:3] for line in last_lines[2:]],
                             [b"503", b"250", b"503", b"250", b"250", b"250", b"503", b"250",
                              b"221"], replies[-600:])
            self.assertIn(b"503 No valid recipients", last_lines[4].replace(b"5.5.1 ", b""))
            harness.check_each_recipient(self, server, "s@example.com", ["t@example.com"],
                                         b"DATA\r\n" + large + b"end")
        finally:
            self.assertEqual(server.stop(), 0, server.stderr.decode(errors="replace"))


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
