"""End to end: the smtpserver Python module's handlers (methods, functions, handler objects,
coroutines), logins decided now or later, failures logged and answered for, attributes checked,
the test Controller, serve() on the host's asyncio loop, and help() complete; Python's smtplib
sends.

python_handlers.py path/to/libsmtpserver.so (the module itself comes from PYTHONPATH)
"""
import asyncio
import logging
import pydoc
import re
import smtplib
import sys
import threading
import unittest

import smtpserver
from smtpserver.testing import Controller

LIBRARY = None
AUTH = smtpserver.AuthSettings(offered=True, allowed_in_clear=True)  # loopback only


def send(controller, sender="a@example.com", login=None):
    """One message over a new session (after a login, if given: (user, password)); the reply
    code of its refusal, or 250, and that of the login (235 or 535)."""
    codes = []
    with smtplib.SMTP(controller.hostname, controller.port, timeout=30) as client:
        if login:
            client.ehlo()
            client.user, client.password = login
            try:
                codes.append(client.auth("PLAIN", client.auth_plain)[0])
            except smtplib.SMTPAuthenticationError as refused:
                codes.append(refused.smtp_code)
        try:
            client.sendmail(sender, ["b@example.com"], b"hello\r\n")
            codes.append(250)
        except smtplib.SMTPDataError as refused:
            codes.append(refused.smtp_code)
    return codes


class Refuser:
    """A handler object: refuses mail from eve@example.com."""

    def __init__(self):
        self.senders = []

    def Message(self, envelope):
        self.senders.append(envelope.sender_path)
        return "550 Not from you" if envelope.sender_path == "eve@example.com" else None


def refuse_eve(envelope):
    return Refuser.Message(REFUSER, envelope)


REFUSER = Refuser()


class AsyncRefuser(Refuser):
    async def Message(self, envelope):
        return super().Message(envelope)


class SubclassRefuser(smtpserver.Server):
    senders: list

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.senders = []

    def Message(self, envelope):
        return Refuser.Message(self, envelope)


class AssigningRefuser(smtpserver.Server):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.Message = refuse_eve  # a plain function


class HandlerFormsTest(unittest.TestCase):
    def test_a_message_handler_in_each_form_accepts_and_refuses(self):
        forms = [
            ("handler object", dict(handler=Refuser())),
            ("coroutine method of a handler object", dict(handler=AsyncRefuser())),
            ("subclass method", dict(server_class=SubclassRefuser)),
            ("function assigned", dict(server_class=AssigningRefuser)),
        ]
        for label, given in forms:
            with self.subTest(label), Controller(library=LIBRARY, **given) as controller:
                codes = send(controller) + send(controller, "eve@example.com")
                self.assertEqual(codes, [250, 550])

    def test_a_failing_handler_is_logged_and_answered_for_and_the_loop_goes_on(self):
        class Handler:
            def raises(self, envelope):
                raise ValueError("the host's own failure")

            def too_long(self, envelope):
                return "550 " + "x" * 600

            def no_refusal(self, envelope):
                return "250 fine"

            def NewMailData(self, *args):
                raise KeyError("an event's failure")
        cases = [  # Message handler, what the log says
            ("raises", "ValueError: the host's own failure"),
            ("too_long", "a refusal line of 604 bytes; 512 at most"),
            ("no_refusal", "'250 fine' is no refusal line"),
        ]
        handler = Handler()
        handler.Message = handler.raises
        with Controller(handler, library=LIBRARY) as controller:
            for method, logged in cases:
                with self.subTest(method), self.assertLogs("smtpserver", "ERROR") as log:
                    handler.Message = getattr(handler, method)
                    self.assertEqual(send(controller), [451])
                self.assertIn("Message handler failed; the message is refused with 451",
                              log.output[0])
                self.assertIn(logged, log.output[0])
            del handler.Message
            with self.assertLogs("smtpserver", "ERROR") as log:
                self.assertEqual(send(controller), [250])  # the event's failure changes nothing
            self.assertIn("NewMailData handler failed", log.output[0])
            self.assertIn("KeyError: \"an event's failure\"", log.output[0])


class Logins:
    """Decides each login by how its password asks: "now", "async", "later" (through a Later,
    answered from the loop afterwards), "raises", "yes" (no bool); anything else is refused."""

    def __init__(self):
        self.logins = []

    def Login(self, login):
        self.logins.append(login)
        if login.password == "now":
            return True
        if login.password == "async":
            return self.decided_async()
        if login.password == "later":
            later = smtpserver.Later()
            asyncio.get_running_loop().call_later(0.01, later.answer, True)
            return later
        if login.password == "raises":
            raise RuntimeError("the user store is down")
        if login.password == "yes":
            return "yes"
        return False

    async def decided_async(self):
        await asyncio.sleep(0.01)
        return True

    def Message(self, envelope):
        return None if envelope.user == "bob" else "550 Log in first"


class LoginTest(unittest.TestCase):
    def test_each_login_is_decided_by_the_handler_now_or_later(self):
        cases = [  # password, login's reply, message's reply, what the log says
            ("now", 235, 250, None),
            ("async", 235, 250, None),
            ("later", 235, 250, None),
            ("wrong", 535, 550, None),
            ("raises", 535, 550, "RuntimeError: the user store is down"),
            ("yes", 535, 550, "a login is answered True (accepted) or False (refused), not 'yes'"),
        ]
        handler = Logins()
        with Controller(handler, library=LIBRARY, auth=AUTH) as controller:
            for password, login_code, message_code, logged in cases:
                with self.subTest(password), self.assertLogs("smtpserver", "INFO") as log:
                    logging.getLogger("smtpserver").info("mark")  # assertLogs wants a line
                    codes = send(controller, login=("bob", password))
                self.assertEqual(codes, [login_code, message_code])
                failures = [line for line in log.output if line.startswith("ERROR")]
                if logged:
                    self.assertEqual(len(failures), 1)
                    self.assertIn("Login handler failed; the login is refused", failures[0])
                    self.assertIn(logged, failures[0])
                else:
                    self.assertEqual(failures, [])
                self.assertNotIn(password, repr(handler.logins[-1]))
        login = handler.logins[0]
        self.assertEqual((login.user, login.mechanism, login.authorization, login.client_address),
                         ("bob", "PLAIN", "", "127.0.0.1"))

    def test_a_login_still_waiting_when_the_server_closes_is_refused(self):
        class Waits:
            def __init__(self):
                self.asked = threading.Event()

            async def Login(self, login):
                self.asked.set()
                await asyncio.Event().wait()  # never
        handler = Waits()
        controller = Controller(handler, library=LIBRARY, auth=AUTH).start()
        client = smtplib.SMTP(controller.hostname, controller.port, timeout=30)
        client.ehlo()
        client.user, client.password = "bob", "pw"
        outcome = []

        def log_in():
            try:
                client.auth("PLAIN", client.auth_plain)
            except (smtplib.SMTPException, OSError) as failure:
                outcome.append(failure)
        thread = threading.Thread(target=log_in)
        thread.start()
        handler.asked.wait()
        controller.stop()  # cancels the handler: its decision answered, the session closed
        thread.join()
        client.close()
        self.assertEqual(len(outcome), 1)


class AttributeTest(unittest.TestCase):
    def setUp(self):
        self.server = smtpserver.Server(LIBRARY)

    def tearDown(self):
        self.server.close()

    def test_an_unknown_name_raises_naming_the_closest_known_one(self):
        for name, closest in [("IncomingPath", "IncommingPath"), ("serverport", "ServerPort"),
                              ("proxy_form", "proxy_from"), ("Mesage", "Message")]:
            with self.subTest(name):
                with self.assertRaisesRegex(AttributeError, f"did you mean '{closest}'"):
                    setattr(self.server, name, 1)
                with self.assertRaisesRegex(AttributeError, f"did you mean '{closest}'"):
                    getattr(self.server, name)
        self.assertEqual(self.server.IncommingPath, "C:\\")  # nothing stored
        with self.assertRaisesRegex(AttributeError, r"'events'.*in its class body"):
            self.server.events = []

    def test_a_value_that_does_not_fit_is_refused_in_plain_words(self):
        cases = [
            ("ServerPort", 40000, ValueError,
             "ServerPort = 40000 is too large: it holds -32768 to 32767 (a 16-bit Integer)"),
            ("Timeout", -40000, ValueError, "Timeout = -40000 is too small: it holds -32768"),
            ("ServerPort", "25", TypeError, "ServerPort takes a whole number, not '25'"),
            ("MaxConnection", 2.5, TypeError, "MaxConnection takes a whole number, not 2.5"),
            ("SaveMessage", 1, TypeError, "SaveMessage takes True or False, not 1"),
            ("LocalIP", 127, TypeError, "LocalIP takes a text"),
            ("LocalIP", "\u0101", ValueError, "holds 'ā', which is no single byte"),
        ]
        for name, value, kind, message in cases:
            with self.subTest(name=name, value=value):
                with self.assertRaises(kind) as caught:
                    setattr(self.server, name, value)
                self.assertIn(message, str(caught.exception))
        self.assertEqual((self.server.ServerPort, self.server.SaveMessage), (25, False))


class ControllerAndLoopTest(unittest.TestCase):
    def test_the_controller_listens_on_a_port_of_its_own_or_says_why_not(self):
        with Controller(Refuser(), library=LIBRARY) as first, \
                Controller(Refuser(), library=LIBRARY) as second:
            self.assertNotEqual(first.port, second.port)
            self.assertGreater(first.port, 0)
            self.assertEqual(send(first) + send(second), [250, 250])
        with self.assertRaisesRegex(smtpserver.SMTPServerError, "Timeout"):
            Controller(library=LIBRARY, Timeout=40).start()
        with self.assertRaisesRegex(AttributeError, "did you mean 'Timeout'"):
            Controller(library=LIBRARY, Timout=5).start()

    def test_serve_runs_beside_the_hosts_own_tasks_on_its_loop(self):
        class Host(smtpserver.Server):
            allowed: asyncio.Event

            async def Login(self, login):
                await self.allowed.wait()  # set by another task of the host
                return True

        async def main():
            server = Host(LIBRARY)
            server.allowed = asyncio.Event()
            server.ServerPort, server.LocalIP, server.auth = 0, "127.0.0.1", AUTH
            server.ServerListen()
            port = server.listening_port

            def client():
                with smtplib.SMTP("127.0.0.1", port, timeout=30) as smtp:
                    smtp.login("bob", "pw")
                    smtp.sendmail("a@example.com", ["b@example.com"], b"x\r\n")
            serving = asyncio.ensure_future(server.serve())
            sent = asyncio.get_running_loop().run_in_executor(None, client)
            await asyncio.sleep(0.05)
            server.allowed.set()
            await sent
            with self.assertRaisesRegex(RuntimeError, "await serve"):
                server.run()
            server.stop()
            await serving
            server.close()
        asyncio.run(main())


class HelpTest(unittest.TestCase):
    def test_help_lists_every_public_name_with_its_words(self):
        text = pydoc.render_doc(smtpserver, renderer=pydoc.plaintext)
        for name in ("ServerPort", "Timeout", "MaxConnection", "IncommingPath", "SaveMessage",
                     "LocalIP"):
            self.assertRegex(text, rf"\n +\| +{name}\n +\| +\w+: ")
        self.assertEqual(re.findall(r"(?m)^[ |]*#.*", text), [])  # no comment as a docstring
        undocumented, data = [], (str, int, tuple, dict, set, list)
        for module in (smtpserver, smtpserver.testing):
            for name in module.__all__:
                public = getattr(module, name)
                members = vars(public).items() if isinstance(public, type) else []
                for member, value in [(name, public)] + [(f"{name}.{m}", v) for m, v in members
                                                         if not m.startswith("_")]:
                    if not isinstance(value, data) and not value.__doc__:
                        undocumented.append(member)
        self.assertEqual(undocumented, [])


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main()
