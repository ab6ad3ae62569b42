"""SIGKILL at random moments while 16 clients send mail into the spool.

Afterwards every spool file is complete, every message a client saw acknowledged is in exactly
one file, and nothing a kill left behind looks like a spool file. KILL_ROUNDS sets the rounds."""
import os
import random
import re
import subprocess
import tempfile
import threading
import time
import unittest

from harness import SPOOL_NAME, Client, Server, numbered_body, read_spool_file

CLIENTS = 16
ROUNDS = int(os.environ.get("KILL_ROUNDS", "6"))
ID = re.compile(r"^X-Test: (c\d+) (\d+)\r\n")


class KillTest(unittest.TestCase):
    def setUp(self):
        self.spool = tempfile.mkdtemp(prefix="spool-kill-")
        self.acked = set()
        self.lock = threading.Lock()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.spool])

    def sender(self, port, tag, counter):
        try:
            client = Client(port, timeout=10)
            while True:
                n = next(counter)
                if client.mail(numbered_body(tag, n)) == "250 OK Mail received":
                    with self.lock:
                        self.acked.add((tag, n))
        except (OSError, ConnectionError):
            pass

    def round(self, seed):
        server = Server(spool=self.spool)
        threads = []
        for c in range(CLIENTS):
            counter = iter(range(seed * 1_000_000, (seed + 1) * 1_000_000))
            t = threading.Thread(target=self.sender, args=(server.port, f"c{c}", counter))
            t.start()
            threads.append(t)
        time.sleep(random.uniform(0.05, 0.8))
        server.kill()
        for t in threads:
            t.join(30)

    def test_killed_while_receiving(self):
        for r in range(ROUNDS):
            self.round(r)
        stored, temporaries = {}, []
        for name in os.listdir(self.spool):
            path = os.path.join(self.spool, name)
            if not SPOOL_NAME.match(name):
                temporaries.append(name)
                self.assertTrue(name.startswith("."), f"{name}: neither a spool file nor hidden")
                continue
            parts = read_spool_file(path)
            self.assertIsNotNone(parts, f"{name} is incomplete")
            match = ID.match(parts[2])
            self.assertIsNotNone(match, f"{name} holds no message of ours")
            key = (match.group(1), int(match.group(2)))
            self.assertEqual(parts[2], numbered_body(*key), f"{name} is not the message sent")
            self.assertNotIn(key, stored, f"{key} stored twice: {name}, {stored.get(key)}")
            stored[key] = name
        missing = self.acked - stored.keys()
        self.assertFalse(missing, f"acknowledged but not stored: {sorted(missing)[:10]}")
        print(f"\n{ROUNDS} kills: {len(self.acked)} messages acknowledged, {len(stored)} stored "
              f"({len(stored) - len(self.acked)} killed before their 250 went out), "
              f"{len(temporaries)} temporaries left, 0 lost")


if __name__ == "__main__":
    unittest.main()
