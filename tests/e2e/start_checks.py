#!/usr/bin/env python3
"""smtpserver's checks at start, where the component would take a value and fail later or use it
otherwise: the spool path (a directory without its closing "/" is given it, with a warning; one
that does not exist or cannot be written is refused before listening), and the settings file's
directory. Each refusal ends the program with exit code 1 before it listens and says why.

Usage: start_checks.py path/to/smtpserver
"""
import json
import os
import shutil
import smtplib
import stat
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness

LOOPBACK = "127.0.0.1"


def other_user():
    """The command prefix that runs the program as a user bound by file permissions: nobody, when
    the tests run as root (which may write anywhere); none otherwise."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def refused(*args, prefix=(), cwd=None):
    """Runs a start that must fail; its exit code and standard error."""
    run = subprocess.run([*prefix, harness.BINARY, "--port", "0", "--local-ip", LOOPBACK, *args],
                         capture_output=True, timeout=30, cwd=cwd)
    return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1")


class StartChecksTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-start-")
        os.chmod(self.dir, 0o755)  # another user may look in, not write

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def spool_one(self, incomming_path=None, *options):
        """Runs with --save-message (and --incomming-path, when given), sends one message; the
        spool file's path and standard error."""
        if incomming_path is not None:
            options = ("--save-message", "--incomming-path", incomming_path, *options)
        server = harness.Server(*options)
        with smtplib.SMTP(LOOPBACK, server.port, timeout=20) as client:
            client.sendmail("a@example.com", ["b@example.com"], "Subject: hi\r\n\r\nhello\r\n")
        self.assertTrue(server.wait_for_count("NewMailFile", 1))
        path = server.of("NewMailFile")[0]["path"]
        self.assertEqual(server.stop(), 0)
        return path, server.stderr.decode("latin-1")

    def test_a_directory_without_its_slash_gets_it_with_a_warning(self):
        spool = self.path("mail")
        os.mkdir(spool)
        path, err = self.spool_one(spool)
        self.assertEqual(os.path.dirname(path), spool)
        self.assertRegex(os.path.basename(path), r"^MS\d+\.IN$")
        self.assertEqual(sorted(os.listdir(self.dir)), ["mail"])  # nothing beside it
        self.assertEqual(err, 'smtpserver: --incomming-path "%s" is a directory without its '
                              'closing "/": spool files go into "%s/"\n' % (spool, spool))

    def test_a_saved_directory_without_its_slash_gets_it_for_the_run_only(self):
        """The program's own mend is not saved (the service's settings file is read-only, and
        a run that puts nothing must not need to write it): the warning comes again at the next
        start."""
        spool = self.path("mail")
        os.mkdir(spool)
        settings = self.path("server.json")
        with open(settings, "w", encoding="utf-8") as f:
            json.dump({"SaveMessage": True, "IncommingPath": spool}, f)
        for _ in range(2):
            path, err = self.spool_one(None, "--settings", settings)
            self.assertEqual(os.path.dirname(path), spool)
            self.assertEqual(err, 'smtpserver: Settings file "%s": "IncommingPath" = "%s" is a '
                                  'directory without its closing "/": spool files go into "%s/"\n'
                             % (settings, spool, spool))
            with open(settings, encoding="utf-8") as f:
                self.assertEqual(json.load(f)["IncommingPath"], spool)

    def test_a_prefix_after_the_directory_begins_each_name(self):
        path, err = self.spool_one(self.path("in-"))
        self.assertEqual(os.path.dirname(path), self.dir)
        self.assertRegex(os.path.basename(path), r"^in-MS\d+\.IN$")
        self.assertEqual(err, "")

    def test_a_spool_that_cannot_take_files_is_refused_at_start(self):
        with open(self.path("file"), "w"):
            pass
        cases = [
            ("a directory that does not exist", self.path("missing") + "/",
             '"%s": the spool directory "%s" does not exist' % ((self.path("missing") + "/",) * 2)),
            ("a prefix in a directory that does not exist", self.path("missing", "in-"),
             'the spool directory "%s/" does not exist' % self.path("missing")),
            ("a file for a directory", self.path("file") + "/", "is not a directory"),
            ("a path through a file", self.path("file", "in") + "/", "is not a directory"),
            ("the default, no directory at all", None,
             'IncommingPath "C:\\" (the default) names no directory: a spool file\'s path is '
             'IncommingPath followed by its name, so give a directory ending with "/"'),
        ]
        for label, spool, reason in cases:
            with self.subTest(label):
                args = ["--save-message"] + (["--incomming-path", spool] if spool else [])
                code, out, err = refused(*args, cwd=self.dir)
                self.assertEqual((code, out), (1, ""), err)
                self.assertIn(reason, err)
                self.assertEqual(err.count("\n"), 1, err)
        # Nothing was spooled into the working directory by the default.
        self.assertEqual(sorted(os.listdir(self.dir)), ["file"])

    def test_a_spool_the_program_cannot_write_is_refused(self):
        prefix = other_user()
        if prefix is None:
            self.skipTest("running as root without setpriv")
        spool = self.path("readonly") + "/"
        os.mkdir(spool, 0o555)
        code, out, err = refused("--save-message", "--incomming-path", spool, prefix=prefix)
        self.assertEqual((code, out), (1, ""), err)
        self.assertIn('the spool directory "%s" cannot be written (Permission denied)' % spool, err)

    def test_a_settings_file_that_could_not_be_saved_is_refused_at_start(self):
        code, out, err = refused("--settings", "/nonexistent/dir/s.json", "--timeout", "9")
        self.assertEqual((code, out), (1, ""), err)
        self.assertIn('--settings "/nonexistent/dir/s.json": its directory "/nonexistent/dir" '
                      'does not exist, so the settings could not be saved', err)

        prefix = other_user()
        if prefix is None:
            self.skipTest("running as root without setpriv")
        # A directory the program may read, not write: a run that would save is refused, one
        # that puts nothing (as the service runs) starts.
        settings = self.path("etc", "s.json")
        os.mkdir(self.path("etc"), 0o755)
        with open(settings, "w", encoding="utf-8") as f:
            f.write('{"ServerPort": 0, "LocalIP": "%s", "Timeout": 5}' % LOOPBACK)
        os.chmod(settings, 0o644)
        code, out, err = refused("--settings", settings, "--timeout", "9", prefix=prefix)
        self.assertEqual((code, out), (1, ""), err)
        self.assertIn('its directory "%s" cannot be written (Permission denied), so the '
                      'settings could not be saved' % self.path("etc"), err)
        service = subprocess.Popen([*prefix, harness.BINARY, "--settings", settings, "--events",
                                    "json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        startup = service.stdout.readline()
        service.terminate()
        _, err = service.communicate(timeout=30)
        self.assertIn(b'"event":"Startup"', startup, err)
        self.assertEqual(service.returncode, 0, err)

    def test_help_says_how_a_spool_file_is_named(self):
        run = subprocess.run([harness.BINARY, "--help"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0)
        text = " ".join(run.stdout.split())
        self.assertIn("each spool file's path is this text followed by its name (MS123.IN), so "
                      "give a directory ending with \"/\"", text)
        self.assertIn("refused with exit code 64", text)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main(verbosity=2)
