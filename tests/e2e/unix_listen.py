#!/usr/bin/env python3
"""smtpserver listening on a UNIX domain socket (--listen unix:PATH): smtplib over the socket, an
LMTP session with --lmtp, the socket file's mode and owner, a stale socket file replaced, a file
of another kind refused, and --listen's refusals beside --port.

Usage: unix_listen.py path/to/smtpserver
"""
import grp
import os
import pwd
import shutil
import smtplib
import socket
import stat
import subprocess
import tempfile
import unittest

import smtpserver_harness as harness

MESSAGE = "Subject: hi\r\n\r\nhello\r\n"


def connected(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(path)
    return sock


class UnixSmtp(smtplib.SMTP):
    """smtplib's client over a UNIX socket: it connects to the path in place of a host."""

    def _get_socket(self, host, port, timeout):
        return connected(host)


class UnixListenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="smtpserver-unix-")
        self.sock = os.path.join(self.dir, "smtp.sock")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def server(self, *options):
        return harness.Server(command=[harness.BINARY, "--listen", "unix:" + self.sock,
                                       "--events", "json", *options])

    def refused(self, *options):
        run = subprocess.run([harness.BINARY, *options], capture_output=True, timeout=30)
        return run.returncode, run.stderr.decode("latin-1")

    def test_smtplib_over_the_socket_and_the_client_is_the_path(self):
        server = self.server()
        with UnixSmtp(self.sock, 0, local_hostname="client.example") as client:
            client.sendmail("a@example.com", ["b@example.com"], MESSAGE)
        self.assertTrue(server.wait_for_count("NewMailData", 1))
        self.assertEqual(server.stop(), 0)
        self.assertIn(self.sock, server.output().decode("latin-1"))  # the client's address
        self.assertFalse(os.path.exists(self.sock))  # removed at the end

    def test_an_lmtp_session_over_the_socket(self):
        server = self.server("--lmtp")
        with smtplib.LMTP(self.sock) as client:
            refused = client.sendmail("a@example.com", ["b@example.com", "c@example.com"],
                                      MESSAGE)
            self.assertEqual(refused, {})
            # smtplib reads the first recipient's reply to the data; the second's follows.
            self.assertEqual(client.getreply()[0], 250)
            self.assertEqual(client.docmd("EHLO", "x")[0], 500)  # EHLO is no LMTP command
        self.assertTrue(server.wait_for_count("NewMailData", 1))
        self.assertEqual(server.stop(), 0)

    def test_the_socket_file_gets_its_mode_and_owner(self):
        group = grp.getgrgid(os.getegid()).gr_name
        owner = pwd.getpwuid(os.geteuid()).pw_name + ":" + group
        server = self.server("--listen-mode", "0620", "--listen-owner", owner)
        status = os.lstat(self.sock)
        self.assertTrue(stat.S_ISSOCK(status.st_mode))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o620)
        self.assertEqual((status.st_uid, status.st_gid), (os.geteuid(), os.getegid()))
        self.assertEqual(server.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "giving a file away needs root")
    def test_the_owner_may_be_another_user(self):
        server = self.server("--listen-owner", "nobody:nogroup")
        status = os.lstat(self.sock)
        self.assertEqual((status.st_uid, status.st_gid),
                         (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid))
        self.assertEqual(server.stop(), 0)

    def test_a_stale_socket_is_replaced_and_a_live_one_refuses(self):
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.sock)  # left by a run that ended without removing it
        stale.close()
        server = self.server()
        with UnixSmtp(self.sock, 0) as client:
            self.assertEqual(client.noop()[0], 250)
        code, err = self.refused("--listen", "unix:" + self.sock)
        self.assertEqual(code, 1, err)
        self.assertIn("unix:" + self.sock, err)
        self.assertIn("another server listens on it", err)
        self.assertEqual(server.stop(), 0)

    def test_a_file_that_is_no_socket_is_left_and_refuses_the_start(self):
        with open(self.sock, "w") as f:
            f.write("precious\n")
        code, err = self.refused("--listen", "unix:" + self.sock)
        self.assertEqual(code, 1, err)
        self.assertIn("Listen on unix:%s failed: the file there is not a socket" % self.sock, err)
        with open(self.sock) as f:
            self.assertEqual(f.read(), "precious\n")

    def test_the_options_refused(self):
        for label, options, why in [
            ("beside --port", ["--listen", "unix:/tmp/x", "--port", "25"], "not with --port"),
            ("beside --local-ip", ["--listen", "inet:127.0.0.1:0", "--local-ip", "127.0.0.1"],
             "not with --port or --local-ip"),
            ("another syntax", ["--listen", "127.0.0.1:25"], "inet:"),
            ("a name for the local address", ["--listen", "inet:localhost:25"], "localhost"),
            ("a mode without a socket", ["--listen-mode", "0600"], "for --listen unix:PATH"),
            ("a mode that is none", ["--listen", "unix:/tmp/x", "--listen-mode", "0999"],
             "no file mode"),
            ("several workers", ["--listen", "unix:/tmp/x", "--workers", "2"], "one worker"),
        ]:
            with self.subTest(label):
                code, err = self.refused(*options)
                self.assertEqual(code, harness_usage_code(), err)
                self.assertIn(why, err)

    def test_inet_sets_the_port_and_address(self):
        server = harness.Server(command=[harness.BINARY, "--listen", "inet:127.0.0.1:0",
                                         "--events", "json"])
        with smtplib.SMTP("127.0.0.1", server.port, timeout=20) as client:
            self.assertEqual(client.noop()[0], 250)
        self.assertEqual(server.stop(), 0)


def harness_usage_code():
    return 64  # EX_USAGE, the program's code for every command-line error


if __name__ == "__main__":
    harness.take_binary_argument()
    unittest.main()
