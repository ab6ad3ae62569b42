"""How a handler runs: a method, a plain function or a coroutine function; its answer given at
once, by an awaitable, or later through a Later; its failure logged and answered for it."""
from __future__ import annotations

import asyncio
import inspect
import logging
import re
from typing import Any, Awaitable, Callable, NamedTuple, Optional, Tuple

log = logging.getLogger("smtpserver")
"""Where handler failures go (logging.getLogger("smtpserver")), with their tracebacks."""

EVENTS = ("NewMailFile", "NewMailData", "Startup", "Shutdown", "Connections")
"""The five events: their handlers are told, and answer nothing."""

_REPLY_LINE = re.compile(rb"[45][0-9][0-9]([ -][^\r\n]*)?")  # "550 ..." or, of several, "550-..."
_REPLY_ROOM = 512  # the longest reply line the C interface takes, less its NUL
_LOCAL_ERROR = b"451 Requested action aborted: local error in processing"
_UNSET = object()


class Later:
    """An answer to give later: a handler returns one and keeps it, and the host calls answer()
    once, on the server's thread, when it has decided."""

    def __init__(self) -> None:
        self._deliver: Optional[Callable[[Any], None]] = None
        self._value: Any = _UNSET

    @property
    def answered(self) -> bool:
        """answer() has been called."""
        return self._value is not _UNSET

    def answer(self, value: Any) -> None:
        """Gives the handler's answer (as the handler would return it); a second one raises
        RuntimeError."""
        if self.answered:
            raise RuntimeError("this decision has been answered already")
        self._value = value
        if self._deliver is not None:
            self._deliver(value)


class Stage(NamedTuple):
    """A stage whose handler decides a reply: how its answer reaches the C interface."""

    name: str
    can_wait: bool  # the C interface takes its answer after the callback has returned
    check: Callable[[Any], Any]  # the handler's answer as the C interface takes it, or raises
    failed: Any  # what a failure answers, as check gives it
    failed_says: str  # the log's words for that
    connect: str  # the C interface's function that connects its callback


def _login_answer(value: Any) -> int:
    if not isinstance(value, bool):
        raise TypeError(f"a login is answered True (accepted) or False (refused), not {value!r}")
    return 1 if value else 0


def _stage_answer(value: Any) -> Optional[bytes]:
    """None accepts; a reply of one line or several (separated by "\n") refuses."""
    if value is None:
        return None
    reply = value.encode("latin-1") if isinstance(value, str) else bytes(value)
    for line in reply.split(b"\n"):
        line = line.removesuffix(b"\r")
        if len(line) > _REPLY_ROOM:  # never cut short: a shorter line could say something else
            raise ValueError(f"a refusal line of {len(line)} bytes; {_REPLY_ROOM} at most")
        if not _REPLY_LINE.fullmatch(line):
            raise ValueError(f"{value!r} is no refusal line: a 4xx or 5xx code, then a space and "
                             f"text (\"550 No such user here\"), or several such lines separated "
                             f"by \"\\n\"")
    return reply


def _message_answer(value: Any) -> Any:
    """As a stage's, or a list of them: one per recipient of the envelope, in its order."""
    if isinstance(value, (list, tuple)):
        return [_stage_answer(each) for each in value]
    return _stage_answer(value)


def _chunk_answer(value: Any) -> Optional[bytes]:
    """None goes on; a line refuses the message (one line: the C interface's room)."""
    reply = _stage_answer(value)
    if reply is not None and b"\n" in reply:
        raise ValueError(f"{value!r}: a chunk is refused with one line")
    return reply


SET_STAGES = "smtpserver_set_stage_callbacks"
_STAGE_FAILED = _LOCAL_ERROR
CONNECT, GREETING, SENDER, RECIPIENT, DATA = (
    Stage(name, True, _stage_answer, failed, f"the {what} is refused with {failed[:3].decode()}",
          SET_STAGES)
    for name, what, failed in (
        ("Connect", "connection", b"421 Service not available: local error in processing"),
        ("Greeting", "greeting", _STAGE_FAILED), ("Sender", "sender", _STAGE_FAILED),
        ("Recipient", "recipient", _STAGE_FAILED), ("Data", "message", _STAGE_FAILED)))
SESSION_STAGES = (CONNECT, GREETING, SENDER, RECIPIENT, DATA)
"""The stages of a session, each decided by its handler now or later."""
CLOSE = "Close"
"""The end of a session: its handler is told, and answers nothing."""

MESSAGE = Stage("Message", True, _message_answer, _STAGE_FAILED, "the message is refused with 451",
                SET_STAGES)
CHUNK = Stage("Stream", False, _chunk_answer, _LOCAL_ERROR, "the message is refused with 451",
              "smtpserver_set_stream_callbacks")
"""A piece of a message for its taker: answered before the call returns."""
LOGIN = Stage("Login", True, _login_answer, 0, "the login is refused",
              "smtpserver_set_login_callback")
STAGES = {stage.name: stage for stage in (MESSAGE, LOGIN, *SESSION_STAGES)}
"""The stages whose handler decides a reply, by handler name."""
STREAM = "Stream"
"""The message as a stream: its handler gives a taker for each message, or None."""


class _WouldWait(Exception):
    pass


def _at_once(awaitable: Awaitable) -> Any:
    """The awaitable's result if it has one without waiting; raises _WouldWait if not."""
    steps = awaitable.__await__()
    try:
        steps.send(None)
    except StopIteration as done:
        return done.value
    if hasattr(steps, "close"):
        steps.close()
    raise _WouldWait


class Runner:
    """Runs handlers for one server. spawn(coroutine) runs a coroutine on the server's asyncio
    loop; fatal(exception) hands an exception that is no Exception (SystemExit, say) to run()."""

    def __init__(self, spawn: Callable[[Any], None], fatal: Callable[[BaseException], None]):
        self._spawn = spawn
        self._fatal = fatal

    def failed(self, what: str, says: str, failure: BaseException) -> None:
        """A handler's failure logged (and one that is no Exception handed to run())."""
        if isinstance(failure, asyncio.CancelledError):  # the server is closing
            log.info("%s handler cancelled; %s", what, says)
            return
        log.error("%s handler failed; %s", what, says, exc_info=failure)
        if not isinstance(failure, Exception):
            self._fatal(failure)

    def tell(self, name: str, handler: Callable, *args: Any) -> None:
        """An event: its handler's answer is not wanted; a coroutine runs on the loop."""
        says = "the event goes on without it"
        try:
            result = handler(*args)
            if inspect.isawaitable(result):
                self._spawn(self._awaited(result, lambda _: None,
                                          lambda failure: self.failed(name, says, failure)))
        except BaseException as failure:
            self.failed(name, says, failure)

    def decide(self, stage: Stage, handler: Callable, args: tuple,
               deliver: Callable[[Any], None]) -> None:
        """Runs handler(*args) and gives deliver() its answer, checked, exactly once: at once, or
        later where the stage can wait."""
        def fail(failure: BaseException) -> None:
            self.failed(stage.name, stage.failed_says, failure)
            deliver(stage.failed)

        def finish(value: Any) -> None:
            try:
                checked = stage.check(value)
            except Exception as failure:
                return fail(failure)
            deliver(checked)

        try:
            result = handler(*args)
            if isinstance(result, Later):
                if not result.answered:
                    if not stage.can_wait:
                        raise RuntimeError(f"a {stage.name} handler answers before it returns: "
                                           f"its Later was not answered in time")
                    result._deliver = finish
                    return
                value = result._value
            elif inspect.isawaitable(result):
                if stage.can_wait:
                    return self._spawn(self._awaited(result, finish, fail))
                try:
                    value = _at_once(result)
                except _WouldWait:
                    raise RuntimeError(f"a {stage.name} handler answers before it returns: it "
                                       f"awaited something that had not happened") from None
            else:
                value = result
        except BaseException as failure:
            return fail(failure)
        finish(value)

    @staticmethod
    async def _awaited(awaitable: Awaitable, finish: Callable, fail: Callable) -> None:
        try:
            value = await awaitable
        except BaseException as failure:  # cancelled too: the decision is answered all the same
            fail(failure)
            if not isinstance(failure, Exception):
                raise
            return
        finish(value)
