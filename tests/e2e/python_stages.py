"""End to end: the smtpserver Python module's stage handlers (Connect, Greeting, Sender,
Recipient, Data, Message) decided now, from a coroutine or later, their failures answered for,
the Message stage's verdicts per recipient, and the message as a stream (chunks in order,
refused mid-way, aborted); Python's smtplib and a plain socket send.

python_stages.py path/to/libsmtpserver.so (the module itself comes from PYTHONPATH)
"""
import asyncio
import socket
import smtplib
import sys
import threading
import unittest

import smtpserver
from smtpserver.testing import Controller

LIBRARY = None
BODY = b"Subject: s\r\n\r\n.a leading dot\r\nend"


def session(port, recipients=("bob@example.test",), body=BODY + b"\r\n"):
    """One transaction, step by step up to the first refusal: the reply code of each step
    (connection, EHLO, MAIL, each RCPT, the message)."""
    codes = []
    try:
        client = smtplib.SMTP("127.0.0.1", port, timeout=30)
    except smtplib.SMTPConnectError as refused:
        return [refused.smtp_code]
    with client:
        codes.append(220)
        steps = [lambda: client.ehlo("me"), lambda: client.mail("a@example.org")]
        steps += [lambda r=r: client.rcpt(r) for r in recipients]
        for step in steps:
            codes.append(step()[0])
            if codes[-1] >= 400:
                return codes
        try:
            codes.append(client.data(body)[0])
        except smtplib.SMTPDataError as refused:  # at DATA, or at the message's end
            codes.append(refused.smtp_code)
    return codes


class Stages:
    """A handler object whose one deciding stage (stage) answers as mode says, the others
    accepting; it writes down every message delivered."""

    def __init__(self):
        self.delivered = []
        self.stage = None
        self.mode = "now"
        self.answer = "550 Not here"

    def __getattr__(self, name):
        if name not in ("Connect", "Greeting", "Sender", "Recipient", "Data", "Message"):
            raise AttributeError(name)
        return lambda request: self.decide(request) if name == self.stage else None

    def decide(self, _request):
        if self.mode == "now":
            return self.answer
        if self.mode == "coroutine":
            return self.decided()
        if self.mode == "later":
            later = smtpserver.Later()
            asyncio.get_running_loop().call_soon(later.answer, self.answer)
            return later
        if self.mode == "raises":
            raise RuntimeError("the directory is down")
        return "250 fine"  # no refusal line

    async def decided(self):
        await asyncio.sleep(0.01)
        return self.answer

    def NewMailData(self, sender, recipient, body):
        self.delivered.append((recipient, body))


class StageTest(unittest.TestCase):
    def test_each_stage_is_refused_now_from_a_coroutine_or_later_and_a_failure_answers_451(self):
        reached = {  # the replies up to the stage's, accepted
            "Connect": [], "Greeting": [220], "Sender": [220, 250], "Recipient": [220, 250, 250],
            "Data": [220, 250, 250, 250], "Message": [220, 250, 250, 250]}
        modes = [  # mode, the stage's reply, what the log says
            ("now", 550, None), ("coroutine", 550, None), ("later", 550, None),
            ("raises", 451, "RuntimeError: the directory is down"),
            ("bad line", 451, "'250 fine' is no refusal line")]
        handler = Stages()
        with Controller(handler, library=LIBRARY) as server:
            for stage, before in reached.items():
                handler.stage = stage
                for mode, code, logged in modes:
                    with self.subTest(stage=stage, mode=mode), \
                            self.assertLogs("smtpserver", "INFO") as log:
                        smtpserver._handlers.log.info("mark")  # assertLogs wants a line
                        handler.mode = mode
                        expected = before + [421 if stage == "Connect" and code == 451 else code]
                        self.assertEqual(session(server.port), expected)
                    failures = [line for line in log.output if line.startswith("ERROR")]
                    self.assertEqual(len(failures), 1 if logged else 0, failures)
                    if logged:
                        self.assertIn(f"{stage} handler failed", failures[0])
                        self.assertIn(logged, failures[0])
            handler.stage = None
            self.assertEqual(handler.delivered, [])
            self.assertEqual(session(server.port), [220, 250, 250, 250, 250])  # none left
        self.assertEqual(len(handler.delivered), 1)

    def test_the_message_stage_answers_one_verdict_per_recipient_which_must_agree(self):
        cases = [  # answer, the message's reply, deliveries
            ([None, None], 250, 2),
            (["550 No", "550 No"], 550, 0),
            ([None, "550 No"], 451, 0),  # one reply covers both: mixed is the host's fault
            ([None], 451, 0),  # one too few
        ]
        handler = Stages()
        with Controller(handler, library=LIBRARY) as server:
            for answer, code, deliveries in cases:
                with self.subTest(answer=answer):
                    handler.delivered.clear()
                    handler.answer = list(answer)
                    handler.stage = "Message"
                    codes = session(server.port, ("bob@example.test", "ann@example.test"))
                    self.assertEqual(codes[-1], code)
                    self.assertEqual(len(handler.delivered), deliveries)

    def test_a_later_answered_twice_raises_and_the_first_answer_counts(self):
        answered = []

        class Twice:
            def Recipient(self, request):
                later = smtpserver.Later()
                loop = asyncio.get_running_loop()
                loop.call_soon(later.answer, "550 First")
                loop.call_soon(self.again, later)
                return later

            def again(self, later):
                try:
                    later.answer(None)
                except RuntimeError as refused:
                    answered.append(str(refused))
        with Controller(Twice(), library=LIBRARY) as server:
            self.assertEqual(session(server.port), [220, 250, 250, 550])
        self.assertEqual(answered, ["this decision has been answered already"])


class Taker:
    """Writes down what it hears; refuses the message at the first chunk holding refuse_at."""

    def __init__(self, heard, refuse_at=None, reply="554 Infected"):
        self.heard, self.refuse_at, self.reply = heard, refuse_at, reply
        self.chunks = []

    def chunk(self, data):
        self.chunks.append(data)
        if self.refuse_at is not None and self.refuse_at in data:
            if self.reply is None:
                raise ValueError("the scanner failed")
            return self.reply
        return None

    def end(self):
        self.heard.append("end")

    def settled(self, delivered):
        self.heard.append(f"settled {delivered}")

    def abort(self, why):
        self.heard.append(f"abort {why}")
        self.aborted.set()

    aborted = threading.Event()


class Streams:
    def __init__(self, **taker):
        self.heard, self.takers, self.bodies, self.delivered = [], [], [], []
        self.taker = taker

    def Stream(self, envelope):
        self.heard.append(f"begin {len(envelope.body)}")
        self.takers.append(Taker(self.heard, **self.taker))
        return self.takers[-1]

    def Message(self, envelope):
        self.bodies.append(envelope.body)

    def NewMailData(self, sender, recipient, body):
        self.delivered.append(body)


class StreamTest(unittest.TestCase):
    def test_chunks_come_in_order_unstuffed_with_the_body_held_beside_or_not_at_all(self):
        for use, held in [("beside", BODY.replace(b"\n..", b"\n.")), ("instead", b"")]:
            with self.subTest(use=use):
                handler = Streams()
                with Controller(handler, library=LIBRARY, stream_use=use) as server:
                    self.assertEqual(session(server.port)[-1], 250)
                self.assertEqual(b"".join(handler.takers[0].chunks), BODY)
                self.assertEqual(handler.heard, ["begin 0", "end", "settled True"])
                self.assertEqual((handler.bodies, handler.delivered), ([held], [held]))

    def test_a_chunk_refused_or_failing_refuses_the_message_and_hears_nothing_more(self):
        cases = [  # the taker's reply, the client's, logged
            ("554 Infected", 554, False), ("250 fine", 451, True), (None, 451, True)]
        body = b"a virus\r\n" + b"x" * 200_000 + b"\r\nend\r\n"
        for reply, code, logged in cases:
            with self.subTest(reply=reply), self.assertLogs("smtpserver", "INFO") as log:
                smtpserver._handlers.log.info("mark")
                handler = Streams(refuse_at=b"virus", reply=reply)
                with Controller(handler, library=LIBRARY) as server:
                    self.assertEqual(session(server.port, body=body)[-1], code)
                    self.assertEqual(session(server.port, body=b"clean\r\n")[-1], 250)
                self.assertEqual(len(handler.takers[0].chunks), 1)  # nothing after the refusal
                self.assertEqual(handler.heard, ["begin 0", "begin 0", "end", "settled True"])
                self.assertEqual(handler.delivered, [b"clean"])
                failures = [line for line in log.output if line.startswith("ERROR")]
                self.assertEqual(len(failures), 1 if logged else 0, failures)

    def test_a_stream_handler_that_raises_refuses_the_message_with_451(self):
        class Failing(Streams):
            def Stream(self, envelope):
                raise KeyError("no scanner")
        handler = Failing()
        with Controller(handler, library=LIBRARY) as server, \
                self.assertLogs("smtpserver", "ERROR") as log:
            self.assertEqual(session(server.port)[-1], 451)
        self.assertIn("Stream handler failed; the message is refused with 451", log.output[0])
        self.assertEqual(handler.delivered, [])

    def test_a_message_cut_off_by_a_hang_up_aborts_its_taker(self):
        handler = Streams()
        Taker.aborted.clear()
        with Controller(handler, library=LIBRARY) as server:
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
                client.sendall(b"EHLO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n")
                replies = b""
                while b"354 " not in replies:
                    replies += client.recv(4096)
                client.sendall(b"the beginning\r\nof a message")
            self.assertTrue(Taker.aborted.wait(30))
        self.assertEqual(handler.heard, ["begin 0", "abort hangup"])
        self.assertEqual(handler.delivered, [])

    def test_stream_use_takes_beside_or_instead_only(self):
        server = smtpserver.Server(LIBRARY)
        try:
            with self.assertRaisesRegex(ValueError, "'beside' or 'instead'"):
                server.stream_use = "whole"
            self.assertEqual(server.stream_use, "beside")
        finally:
            server.close()


if __name__ == "__main__":
    LIBRARY = sys.argv.pop(1)
    unittest.main()
