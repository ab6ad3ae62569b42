#!/usr/bin/env python3
"""Soak: 32 sessions for a while against the real smtpserver, with random hang-ups, timeouts
and pipelined writes. Passes when no acknowledged message is lost, none is delivered twice, no
message cut off by its client is delivered, memory stays flat and Connections ends at 0.

    tests/reliability/soak.py --minutes 10 [--sessions 32] [--events]

The server binary: SMTPSERVER_BIN, or build/debug/host/smtpserver. Messages go to a spool in a
temporary directory (or, with --events, arrive as NewMailData events)."""
import argparse
import collections
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import SPOOL_NAME, Client, Server, numbered_body, read_spool_file, stuff  # noqa: E402

TIMEOUT = 2  # the server's Timeout, seconds
ID = re.compile(r"^X-Test: (w\d+) (\d+)\r\n")
RECEIVED = "250 OK Mail received"


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.acked, self.unsure, self.cut = set(), set(), set()
        self.sent = {}  # key -> body
        self.counts = collections.Counter()

    def add(self, kind, key=None, count=None):
        with self.lock:
            if key is not None:
                getattr(self, kind).add(key)
            if count:
                self.counts[count] += 1


class Worker(threading.Thread):
    def __init__(self, index, port, until, tally):
        super().__init__(daemon=True)
        self.tag, self.port, self.until, self.tally = f"w{index}", port, until, tally
        self.n = 0
        self.random = random.Random(index)
        self.error = None

    def next_body(self):
        self.n += 1
        key = (self.tag, self.n)
        body = numbered_body(self.tag, self.n, self.random.randint(0, 40))
        with self.tally.lock:
            self.tally.sent[key] = body
        return key, body

    def run(self):
        try:
            while time.time() < self.until:
                client = Client(self.port, timeout=30)
                if not client.greeting.startswith("220"):
                    client.close()
                    self.tally.add(None, count="turned away")
                    time.sleep(0.05)
                    continue
                self.tally.add(None, count="sessions")
                getattr(self, self.random.choice(
                    ["plain", "plain", "pipelined", "pipelined", "hang_up", "go_silent",
                     "leave_unread"]))(client)
        except Exception as e:  # noqa: BLE001 - reported at the end
            self.error = f"{self.tag}: {e!r}"

    def plain(self, client):
        for _ in range(self.random.randint(1, 4)):
            key, body = self.next_body()
            self.tally.add("unsure", key)
            code = client.mail(body)
            if code != RECEIVED:
                raise AssertionError(f"{key}: {code}")
            self.tally.add("acked", key)
        client.quit()

    def pipelined(self, client):
        keys, data = [], ""
        for _ in range(self.random.randint(1, 4)):
            key, body = self.next_body()
            self.tally.add("unsure", key)
            keys.append(key)
            data += f"MAIL FROM:<{key[0]}@x>\r\nRCPT TO:<r@y>\r\nDATA\r\n{stuff(body)}\r\n.\r\n"
        client.send(data + "QUIT\r\n")
        for key in keys:
            replies = [client.reply() for _ in range(4)]
            if replies[3] != RECEIVED:
                raise AssertionError(f"{key}: {replies}")
            self.tally.add("acked", key)
        client.reply()
        client.close()
        self.tally.add(None, count="pipelined")

    def cut_off(self, client):
        key, body = self.next_body()
        self.tally.add("cut", key)
        client.command("MAIL FROM:<cut@x>")
        client.command("RCPT TO:<r@y>")
        client.command("DATA")
        client.send(stuff(body)[: self.random.randint(0, len(body))])
        return key

    def hang_up(self, client):
        self.cut_off(client)
        client.close()
        self.tally.add(None, count="hang-ups")

    def go_silent(self, client):
        self.cut_off(client)
        if client.reply() != "421 Timeout":
            raise AssertionError("no timeout")
        client.close()
        self.tally.add(None, count="timeouts")

    def leave_unread(self, client):
        key, body = self.next_body()
        self.tally.add("unsure", key)
        client.send(f"MAIL FROM:<u@x>\r\nRCPT TO:<r@y>\r\nDATA\r\n{stuff(body)}\r\n.\r\n")
        client.close()
        self.tally.add(None, count="closed without reading")


def delivered(server, spool):
    if spool is None:
        bodies = server.bodies()
    else:
        bodies = []
        for name in os.listdir(spool):
            if SPOOL_NAME.match(name):
                parts = read_spool_file(os.path.join(spool, name))
                bodies.append(parts[2] if parts else "(incomplete)")
    return collections.Counter(bodies)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--sessions", type=int, default=32)
    parser.add_argument("--events", action="store_true", help="NewMailData instead of a spool")
    args = parser.parse_args()

    spool = None if args.events else tempfile.mkdtemp(prefix="soak-spool-")
    server = Server(spool=spool, timeout=TIMEOUT, max_connection=31)
    start_fds = server.fd_count()
    tally = Tally()
    until = time.time() + args.minutes * 60
    workers = [Worker(i, server.port, until, tally) for i in range(args.sessions)]
    for w in workers:
        w.start()
    memory = []
    while any(w.is_alive() for w in workers):
        memory.append(server.status("VmRSS"))
        time.sleep(min(10, max(1, args.minutes * 6)))
    errors = [w.error for w in workers if w.error]
    server.wait_for(lambda e: server.sessions() == 0, 30)
    sessions_at_end = server.sessions()
    time.sleep(TIMEOUT + 1)
    end_fds = server.fd_count()
    got = delivered(server, spool)
    server.stop()
    if spool:
        shutil.rmtree(spool)

    keys = collections.Counter()
    for body, count in got.items():
        match = ID.match(body)
        key = (match.group(1), int(match.group(2))) if match else None
        keys[key] += count
        if key is None or tally.sent.get(key) != body:
            errors.append(f"a delivered message was not one sent whole: {body[:60]!r}")
    lost = tally.acked - keys.keys()
    duplicated = [k for k, c in keys.items() if c > 1]
    smuggled = tally.cut & keys.keys()
    steady = memory[len(memory) // 4:] or memory
    growth = (max(steady) - min(steady)) // 1024 if steady else 0
    print(f"soak {args.minutes:g} min, {args.sessions} sessions: {dict(tally.counts)}")
    print(f"messages acknowledged {len(tally.acked)}, delivered {sum(keys.values())}, "
          f"lost {len(lost)}, duplicated {len(duplicated)}, cut off yet delivered {len(smuggled)}")
    print(f"memory VmRSS {min(memory) // 1024}-{max(memory) // 1024} MiB over {len(memory)} "
          f"samples (after warm-up it moved {growth} MiB); descriptors {start_fds} -> {end_fds}; "
          f"Connections at the end {sessions_at_end}")
    failed = errors or lost or duplicated or smuggled or sessions_at_end != 0 or growth > 32 \
        or end_fds != start_fds
    for e in errors[:10]:
        print("error:", e)
    print("FAILED" if failed else "PASSED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
