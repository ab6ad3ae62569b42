"""What encrypted sessions may hold, against the real smtpserver with STARTTLS: all 32 slots
encrypted and idle, then each in the middle of a message, then each sending commands without
reading the replies; and what ended sessions leave behind.

Memory (VmRSS, VmHWM) is read from /proc and printed, per session beside the same load in clear.
The bounds are generous, so that a slow or sanitized build never fails on timing alone; they are
far below what the same load takes without its bound (replies piling up unread: 32 x 7 MB)."""
import os
import socket
import ssl
import sys
import threading
import time
import unittest

from harness import LOOPBACK, Server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import tls_harness  # noqa: E402  (the test authority, made with the openssl command)

SANITIZED = os.environ.get("SMTPSERVER_SANITIZED") == "1"
SLOTS = 32
PART = 256 * 1024  # of each message, sent before its end


class Session:
    """One client over loopback, encrypted by STARTTLS unless told otherwise; every reply read is
    read whole and its last line returned."""

    def __init__(self, port, context=None, receive_buffer=None, resume=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(60)
        self.sock.connect((LOOPBACK, port))
        self.buffer = b""
        self.reply()
        if context:
            self.command("EHLO client")
            assert self.command("STARTTLS").startswith("220 ")
            self.sock = context.wrap_socket(self.sock, server_hostname=LOOPBACK, session=resume)
        self.command("EHLO client")

    def reply(self):
        while True:
            while b"\r\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed by the server")
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            if len(line) < 4 or line[3:4] != b"-":
                return line.decode("latin-1")

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.reply()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def start(tls, timeout=30):
    args = ["--tls-cert", tls_harness.path("first.pem"), "--tls-key",
            tls_harness.path("first.key")] if tls else []
    return Server(*args, max_connection=SLOTS - 1, timeout=timeout)


class TlsBoundsTest(unittest.TestCase):
    def slots(self, tls):
        """The memory of 32 sessions idle, then each 256 KiB into a message, in KiB beyond the
        process after one whole session; the sessions are ended after."""
        context = tls_harness.client_context() if tls else None
        # No Timeout: the sessions wait idle while the others are set up and while the memory
        # is read, however long a loaded machine takes over that.
        server = start(tls, timeout=0)
        sessions = []
        try:
            # The first session pays for what the process sets up once (OpenSSL's algorithms).
            first = Session(server.port, context)
            first.command("QUIT")
            first.close()
            self.assertTrue(server.wait_for(lambda _: server.sessions() == 0))
            base = server.status("VmRSS")
            sessions = [Session(server.port, context) for _ in range(SLOTS)]
            idle = server.status("VmRSS") - base
            for s in sessions:
                for line in ("MAIL FROM:<a@example.org>", "RCPT TO:<b@example.net>", "DATA"):
                    s.command(line)
            line = b"x" * 1022 + b"\r\n"
            for s in sessions:
                for _ in range(PART // len(line)):
                    s.sock.sendall(line)
            # Until the server holds the 32 parts (a bounded wait; the bound holds however long).
            deadline = time.time() + 60
            while server.status("VmRSS") - base < SLOTS * PART // 1024 and time.time() < deadline:
                time.sleep(0.05)
            # Ended one by one: the peak is the 32 partial messages, not the event of each.
            for s in sessions:
                s.sock.sendall(b".\r\n")
                self.assertEqual(s.reply(), "250 2.0.0 OK Mail received")
            peak = server.status("VmHWM") - base
            return idle, peak
        finally:
            for s in sessions:
                s.close()
            server.stop()

    def test_32_encrypted_sessions_idle_and_mid_message(self):
        plain_idle, plain_peak = self.slots(tls=False)
        idle, peak = self.slots(tls=True)
        print(f"\n32 sessions idle: encrypted {idle} KiB ({idle // SLOTS} KiB each), in clear "
              f"{plain_idle} KiB ({plain_idle // SLOTS} each); 256 KiB into a message each: "
              f"encrypted at most {peak} KiB ({peak // SLOTS} each), in clear {plain_peak} KiB "
              f"({plain_peak // SLOTS} each)")
        # The TLS stream's buffers (some 70 KiB) on top of what a session in clear holds.
        self.assertLess(idle // SLOTS, 1536 if SANITIZED else 192, "an idle encrypted session")
        # The part held for the message event (its room grown to 512 KiB), the arrival buffers
        # and the stream's: 1 MiB each is a generous bound.
        self.assertLess(peak // SLOTS, 4096 if SANITIZED else 1024, "mid-message")

    def test_replies_left_unread_stay_at_the_output_bound(self):
        # Each of 32 encrypted clients sends 1.3 MB of EHLO lines (9 MB of replies) and reads
        # none: beyond what the kernel takes, each session stops at its 1 MiB of pending output
        # and reading from it pauses, until its Timeout ends it. Without the bound: 32 x 7 MB.
        server = Server("--tls-cert", tls_harness.path("first.pem"), "--tls-key",
                        tls_harness.path("first.key"), max_connection=SLOTS - 1, timeout=5)
        context = tls_harness.client_context()
        sessions = []
        try:
            base = server.status("VmRSS")
            flood = b"EHLO client\r\n" * 100000

            def unread():
                s = Session(server.port, context, receive_buffer=4096)
                sessions.append(s)
                s.sock.settimeout(10)  # blocked once the server stops reading
                try:
                    s.sock.sendall(flood)
                except OSError:
                    pass

            threads = [threading.Thread(target=unread) for _ in range(SLOTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            # Once every session has ended, the server has made all it ever will of them.
            self.assertTrue(server.wait_for(lambda _: server.sessions() == 0, timeout=300))
            peak = server.status("VmHWM") - base
            print(f"\n32 encrypted sessions with 9 MB of replies unread each: at most {peak} KiB "
                  f"beyond the idle process ({peak // SLOTS} KiB each); {server.memory_report()}")
            self.assertEqual(len(sessions), SLOTS)
            self.assertLess(peak // 1024, 160 if SANITIZED else 96, "replies left unread")
            for s in sessions:
                s.close()
            after = Session(server.port, context)
            self.assertEqual(after.command("NOOP"), "250 2.0.0 Ok")
            after.close()
        finally:
            for s in sessions:
                s.close()
            server.stop()

    def test_ended_sessions_leave_nothing_behind(self):
        # A TLS 1.2 client without tickets would have its session kept for resumption by its
        # id; none is kept, so ended sessions hold nothing. Tickets still resume sessions.
        server = start(True)
        try:
            def context(tickets):
                c = tls_harness.client_context()
                c.maximum_version = ssl.TLSVersion.TLSv1_2
                if not tickets:
                    c.options |= ssl.OP_NO_TICKET
                return c

            def resumed(c, rounds, resume=True):
                session = None
                reused = []
                for _ in range(rounds):
                    s = Session(server.port, c, resume=session)
                    reused.append(s.sock.session_reused)
                    session = s.sock.session if resume else None
                    s.command("QUIT")
                    s.close()
                return reused

            self.assertTrue(all(resumed(context(True), 3)[1:]), "tickets resume no session")
            base = server.status("VmRSS")
            rounds = 300 if SANITIZED else 2000
            resumed(context(False), rounds, resume=False)
            grown = server.status("VmRSS") - base
            print(f"\n{rounds} TLS 1.2 sessions without tickets, one after another: the process "
                  f"grew by {grown} KiB")
            self.assertFalse(any(resumed(context(False), 3)), "a session kept after its end")
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
