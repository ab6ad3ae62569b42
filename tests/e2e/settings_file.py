#!/usr/bin/env python3
"""smtpserver --settings across runs: what one run puts is saved at its exit and is what the next
run starts with; a run that puts nothing leaves the file alone; a file that cannot be loaded, or a
start that fails, ends the program without touching it.

Usage: settings_file.py path/to/smtpserver
"""
import json
import os
import queue
import signal
import smtplib
import subprocess
import tempfile
import threading
import unittest

import smtpserver_harness as harness

LOOPBACK = "127.0.0.1"


class Run:
    """One smtpserver process with JSON events, read on a thread of their own."""

    def __init__(self, *args):
        self.process = subprocess.Popen([harness.BINARY, "--events", "json", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def next_event(self, name, timeout=20):
        while True:
            event = self.events.get(timeout=timeout)
            if event is None:
                raise AssertionError("smtpserver ended before " + name + ": " + self.stderr())
            if event["event"] == name:
                return event

    def stderr(self):
        self.process.wait(timeout=20)
        self.reader.join(timeout=20)
        self.process.stdout.close()
        with self.process.stderr:
            return self.process.stderr.read().decode("latin-1")

    def stop(self):
        """SIGTERM; gives the exit code and standard error."""
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=30)
        return code, self.stderr()

    def finish(self, timeout=30):
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.stderr()
            raise AssertionError("smtpserver still runs after %d s" % timeout) from None
        return code, self.stderr()


def send_mail(port):
    with smtplib.SMTP(LOOPBACK, port, timeout=20) as client:
        client.sendmail("me@example.com", ["you@example.com"], "Subject: hi\r\n\r\nhello\r\n")


class SettingsFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="smtpserver-settings-")
        self.file = os.path.join(self.dir.name, "server.json")
        self.spool = os.path.join(self.dir.name, "spool") + "/"
        os.mkdir(self.spool)

    def tearDown(self):
        self.dir.cleanup()

    def saved(self):
        with open(self.file, encoding="utf-8") as f:
            return json.load(f)

    def test_what_one_run_puts_the_next_run_starts_with(self):
        first = Run("--settings", self.file, "--port", "0", "--local-ip", LOOPBACK,
                    "--timeout", "7", "--max-connection", "3", "--incomming-path", self.spool,
                    "--save-message")
        send_mail(first.next_event("Startup")["port"])
        first.next_event("NewMailFile")
        self.assertEqual(first.stop(), (0, ""))
        want = {"ServerPort": 0, "Timeout": 7, "IncommingPath": self.spool, "MaxConnection": 3,
                "SaveMessage": True, "LocalIP": LOOPBACK}
        self.assertEqual(self.saved(), want)
        # Replaced atomically: no temporary file beside it.
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["server.json", "spool"])

        # No option puts a property: the saved ones apply (loopback, a port of the system's
        # choice, spool files) and the file is not rewritten.
        before = os.stat(self.file)
        second = Run("--settings", self.file)
        send_mail(second.next_event("Startup")["port"])
        path = second.next_event("NewMailFile")["path"]
        self.assertTrue(path.startswith(self.spool), path)
        self.assertEqual(second.stop(), (0, ""))
        after = os.stat(self.file)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

        # An option overrides its saved value and is saved in turn; the others stay.
        third = Run("--settings", self.file, "--timeout", "9")
        third.next_event("Startup")
        self.assertEqual(third.stop(), (0, ""))
        self.assertEqual(self.saved(), dict(want, Timeout=9))

    def test_a_missing_file_starts_from_the_defaults(self):
        run = Run("--settings", self.file, "--port", "0", "--local-ip", LOOPBACK)
        run.next_event("Startup")
        self.assertEqual(run.stop(), (0, ""))
        self.assertEqual(self.saved(), {"ServerPort": 0, "Timeout": 20, "IncommingPath": "C:\\",
                                        "MaxConnection": 16, "SaveMessage": False,
                                        "LocalIP": LOOPBACK})

    def test_a_file_that_cannot_be_loaded_ends_the_program_and_stays(self):
        cases = [
            ("truncated", '{\n  "ServerPort": 0,\n  "Timeout": 2', ["line 3, column 15"]),
            ("hand-broken", '{"ServerPort": 0,}', ["line 1, column 18"]),
            ("port beyond 16 bits", '{"ServerPort": 40000}',
             ['line 1: "ServerPort": 40000 is more than 32767']),
            ("timeout as words", '{\n"Timeout": "a minute"}',
             ['line 2: "Timeout": "a minute" is not a number']),
            # A key the component would pass over: its value would be lost without a word.
            ("a misspelt key", '{"Timeout": 9, "IncomingPath": "/srv/mail/"}',
             ['"IncomingPath" is no setting; did you mean "IncommingPath"?']),
            ("a key in the wrong case", '{"timeout": 9}',
             ['"timeout" is no setting; did you mean "Timeout"?']),
            ("a key like none", '{"Comment": "mine"}',
             ['"Comment" is no setting; the settings are "ServerPort", "Timeout"']),
            # Values the component would take and then use otherwise, or fail with in its terms.
            ("more slots than there are", '{"MaxConnection": 100}',
             ['"MaxConnection": 100 is more than 31', "slots are 0 to 31"]),
            ("a timeout the timer cannot count", '{"Timeout": 100}',
             ['"Timeout": 100 is more than 32: a timeout is 0 (none) to 32 seconds']),
        ]
        for label, text, mentions in cases:
            with self.subTest(label):
                with open(self.file, "w", encoding="utf-8") as f:
                    f.write(text)
                run = Run("--settings", self.file, "--port", "0", "--local-ip", LOOPBACK)
                code, err = run.finish()
                self.assertEqual(code, 1, err)
                for mention in [self.file] + mentions:
                    self.assertIn(mention, err)
                with open(self.file, encoding="utf-8") as f:
                    self.assertEqual(f.read(), text)

    def test_a_file_beyond_the_bounds_or_no_regular_file_is_refused_at_once(self):
        """A FIFO must not block the start, a device must not be read, a huge or deeply nested
        file must not be taken in; each says what is wrong and stays as it was."""
        bound = 1024 * 1024
        cases = [
            ("a FIFO", lambda f: os.mkfifo(f), "is a FIFO, not a regular file"),
            ("a directory", lambda f: os.mkdir(f), "is a directory, not a regular file"),
            ("a link to /dev/zero", lambda f: os.symlink("/dev/zero", f),
             "is a character device, not a regular file"),
            ("a byte too large", lambda f: self.write(f, '{"C": "' + "x" * (bound - 8) + '"}'),
             "holds %d bytes, more than the %d a settings file may hold" % (bound + 1, bound)),
            ("nested 33 deep", lambda f: self.write(f, '{"a": ' + "[" * 32 + "]" * 32 + "}"),
             "nests deeper than 32 levels"),
            ("nested 100,000 deep",
             lambda f: self.write(f, '{"a": ' + "[" * 100000 + "]" * 100000 + "}"),
             "nests deeper than 32 levels"),
        ]
        for label, make, reason in cases:
            with self.subTest(label):
                path = os.path.join(self.dir.name, label.replace(" ", "-").replace("/", "") + ".json")
                make(path)
                before = os.lstat(path)
                content = self.content(path)
                run = Run("--settings", path, "--port", "0", "--local-ip", LOOPBACK,
                          "--timeout", "9")
                code, err = run.finish(timeout=20)
                self.assertEqual(code, 1, err)
                self.assertIn('"%s" %s' % (path, reason), err)
                after = os.lstat(path)
                self.assertEqual((after.st_mode, after.st_ino, after.st_mtime_ns),
                                 (before.st_mode, before.st_ino, before.st_mtime_ns))
                self.assertEqual(self.content(path), content)

    def test_a_linked_file_is_saved_through_its_link(self):
        os.mkdir(os.path.join(self.dir.name, "etc"))
        target = os.path.join(self.dir.name, "etc", "real.json")
        self.write(target, '{"MaxConnection": 3, "Timeout": 5}')
        os.symlink("etc/real.json", self.file)
        run = Run("--settings", self.file, "--port", "0", "--local-ip", LOOPBACK,
                  "--timeout", "9")
        run.next_event("Startup")
        self.assertEqual(run.stop(), (0, ""))
        self.assertEqual(os.readlink(self.file), "etc/real.json")
        with open(target, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual((saved["MaxConnection"], saved["Timeout"]), (3, 9))
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir.name, "etc"))), ["real.json"])

    def test_a_maildir_run_saves_the_settings_without_the_maildir(self):
        """--maildir spools into the Maildir for its run only: another option's save keeps the
        spool settings as they were, and the next run without --maildir does not spool there."""
        maildir = os.path.join(self.dir.name, "Maildir")
        cases = [
            ("no file yet", None, {"IncommingPath": "C:\\", "SaveMessage": False}),
            ("a spool of its own",
             {"IncommingPath": self.spool, "SaveMessage": True, "LocalIP": LOOPBACK},
             {"IncommingPath": self.spool, "SaveMessage": True}),
        ]
        for label, before, kept in cases:
            with self.subTest(label):
                if before is None:
                    if os.path.exists(self.file):
                        os.remove(self.file)
                else:
                    self.write(self.file, json.dumps(before))
                run = Run("--settings", self.file, "--maildir", maildir, "--port", "0",
                          "--local-ip", LOOPBACK, "--timeout", "9")
                send_mail(run.next_event("Startup")["port"])
                path = run.next_event("NewMailFile")["path"]
                self.assertTrue(path.startswith(os.path.join(maildir, "new") + "/"), path)
                self.assertEqual(run.stop(), (0, ""))
                saved = self.saved()
                self.assertEqual(saved["Timeout"], 9)
                self.assertEqual({key: saved[key] for key in kept}, kept)

                # The next run spools as before the Maildir's, or hands the message over.
                spooled = len(self.spool_files())
                again = Run("--settings", self.file)
                send_mail(again.next_event("Startup")["port"])
                if kept["SaveMessage"]:
                    self.assertTrue(again.next_event("NewMailFile")["path"].startswith(self.spool))
                    self.assertEqual(len(self.spool_files()), spooled + 1)
                else:
                    again.next_event("NewMailData")
                self.assertEqual(again.stop(), (0, ""))
                self.assertEqual(len(os.listdir(os.path.join(maildir, "new"))),
                                 1 if before is None else 2)

    def spool_files(self):
        """The spool's files, not the running server's hidden lock."""
        return [n for n in os.listdir(self.spool) if not n.startswith(".")]

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    @staticmethod
    def content(path):
        """A regular file's text; nothing of anything else (which must not be read)."""
        if not os.path.isfile(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_a_file_with_sections_is_read_and_never_written(self):
        """Sections set the other options (the file's workers, Maildir and accepted domains
        apply); a property the command line puts holds for the run only, the file stays as it
        was written; --check-settings says whether a file would do, without listening."""
        maildir = os.path.join(self.dir.name, "Maildir")
        text = json.dumps({"ServerPort": 0, "LocalIP": LOOPBACK, "workers": 2,
                           "maildir": maildir, "recipients": {"accept-domain": ["example.com"]}},
                          indent=2)
        self.write(self.file, text)
        checked = subprocess.run([harness.BINARY, "--check-settings", self.file],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))
        self.assertIn("would start with it", checked.stdout)
        before = os.stat(self.file)
        run = Run("--settings", self.file, "--timeout", "9")
        port = run.next_event("Startup")["port"]
        # A service manager's reload: heard, never the end of the program.
        run.process.send_signal(signal.SIGHUP)
        with smtplib.SMTP(LOOPBACK, port, timeout=20) as client:
            refused = client.sendmail("me@example.com", ["you@example.com", "eve@other.test"],
                                      "Subject: hi\r\n\r\nhello\r\n")
        self.assertEqual(list(refused), ["eve@other.test"])
        self.assertTrue(run.next_event("NewMailFile")["path"].startswith(maildir + "/new/"))
        self.assertEqual(run.stop(), (0, "smtpserver: settings reloaded from " + self.file +
                                         ": nothing changed\n"))
        after = os.stat(self.file)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(self.content(self.file), text)

        self.write(self.file, text.replace('"workers": 2', '"workers": 0'))
        checked = subprocess.run([harness.BINARY, "--check-settings", self.file],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(checked.returncode, 1)
        self.assertIn('line 4: "workers": 0 is less than 1', checked.stderr)

    def test_a_start_that_fails_saves_nothing(self):
        # An address of the documentation range is on no interface of this machine.
        run = Run("--settings", self.file, "--port", "0", "--local-ip", "192.0.2.1")
        code, err = run.finish()
        self.assertEqual(code, 1, err)
        self.assertIn("ServerListen failed", err)
        self.assertFalse(os.path.exists(self.file))


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main(verbosity=2)
