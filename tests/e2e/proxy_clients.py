"""End to end: the smtpserver program behind a PROXY-speaking relay (--proxy-from).

curl sends a version 1 header with --haproxy-protocol; it writes its own address into it, so it
connects from 127.0.0.2 through a relay on 127.0.0.1 that passes the bytes on both ways, as a TCP
balancer does: the program's peer is then the relay, and the header names curl. Version 2 (PROXY
and LOCAL, the balancer's health check) is written by hand over a plain socket.
"""
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

import smtpserver_harness as harness
from tls_harness import read_reply

CURL_IP = "127.0.0.2"
V2_SIGNATURE = b"\r\n\r\n\0\r\nQUIT\n"


class Relay:
    """Listens on 127.0.0.1 and passes each connection on to target, both ways; records the
    client it accepted and the local end it connected from."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = []   # the clients' (address, port)
        self.outgoing = []   # the relay's own ends towards the program
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                client, peer = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
            self.accepted.append(peer)
            self.outgoing.append(upstream.getsockname())
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.listener.close()


def curl(port, message, *extra):
    return subprocess.run(["curl", "-sS", "--max-time", "20", "--haproxy-protocol",
                           "--interface", CURL_IP, f"smtp://127.0.0.1:{port}",
                           "--mail-from", "c@example.com", "--mail-rcpt", "d@example.com",
                           "--upload-file", message, *extra], capture_output=True)


class ProxyTest(unittest.TestCase):
    def setUp(self):
        # The timeout ends the header cut short; it is long enough that a loaded machine's
        # pause in a client (or the relay's threads) does not end a session before its time.
        self.server = harness.Server("--proxy-from", "127.0.0.1", "--proxy-from", "::1",
                                     "--timeout", "5")
        self.message = tempfile.NamedTemporaryFile()
        self.message.write(b"Subject: through the relay\r\n\r\nbody\r\n")
        self.message.flush()

    def tearDown(self):
        self.message.close()
        self.assertEqual(self.server.stop(), 0, self.server.stderr.decode(errors="replace"))

    def test_curls_header_names_the_client_the_program_prints(self):
        relay = Relay(self.server.port)
        try:
            done = curl(relay.port, self.message.name)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            self.assertTrue(self.server.wait_for_count("Message", 1))
            [message] = self.server.of("Message")
            [(curl_ip, curl_port)] = relay.accepted
            [(_, relay_port)] = relay.outgoing
            self.assertEqual(curl_ip, CURL_IP)
            # The program saw the relay (127.0.0.1, relay_port) and prints curl instead.
            self.assertEqual(message["peer"], {"address": CURL_IP, "port": curl_port})
            self.assertNotEqual(curl_port, relay_port)
            self.assertEqual(message["local"], {"address": "127.0.0.1", "port": relay.port})
        finally:
            relay.close()

    def test_curl_straight_from_an_untrusted_source_is_closed_unanswered(self):
        done = curl(self.server.port, self.message.name)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(self.server.of("Connections"), [])
        self.assertEqual(self.server.of("Message"), [])

    def test_version_2_proxy_and_the_health_checks_local(self):
        def v2(command, family, block):
            return V2_SIGNATURE + bytes([0x20 | command, family]) + struct.pack("!H", len(block)) \
                + block
        proxied = v2(1, 0x21, socket.inet_pton(socket.AF_INET6, "2001:db8::7")
                     + socket.inet_pton(socket.AF_INET6, "2001:db8::1") + struct.pack("!HH", 40001, 25)
                     + b"\x04\x00\x02ok")  # a TLV, skipped
        dialogue = (b"EHLO relay.example\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nv2\r\n.\r\n"
                    b"QUIT\r\n")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall(proxied + dialogue)  # header and commands in one write
            s.shutdown(socket.SHUT_WR)
            replies = b""
            while chunk := s.recv(4096):
                replies += chunk
        self.assertTrue(replies.startswith(b"220-"), replies)
        self.assertIn(b"250 2.0.0 OK Mail received\r\n221 2.0.0 Goodbye\r\n", replies)
        self.assertTrue(self.server.wait_for_count("Message", 1))
        self.assertEqual(self.server.of("Message")[0]["peer"],
                         {"address": "2001:db8::7", "port": 40001})
        # The health check: LOCAL, then HELO and QUIT; the session keeps the relay's address.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall(v2(0, 0, b""))
            self.assertTrue(read_reply(s).startswith(b"220-"))
            s.sendall(b"HELO check\r\n")
            self.assertEqual(read_reply(s), b"250 Ok\r\n")
            s.sendall(b"QUIT\r\n")
            self.assertEqual(read_reply(s), b"221 Goodbye\r\n")
        # A header cut short: closed at the timeout, never greeted.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall(proxied[:20])
            self.assertEqual(s.recv(4096), b"")
        self.assertTrue(self.server.wait_for_count("Connections", 4))
        self.assertEqual([e["sessions"] for e in self.server.of("Connections")], [1, 0, 1, 0])


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
