"""End to end: the Python module's limits per client address, one ClientLimits shared by two
servers on threads of their own (smtpserver.testing.Controller), over real sockets: the sessions
one address holds are summed over both, the 421 goes to the one past them, another address is
served; settings it cannot use raise naming them; a replace takes effect on the next connection.

python_client_limits.py path/to/libsmtpserver.so (the module itself comes from PYTHONPATH)
"""
import socket
import sys
import unittest

import smtpserver
from smtpserver.testing import Controller
from tls_harness import read_reply

LIBRARY = None
TOO_MANY = b"421 Too many connections from your address\r\n"


def first_reply(port, source):
    sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    return sock, read_reply(sock)


class ClientLimitsTest(unittest.TestCase):
    def test_two_servers_share_one_count(self):
        limits = smtpserver.ClientLimits(sessions=2, library=LIBRARY)
        with Controller(library=LIBRARY, client_limits=limits) as one, \
                Controller(library=LIBRARY, client_limits=limits) as two:
            held = [first_reply(one.port, "127.0.0.2"), first_reply(two.port, "127.0.0.2")]
            self.assertTrue(all(reply.startswith(b"220") for _, reply in held), held)
            refused, reply = first_reply(one.port, "127.0.0.2")
            self.assertEqual(reply, TOO_MANY)
            self.assertEqual(refused.recv(100), b"")
            other, reply = first_reply(two.port, "127.0.0.3")
            self.assertTrue(reply.startswith(b"220"), reply)
            self.assertEqual(limits.hits("sessions"), 1)
            limits.replace(sessions=4)
            more, reply = first_reply(two.port, "127.0.0.2")
            self.assertTrue(reply.startswith(b"220"), reply)
            for sock in [s for s, _ in held] + [refused, other, more]:
                sock.close()

    def test_settings_it_cannot_use_raise_naming_them(self):
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "relay.example"):
            smtpserver.ClientLimits(exempt=["relay.example"], library=LIBRARY)
        limits = smtpserver.ClientLimits(library=LIBRARY)
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "1 to 128"):
            limits.replace(ipv6_prefix=129)
        with self.assertRaises(ValueError):
            limits.hits("nothing")


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main()
