"""Spool directory faults on the real disk: missing, read-only and full.

The directory is usable when the program starts (it refuses one that is not) and fails under it.
Every message meets 451, nothing is left in the directory (no spool file, no temporary), the
session goes on, and delivery works again once the directory is usable."""
import os
import subprocess
import tempfile
import unittest

from harness import Client, Server, loopback_mount, numbered_body, read_spool_file, umount

LOCAL_ERROR = "451 Requested action aborted: local error in processing"
ATTEMPTS = 3


class SpoolFaultTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="spool-faults-")
        self.mounts = []

    def tearDown(self):
        for target in reversed(self.mounts):
            umount(target)
        subprocess.run(["rm", "-rf", self.tmp])

    def mount(self, kind, target, options=""):
        os.makedirs(target, exist_ok=True)
        error = loopback_mount(kind, target, options)
        if error:
            self.skipTest(error)
        self.mounts.append(target)

    def refused_then_recovers(self, spool, fail, repair, leftovers=()):
        server = Server(spool=spool)
        try:
            fail()
            client = Client(server.port)
            for n in range(ATTEMPTS):
                self.assertEqual(client.mail(numbered_body("fault", n)), LOCAL_ERROR, f"attempt {n}")
                self.assertEqual(client.command("NOOP"), "250 Ok", "the session goes on")
                names = os.listdir(spool) if os.path.isdir(spool) else []
                self.assertEqual(sorted(n for n in names if not n.endswith(".lock")),
                                 sorted(leftovers), "nothing left behind but the server's lock")
            self.assertEqual(server.files(), [])
            repair()
            self.assertEqual(client.mail(numbered_body("recovered", 0)), "250 OK Mail received")
            self.assertTrue(server.wait_for(lambda e: server.files(), 10))
            path = server.files()[0]
            self.assertEqual(os.path.dirname(path), spool.rstrip("/"))
            self.assertEqual(read_spool_file(path)[2], numbered_body("recovered", 0))
            client.quit()
        finally:
            server.stop()

    def test_missing_directory(self):
        spool = os.path.join(self.tmp, "missing")
        os.mkdir(spool)
        self.refused_then_recovers(spool, lambda: os.rmdir(spool), lambda: os.mkdir(spool))
        self.assertEqual(os.listdir(self.tmp), ["missing"], "nothing written beside it")

    def test_read_only_directory(self):
        spool = os.path.join(self.tmp, "ro")
        self.mount("tmpfs", spool, "size=1m")
        remount = lambda mode: subprocess.run(["mount", "-o", "remount," + mode, spool], check=True)
        self.refused_then_recovers(spool, lambda: remount("ro"), lambda: remount("rw"))

    def test_read_only_bind_mount(self):
        source = os.path.join(self.tmp, "source")
        spool = os.path.join(self.tmp, "bound")
        os.makedirs(source)
        self.mount(source, spool)
        remount = lambda mode: subprocess.run(["mount", "-o", "remount,bind," + mode, spool],
                                              check=True)
        self.refused_then_recovers(spool, lambda: remount("ro"), lambda: remount("rw"))

    def test_full_directory(self):
        spool = os.path.join(self.tmp, "full")
        self.mount("tmpfs", spool, "size=256k")
        filler = os.path.join(spool, "filler")

        def fill():
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(fd, b"x" * 4096):
                    pass
            except OSError:
                pass
            os.close(fd)

        self.refused_then_recovers(spool, fill, lambda: os.remove(filler), leftovers=["filler"])


if __name__ == "__main__":
    unittest.main()
