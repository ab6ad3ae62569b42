"""SIGKILL at random moments while 16 clients send mail into the spool.

Afterwards every spool file is complete, every message a client saw acknowledged is in exactly
one file, and nothing a kill left behind looks like a spool file. KILL_ROUNDS sets the rounds.

With several recipients a message is several files: after the kills, one start of the server
removes every temporary file the killed writers left and every file of a message they had put in
place in part; what stays is each message whole or not at all."""
import os
import random
import re
import subprocess
import tempfile
import threading
import time
import unittest

from harness import SPOOL_NAME, Client, Server, numbered_body, read_spool_file, stuff

CLIENTS = 16
ROUNDS = int(os.environ.get("KILL_ROUNDS", "6"))
ID = re.compile(r"^X-Test: (c\d+) (\d+)\r\n")
RECIPIENTS = 5
PARTIAL_ROUNDS = int(os.environ.get("KILL_ROUNDS", "10"))
# Large enough that a kill often comes while a message's files are written or put in place.
PADDING = "x" * 998 + "\r\n"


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


class PartialMessageKillTest(unittest.TestCase):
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
                body = numbered_body(tag, n) + "\r\n" + PADDING * random.randrange(1, 300)
                for line in ["MAIL FROM:<s@example.org>"] + [
                        f"RCPT TO:<r{k}@example.net>" for k in range(RECIPIENTS)]:
                    if not client.command(line).startswith("250"):
                        return
                if not client.command("DATA").startswith("354"):
                    return
                client.send(stuff(body) + "\r\n.\r\n")
                if client.reply() == "250 OK Mail received":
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

    def hidden(self):
        return sorted(n for n in os.listdir(self.spool) if n.startswith("."))

    def test_a_start_after_kills_leaves_each_message_whole_or_not_at_all(self):
        for r in range(PARTIAL_ROUNDS):
            self.round(r)
        left_by_kills = self.hidden()
        server = Server(spool=self.spool)
        own = [n for n in self.hidden() if n.endswith(".lock") and n not in left_by_kills]
        # The start's cleanup runs in the background: wait for what it reports.
        if left_by_kills:
            self.assertTrue(server.wait_for(lambda _: any("no longer run" in line
                                                          for line in server.stderr)),
                            "\n".join(server.stderr))
        self.assertEqual(self.hidden(), own, "only the running server's lock stays")
        self.assertEqual(server.stop(), 0)
        self.assertEqual(self.hidden(), [], "the server's lock goes with it")
        files = {}
        for name in os.listdir(self.spool):
            self.assertTrue(SPOOL_NAME.match(name), name)
            parts = read_spool_file(os.path.join(self.spool, name))
            self.assertIsNotNone(parts, f"{name} is incomplete")
            key = (ID.match(parts[2]).group(1), int(ID.match(parts[2]).group(2)))
            files.setdefault(key, []).append(parts[1])
        for key, recipients in files.items():
            self.assertEqual(sorted(recipients),
                             sorted(f"TO:<r{k}@example.net>" for k in range(RECIPIENTS)),
                             f"message {key}: not whole")
        missing = self.acked - files.keys()
        self.assertFalse(missing, f"acknowledged but not stored: {sorted(missing)[:10]}")
        print(f"\n{PARTIAL_ROUNDS} kills: {len(self.acked)} messages of {RECIPIENTS} recipients "
              f"acknowledged, {len(files)} stored whole, {len(left_by_kills)} hidden files left "
              f"by the kills and removed at the start: "
              f"{[line for line in server.stderr if 'no longer run' in line][:1]}")


def own_namespace_possible():
    return subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "true"],
                          capture_output=True).returncode == 0


@unittest.skipUnless(own_namespace_possible(), "cannot make a PID namespace here")
class OtherNamespaceTest(unittest.TestCase):
    """A server in a PID namespace of its own shares the spool: the others tell it runs by its
    lock, not by a process id that means another process (or none) outside its namespace."""

    def setUp(self):
        self.spool = tempfile.mkdtemp(prefix="spool-ns-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.spool])

    def names(self):
        return sorted(os.listdir(self.spool))

    def test_a_running_writer_elsewhere_keeps_its_files_and_a_killed_one_loses_them(self):
        other = Server(spool=self.spool, prefix=["unshare", "--pid", "--fork", "--kill-child"])
        client = Client(other.port)
        self.assertEqual(client.mail(numbered_body("ns", 1)), "250 OK Mail received")
        client.close()
        locks = [n for n in self.names() if n.endswith(".lock")]
        self.assertEqual(len(locks), 1, self.names())
        writer = locks[0][len(".spool-"):-len(".lock")]
        self.assertTrue(writer.startswith("1-"), "the first process of its namespace")
        # As if it were in the middle of a save.
        writing = os.path.join(self.spool, f".spool-{writer}-99.tmp")
        with open(writing, "w") as f:
            f.write("FROM:<a@b>\r\n")
        # And one of a writer without a lock, long gone: its removal tells the cleanup has run.
        gone = os.path.join(self.spool, ".spool-7-00000000000000aa-1.tmp")
        with open(gone, "w") as f:
            f.write("FROM:<a@b>\r\n")
        here = Server(spool=self.spool)
        self.assertTrue(here.wait_for(lambda _: any(gone in line for line in here.stderr)),
                        here.stderr)
        self.assertEqual(here.stop(), 0)
        self.assertTrue(os.path.exists(writing), "a running writer's file was removed")
        self.assertFalse(os.path.exists(gone))
        other.kill()
        here = Server(spool=self.spool)
        self.assertTrue(here.wait_for(lambda _: any("no longer run" in line
                                                    for line in here.stderr)), here.stderr)
        self.assertEqual(here.stop(), 0)
        self.assertEqual([n for n in self.names() if n.startswith(".")], [])
        self.assertEqual(len([n for n in self.names() if SPOOL_NAME.match(n)]), 1)


if __name__ == "__main__":
    unittest.main()
