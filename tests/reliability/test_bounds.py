"""What one client may take from the others, against the real smtpserver: the memory of closed
sessions whose clients never read (the lingering flood) and 32 slow clients holding every slot.
A pipelining neighbour's effect on another session's round trip is a time, so it is measured by
bench/pipelining_neighbour, not here.

Memory (VmHWM) and descriptors are read from /proc and printed with the timings; the bounds are
generous, so that a slow or sanitized build never fails on timing alone. LINGER_CLIENTS scales
the flood."""
import os
import socket
import threading
import time
import unittest

from harness import LOOPBACK, Client, Server

SANITIZED = os.environ.get("SMTPSERVER_SANITIZED") == "1"
LINGER_CLIENTS = int(os.environ.get("LINGER_CLIENTS", "160"))
SLOTS = 32
TIMEOUT = 3  # seconds of inactivity, for the slow clients
REJECT = "421 No more user. Try again later!"


def tcp_memory_pages():
    """The machine's TCP memory (pages), from /proc/net/sockstat."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1])
    return 0


def queued_on_port(port):
    """Bytes the kernel holds to send on the server's connections (closed ones included), and
    how many such connections there are, from /proc/net/tcp. Each connection is counted once:
    the kernel lists the table a piece per read, and while connections come and go (thousands of
    them on a busy machine) a later piece repeats some of an earlier one."""
    with open("/proc/net/tcp") as f:
        table = f.read()
    connections = {}
    for line in table.splitlines()[1:]:
        fields = line.split()
        local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
        if int(local.split(":")[1], 16) != port or state in ("0A", "06"):  # listener, TIME_WAIT
            continue
        connections[(local, remote)] = int(queues.split(":")[0], 16)
    return sum(connections.values()), len(connections)


def unread_session(port, lines, deadline):
    """A greeted session (turned away, it tries again) that then sends `lines` empty lines (each
    answered with a 40-byte 500) and reads nothing more; returns its socket, left open, or None if
    it was never admitted."""
    while time.time() < deadline:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        try:
            s.connect((LOOPBACK, port))
            greeting = b""
            while b"220 " not in greeting and b"421 " not in greeting:
                chunk = s.recv(4096)
                if not chunk:
                    break
                greeting += chunk
            if b"220 " in greeting:
                s.sendall(b"\r\n" * lines)
                return s
        except OSError:
            pass
        s.close()
        time.sleep(0.01)
    return None


class BoundsTest(unittest.TestCase):
    def test_lingering_flood(self):
        # Each client sends 60 KB of empty lines (1.2 MB of replies) and never reads: its session
        # stops at its output bound and times out after a second, and its connection goes on
        # lingering with what it could not send. Before the bound, 759 such sessions in 10 s took
        # the process to 1.7 GiB and the machine's TCP memory to its hard limit.
        server = Server(max_connection=SLOTS - 1, timeout=1)
        held = []
        try:
            start_kib = server.status("VmHWM")
            start_fds = server.fd_count()
            start_tcp = tcp_memory_pages()
            most = {"fds": start_fds, "tcp": start_tcp, "queued": 0, "connections": 0}
            stop = threading.Event()

            def watch():
                while not stop.is_set():
                    most["fds"] = max(most["fds"], server.fd_count())
                    most["tcp"] = max(most["tcp"], tcp_memory_pages())
                    queued, connections = queued_on_port(server.port)
                    most["queued"] = max(most["queued"], queued)
                    most["connections"] = max(most["connections"], connections)
                    time.sleep(0.05)

            watcher = threading.Thread(target=watch)
            watcher.start()
            lock = threading.Lock()
            began = time.time()

            def flood(count):
                for _ in range(count):
                    s = unread_session(server.port, 30000, began + 30)
                    if s is None:
                        return
                    with lock:
                        held.append(s)

            threads = [threading.Thread(target=flood, args=(LINGER_CLIENTS // 8,)) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            time.sleep(1.5)  # the last ones time out and linger
            took = time.time() - began
            stop.set()
            watcher.join(5)
            hwm = server.status("VmHWM")
            page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
            print(f"\nlingering flood: {len(held)} sessions left unread in {took:.1f} s; "
                  f"{server.memory_report()} (started at {start_kib // 1024} MiB); descriptors "
                  f"{start_fds} -> at most {most['fds']}; the machine's TCP memory "
                  f"{start_tcp * page_kib // 1024} -> at most {most['tcp'] * page_kib // 1024} MiB; "
                  f"its connections at most {most['connections']}, the kernel holding at most "
                  f"{most['queued'] >> 20} MiB for them")
            # 32 sessions of about 1 MiB of output each, 16 MiB among the closed ones.
            bound_mib = 256 if SANITIZED else 96
            self.assertLess((hwm - start_kib) // 1024, bound_mib, "closed sessions held memory")
            # The slots, the closed ones still finishing (64), those waiting to be accepted (64).
            self.assertLess(most["fds"] - start_fds, SLOTS + 64 + 64 + 16)
            self.assertLess(most["connections"], SLOTS + 64 + 64 + 16)
            # The kernel's queues: 32 sessions' output (1.2 MB each here) and 16 MiB among the
            # closed ones make some 55 MiB, loaded machine or not. Without the bound this flood
            # made some 200 MiB in a debug build.
            self.assertLess(most["queued"] >> 20, 192 if SANITIZED else 150)
            # Still serving, once the flood's sessions have ended.
            for s in held:
                s.close()
            deadline = time.time() + 20
            client = Client(server.port)
            while not client.greeting.startswith("220") and time.time() < deadline:
                client.close()
                time.sleep(0.1)
                client = Client(server.port)
            self.assertEqual(client.command("NOOP"), "250 Ok")
            client.quit()
        finally:
            for s in held:
                s.close()
            server.stop()

    def test_32_slow_clients(self):
        server = Server(max_connection=SLOTS - 1, timeout=TIMEOUT)
        slow = []
        try:
            def trickle(client, stop):
                while not stop.is_set():
                    try:
                        client.send(b"X")  # a command line that never ends
                    except OSError:
                        return
                    stop.wait(1)

            stop = threading.Event()
            # Alone, a slow client is never cut off: every byte restarts the countdown.
            first = Client(server.port)
            slow.append(first)
            threading.Thread(target=trickle, args=(first, stop), daemon=True).start()
            time.sleep(3 * TIMEOUT)
            first.sock.settimeout(0.2)
            with self.assertRaises(socket.timeout, msg="a lone slow client was cut off"):
                first.sock.recv(100)
            first.sock.settimeout(30)

            for _ in range(SLOTS - 1):
                client = Client(server.port)
                self.assertTrue(client.greeting.startswith("220"))
                slow.append(client)
                threading.Thread(target=trickle, args=(client, stop), daemon=True).start()
            began = time.time()
            turned_away = 0
            while time.time() - began < 6 * TIMEOUT:
                waiting = Client(server.port)
                if waiting.greeting.startswith("220"):
                    break
                self.assertEqual(waiting.greeting, REJECT)
                turned_away += 1
                waiting.close()
                time.sleep(0.25)
            admitted_after = time.time() - began
            print(f"\n32 slow clients, Timeout {TIMEOUT} s: the 33rd admitted after "
                  f"{admitted_after:.1f} s ({turned_away} times turned away first); "
                  f"{server.memory_report()}")
            self.assertTrue(waiting.greeting.startswith("220"), "never admitted")
            self.assertLess(admitted_after, 2 * TIMEOUT + 1.5)
            self.assertEqual(waiting.command("NOOP"), "250 Ok")
            waiting.quit()
            cut = 0
            for client in slow:
                client.sock.settimeout(0.01)
                try:
                    cut += client.sock.recv(100).startswith(b"421 Timeout")
                except OSError:
                    pass
            stop.set()
            print(f"slow clients cut with 421 Timeout by then: {cut}")
            self.assertGreater(cut, 0)
        finally:
            for client in slow:
                client.close()
            server.stop()


if __name__ == "__main__":
    unittest.main()
