#!/usr/bin/env python3
"""SIGHUP reads the --settings file again: a changed accepted domain and limit are in force for
the next sessions, standard error says what changed; a broken file is refused with its line and
every setting stays.

Usage: settings_reload.py path/to/smtpserver
"""
import json
import os
import signal
import smtplib
import tempfile
import unittest

import smtpserver_harness as harness


def write(path, settings):
    with open(path + ".new", "w") as f:
        f.write(settings if isinstance(settings, str) else json.dumps(settings, indent=1))
    os.replace(path + ".new", path)


def rcpt_codes(server, source, recipients):
    with smtplib.SMTP("127.0.0.1", server.port, source_address=(source, 0), timeout=60) as c:
        c.ehlo()
        c.mail("a@example.net")
        return [c.rcpt(r)[0] for r in recipients]


class SettingsReload(unittest.TestCase):
    def test_reload_applies_the_new_file_or_keeps_the_old(self):
        folder = tempfile.mkdtemp(prefix="smtpserver-reload-")
        path = os.path.join(folder, "smtpserver.json")
        write(path, {"recipients": {"accept-domain": "example.test"}})
        server = harness.Server("--settings", path)
        try:
            self.assertEqual(rcpt_codes(server, "127.0.0.5", ["b@example.test"]), [250])

            write(path, {"recipients": {"accept-domain": "example.org"},
                         "limits": {"recipients": 1}, "hostname": "mx.example.org"})
            server.proc.send_signal(signal.SIGHUP)
            said = (b"settings reloaded from " + path.encode() + b": recipients, limits; "
                    b"changed but needs a restart (kept as they were): hostname")
            self.assertTrue(server.wait_for(lambda: said in server.stderr), server.output())
            self.assertEqual(rcpt_codes(server, "127.0.0.6", ["b@example.test"]), [550])
            self.assertEqual(rcpt_codes(server, "127.0.0.7", ["c@example.org", "d@example.org"]),
                             [250, 452])

            write(path, '{"recipients": {"accept-domain": "example.test"},\n'
                        ' "limits": {"recipientz": 1}}\n')
            server.proc.send_signal(signal.SIGHUP)
            refused = b"refused, every setting stays as it was"
            self.assertTrue(server.wait_for(lambda: refused in server.stderr), server.output())
            line = server.stderr[server.stderr.index(refused):].split(b"\n")[0]
            self.assertIn(b"line 2", line)
            self.assertIn(b"recipientz", line)
            # The last good file's settings, the refused one's domain not taken.
            self.assertEqual(rcpt_codes(server, "127.0.0.8", ["b@example.test"]), [550])
            self.assertEqual(rcpt_codes(server, "127.0.0.9", ["c@example.org", "d@example.org"]),
                             [250, 452])
        finally:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
