"""Floods and slow clients against the real smtpserver: a storm of connections opened and
dropped while 32 sessions send mail, the process at its descriptor limit, a client that never
reads, one that sends a byte a second, one that sends 100 MiB without a line end.

Memory (VmRSS, VmHWM) is read from /proc and printed; it must stay within MEMORY_BOUND of where
it started. FLOOD_CONNECTIONS and FLOOD_MESSAGES scale the flood."""
import os
import socket
import struct
import threading
import time
import unittest

from harness import LOOPBACK, Client, Server, numbered_body

SANITIZED = os.environ.get("SMTPSERVER_SANITIZED") == "1"
MEMORY_BOUND_KIB = (256 if SANITIZED else 64) * 1024
FLOOD_CONNECTIONS = int(os.environ.get("FLOOD_CONNECTIONS", "5000"))
FLOOD_MESSAGES = int(os.environ.get("FLOOD_MESSAGES", "10"))  # per session
SESSIONS = 32
RECEIVED = "250 OK Mail received"


def admitted_client(port, deadline):
    """A greeted session; a client turned away (all slots busy) tries again."""
    while time.time() < deadline:
        client = Client(port, timeout=30)
        if client.greeting.startswith("220"):
            return client
        client.close()
        time.sleep(0.01)
    raise TimeoutError("never admitted")


def drop(port, reset):
    s = socket.socket()
    try:
        s.connect((LOOPBACK, port))
        if reset:  # an abortive close: RST instead of FIN
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    finally:
        s.close()


class FloodTest(unittest.TestCase):
    def check_memory(self, server, start_kib, what):
        hwm = server.status("VmHWM")
        print(f"\n{what}: {server.memory_report()} (started at {start_kib // 1024} MiB)")
        self.assertLess(hwm - start_kib, MEMORY_BOUND_KIB, f"{what}: memory grew too far")

    def wait_fds(self, server, start):
        deadline = time.time() + 20
        while time.time() < deadline and server.fd_count() > start:
            time.sleep(0.1)
        return server.fd_count()

    def test_connection_storm_while_sessions_send(self):
        server = Server(max_connection=31)
        try:
            start_fds, start_mem = server.fd_count(), server.status("VmRSS")
            failures = []
            deadline = time.time() + 120

            def sender(s):
                try:
                    n = 0
                    while n < FLOOD_MESSAGES:
                        client = admitted_client(server.port, deadline)
                        for _ in range(min(5, FLOOD_MESSAGES - n)):
                            self.assertEqual(client.mail(numbered_body(f"s{s}", n)), RECEIVED)
                            n += 1
                        client.quit()
                except Exception as e:  # noqa: BLE001 - reported by the main thread
                    failures.append(f"session {s}: {e!r}")

            def storm(k):
                for i in range(FLOOD_CONNECTIONS // 4):
                    drop(server.port, reset=(i + k) % 2 == 0)

            threads = [threading.Thread(target=sender, args=(s,)) for s in range(SESSIONS)]
            threads += [threading.Thread(target=storm, args=(k,)) for k in range(4)]
            began = time.time()
            for t in threads:
                t.start()
            for t in threads:
                t.join(180)
            took = time.time() - began
            self.assertEqual(failures, [])
            want = sorted(numbered_body(f"s{s}", n) for s in range(SESSIONS)
                          for n in range(FLOOD_MESSAGES))
            self.assertTrue(server.wait_for(lambda e: len(server.bodies()) >= len(want), 20))
            self.assertEqual(sorted(server.bodies()), want, "each message delivered once")
            self.assertTrue(server.wait_for(lambda e: server.sessions() == 0, 20))
            fds = self.wait_fds(server, start_fds)
            print(f"\n{FLOOD_CONNECTIONS} dropped connections and {len(want)} messages in "
                  f"{took:.1f}s; descriptors {start_fds} -> {fds}")
            self.assertEqual(fds, start_fds, "a descriptor leaked")
            self.check_memory(server, start_mem, "connection storm")
        finally:
            server.stop()

    def test_at_the_descriptor_limit(self):
        if SANITIZED:
            # UBSan's vptr check probes memory through a pipe; with no descriptor to spare it
            # reports every virtual call as a fault, so a sanitized build cannot be measured here.
            self.skipTest("sanitized build: its checks need descriptors of their own")
        server = Server(max_connection=31, prefix=["prlimit", "--nofile=40:40", "--"])
        held = []
        try:
            first = Client(server.port)
            for _ in range(80):  # far more than the process can take
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((LOOPBACK, server.port))
                held.append(s)
            time.sleep(1.0)
            before = server.cpu_seconds()
            time.sleep(3.0)
            spent = server.cpu_seconds() - before
            print(f"\nat the descriptor limit: {spent:.2f}s of CPU in 3s, "
                  f"{server.fd_count()} descriptors")
            self.assertLess(spent, 0.5, "spinning on accept")
            self.assertEqual(first.mail(numbered_body("limit", 0)), RECEIVED, "keeps serving")
            for s in held:
                s.close()
            held.clear()
            late = admitted_client(server.port, time.time() + 30)
            self.assertEqual(late.mail(numbered_body("limit", 1)), RECEIVED, "admits again")
            late.quit()
            first.quit()
        finally:
            for s in held:
                s.close()
            server.stop()

    def test_client_that_never_reads(self):
        server = Server(max_connection=31)
        try:
            start_mem = server.status("VmRSS")
            greedy = socket.create_connection((LOOPBACK, server.port))
            greedy.settimeout(3)
            stop = threading.Event()
            sent = [0]

            def pipeline():
                chunk = b"NOOP\r\n" * 10000
                try:
                    while not stop.is_set() and sent[0] < (256 << 20):
                        greedy.sendall(chunk)
                        sent[0] += len(chunk)
                except OSError:
                    pass

            t = threading.Thread(target=pipeline)
            t.start()
            time.sleep(3)
            other = Client(server.port)
            self.assertEqual(other.mail(numbered_body("meanwhile", 0)), RECEIVED)
            other.quit()
            stop.set()
            t.join(10)
            print(f"\nnever reads: {sent[0] >> 20} MiB of commands sent, replies unread")
            self.check_memory(server, start_mem, "client that never reads")
            greedy.close()
            self.assertTrue(server.wait_for(lambda e: server.sessions() == 0, 20))
        finally:
            server.stop()

    def test_one_byte_a_second(self):
        server = Server(timeout=3)
        try:
            slow = Client(server.port)
            for b in b"NOOP\r\n":
                time.sleep(1)
                slow.send(bytes([b]))
            self.assertEqual(slow.reply(), "250 Ok", "each byte keeps the session alive")
            self.assertEqual(slow.reply(), "421 Timeout", "silence ends it")
            slow.close()
        finally:
            server.stop()

    def test_100_mib_without_a_line_end(self):
        server = Server()
        try:
            start_mem = server.status("VmRSS")
            client = Client(server.port)
            chunk = b"a" * (1 << 20)
            for _ in range(100):
                client.send(chunk)
            client.send(b"\r\n")
            self.assertEqual(client.reply(), "500 Syntax error, command unrecognized")
            self.assertEqual(client.command("NOOP"), "250 Ok", "the session goes on")
            self.check_memory(server, start_mem, "100 MiB without a line end")
            client.quit()
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
