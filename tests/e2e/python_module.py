"""End to end: the smtpserver Python module over the control module, and examples/python_host.py
built on it, receiving from Python's smtplib; errors as exceptions; Ctrl-C and SIGTERM stop it.

python_module.py path/to/libsmtpserver.so (the module itself comes from PYTHONPATH)
"""
import os
import re
import signal
import smtplib
import subprocess
import sys
import threading
import unittest

import smtpserver

LIBRARY = None
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python_host.py")


class Recorder(smtpserver.Server):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.events = []

    def NewMailData(self, sender, recipient, body):
        self.events.append(("NewMailData", sender, recipient, body))
        self.stop()

    def Startup(self):
        self.events.append(("Startup",))

    def Connections(self, sessions):
        self.events.append(("Connections", sessions))


def send_later(port, body):
    def send():
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            client.sendmail("a@example.com", ["b@example.com"], body)
    thread = threading.Thread(target=send)
    thread.start()
    return thread


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.server = Recorder(LIBRARY)
        self.server.ServerPort = 0
        self.server.LocalIP = "127.0.0.1"

    def tearDown(self):
        self.server.close()

    def test_a_message_from_smtplib_reaches_the_event_method(self):
        self.server.ServerListen()
        sender = send_later(self.server.listening_port, b"Subject: hi\r\n\r\n.dot\r\n\xff\r\n")
        self.server.run(timeout=30)
        self.finish(sender)
        self.assertEqual(self.server.events, [
            ("Startup",), ("Connections", 1),
            ("NewMailData", "FROM:<a@example.com> size=24", "TO:<b@example.com>",
             b"Subject: hi\r\n\r\n.dot\r\n\xff"),
            ("Connections", 0)])

    def test_properties_read_back_and_true_is_minus_one(self):
        self.server.SaveMessage = True
        self.server.IncommingPath = "/var/spool/x/"
        self.assertIs(self.server.SaveMessage, True)
        self.assertEqual(self.server.IncommingPath, "/var/spool/x/")
        self.assertEqual(self.server.ServerPort, 0)
        self.server.SaveMessage = False
        self.assertIs(self.server.SaveMessage, False)

    def test_a_failing_call_raises_with_the_reason(self):
        self.server.Timeout = 40
        with self.assertRaises(smtpserver.SMTPServerError) as caught:
            self.server.ServerListen()
        self.assertIn("Timeout", str(caught.exception))
        self.assertLess(caught.exception.status, 0)
        with self.assertRaises(smtpserver.SMTPServerError) as caught:
            self.server.ServerPort = 40000  # beyond 16 bits
        self.assertIn("40000", str(caught.exception))

    def test_an_exception_in_an_event_method_comes_out_of_run(self):
        def fail(*_):
            raise ValueError("the host's own failure")
        self.server.NewMailData = fail
        self.server.ServerListen()
        sender = send_later(self.server.listening_port, b"x\r\n")
        with self.assertRaisesRegex(ValueError, "the host's own failure"):
            self.server.run(timeout=30)
        self.finish(sender)

    def finish(self, sender):
        """The loop runs on until the client has heard its QUIT answered."""
        while sender.is_alive():
            self.server.run(timeout=0.05)
        sender.join()


class ExampleTest(unittest.TestCase):
    def start(self):
        host = subprocess.Popen([sys.executable, EXAMPLE, "--library", LIBRARY, "0"],
                                stdout=subprocess.PIPE, text=True)
        port = int(re.fullmatch(r"listening on (\d+)\n", host.stdout.readline()).group(1))
        return host, port

    def test_the_example_prints_a_message_and_each_signal_stops_it(self):
        for stop in (signal.SIGINT, signal.SIGTERM):
            host, port = self.start()
            send_later(port, b"Subject: x\r\n\r\nhello\r\n").join()
            # smtplib declares the message's size after EHLO; the sender text keeps it
            self.assertEqual(host.stdout.readline(),
                             "FROM:<a@example.com> size=21 TO:<b@example.com>\n")
            host.send_signal(stop)
            self.assertEqual(host.wait(timeout=10), 0)
            self.assertEqual(host.stdout.read(), "Subject: x\n\nhello\nstopped\n")
            host.stdout.close()


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main()
