"""End to end: the smtpserver program's limits per client address over real sockets.

Sixty connections from 127.0.0.2 take the sessions one address may hold (10 per worker, summed
over two workers) and every other one hears the 421 line and is closed, while 127.0.0.3 still
gets its greeting and sends a message with smtplib. Loopback addresses other than 127.0.0.1 bind
as sources on Linux, and only 127.0.0.1 is exempt by default.
"""
import json
import os
import smtplib
import socket
import tempfile
import unittest

import smtpserver_harness as harness
from tls_harness import read_reply

TOO_MANY = b"421 Too many connections from your address\r\n"


def connect_from(source, port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60,
                                    source_address=(source, 0))
    return sock


class ClientLimitsTest(unittest.TestCase):
    def test_one_address_cannot_take_every_slot(self):
        server = harness.Server("--workers", "2")
        try:
            held = [connect_from("127.0.0.2", server.port) for _ in range(60)]
            replies = [read_reply(sock) for sock in held]
            greeted = [s for s, r in zip(held, replies) if r.startswith(b"220")]
            refused = [s for s, r in zip(held, replies) if r == TOO_MANY]
            self.assertEqual(len(greeted), 20, replies)
            self.assertEqual(len(refused), 40, replies)
            for sock in refused:  # closed right after the line: no slot is kept
                self.assertEqual(sock.recv(4096), b"")
            # Another address is served while the first holds its share.
            with smtplib.SMTP("127.0.0.1", server.port, source_address=("127.0.0.3", 0),
                              timeout=60) as client:
                client.sendmail("a@example.test", ["b@example.test"], b"Subject: x\r\n\r\nhi\r\n")
            self.assertTrue(server.wait_for_count("NewMailData", 1))
            # Of 127.0.0.2 only the greeted sessions were ever Connect lines.
            self.assertTrue(server.wait_for_count("Connect", 21))
            peers = [e["peer"]["address"] for e in server.of("Connect")]
            self.assertEqual(peers.count("127.0.0.2"), 20, peers)
            for sock in held:
                sock.close()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_messages_a_minute_get_452(self):
        server = harness.Server("--limit-messages", "2", "--limit-sessions", "0")
        try:
            with smtplib.SMTP("127.0.0.1", server.port, source_address=("127.0.0.4", 0),
                              timeout=60) as client:
                client.ehlo()
                for _ in range(2):
                    self.assertEqual(client.mail("a@example.test")[0], 250)
                    client.rset()
                code, text = client.mail("a@example.test")
                self.assertEqual((code, text),
                                 (452, b"4.7.0 Too many messages from your address, try again later"))
            # The host's own address is exempt.
            with smtplib.SMTP("127.0.0.1", server.port, timeout=60) as client:
                for _ in range(3):
                    self.assertEqual(client.mail("a@example.test")[0], 250)
                    client.rset()
        finally:
            self.assertEqual(server.stop(), 0)

    def test_the_settings_files_limits_section(self):
        """The limits of the settings file, the host itself no longer exempt: its second
        session is refused."""
        with tempfile.TemporaryDirectory(prefix="smtpserver-limits-") as folder:
            path = os.path.join(folder, "smtpserver.json")
            with open(path, "w") as f:
                json.dump({"limits": {"sessions": 1, "exempt": "none"}}, f)
            server = harness.Server("--settings", path)
            try:
                first = connect_from("127.0.0.1", server.port)
                self.assertTrue(read_reply(first).startswith(b"220"))
                second = connect_from("127.0.0.1", server.port)
                self.assertEqual(read_reply(second), TOO_MANY)
                first.close()
                second.close()
            finally:
                self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
