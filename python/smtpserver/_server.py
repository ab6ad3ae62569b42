"""Server: one instance of the component, its six properties as checked attributes, its handlers,
and the loop that runs them."""
from __future__ import annotations

import asyncio
import ctypes
import difflib
import os
import signal
import threading
import time
from ctypes import byref, c_char_p, c_int32, c_uint32, c_void_p
from typing import Any, Callable, Dict, Optional

from . import _handlers, _native, _records, _stream
from ._native import SMTPServerError
from ._properties import Property, attribute
from ._settings import Settings

# How long one wait of the component's loop lasts at most: a signal, stop() and the asyncio loop
# are seen between two waits. Shorter while coroutines are under way or the loop is the host's.
_WAIT_MS = 100
_SHARED_WAIT_MS = 10


class _Signals:
    """While run() runs on the main thread, SIGINT and SIGTERM (where the host left Python's
    default for them) end it: noted here, seen between two waits of the loop."""

    DEFAULTS = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}

    def __init__(self) -> None:
        self.caught: Optional[signal.Signals] = None
        self._replaced: Dict[int, Any] = {}

    def __enter__(self) -> "_Signals":
        if threading.current_thread() is threading.main_thread():
            for number, default in self.DEFAULTS.items():
                if signal.getsignal(number) is default:
                    self._replaced[number] = signal.signal(number, self._note)
        return self

    def _note(self, number: int, _frame: Any) -> None:
        self.caught = self.caught or signal.Signals(number)

    def __exit__(self, *_: Any) -> None:
        for number, previous in self._replaced.items():
            signal.signal(number, previous)


class Server(Settings):
    """One instance of the component, used on the thread that creates it.

    The six properties are attributes of their names (ServerPort, Timeout, MaxConnection,
    IncommingPath, SaveMessage, LocalIP), checked as they are set; any other name that the class
    does not know raises AttributeError naming the closest one it knows. A subclass declares its
    own attributes in its class body (events: list) or names them with a leading underscore.

    Handlers, each optional, by name: the events NewMailFile, NewMailData, Startup, Shutdown,
    Connections and Close, the deciding handlers Login and the stages Connect, Greeting, Sender,
    Recipient, Data and Message, and Stream, which takes messages as they arrive. Each is a
    method of a subclass, a function assigned to the attribute of its name (server.Message =
    check), or a method of the handler object given; plain or a coroutine function (async def)
    but Stream. A handler that raises is logged (logging.getLogger("smtpserver")) and answered
    for: 451 for a message or a stage (421 at Connect), a refusal for a login; the loop goes on.
    """

    def __init__(self, library: Optional[str] = None, settings: Optional[os.PathLike] = None, *,
                 handler: Any = None) -> None:
        """library: the control module's path (default: $SMTPSERVER_LIBRARY, else LIBRARY where
        the system finds libraries). settings: a JSON settings file to load (the defaults when it
        does not exist yet); without it the properties get their defaults. handler: an object
        whose methods of the handlers' names are the handlers."""
        state = {"_lib": _native.load(library), "_control": None, "_given": handler,
                 "_thread": threading.get_ident(), "_stopping": False, "_failure": None,
                 "_loop": None, "_own_loop": None, "_tasks": set(), "_logins": {}, "_decisions": {},
                 "_auth": _records.AuthSettings(), "_stream_use": "beside"}
        self.__dict__.update(state)
        self.__dict__["_runner"] = _handlers.Runner(self._spawn, self._fatal)
        self.__dict__["_takers"] = _stream.Takers(self._runner,
                                                  lambda: self._handler(_handlers.STREAM))
        factory, control = c_void_p(), c_void_p()
        self._check(self._lib.DllGetClassObject(byref(self._guid(_native.CLASS_ID)),
                                                byref(self._guid(_native.CLASS_FACTORY)),
                                                byref(factory)))
        try:
            self._check(self._lib.smtpserver_factory_create_instance(factory, None, byref(control)))
        finally:
            self._lib.smtpserver_factory_release(factory)
        self.__dict__["_control"] = control
        if settings is None:
            self._check(self._lib.smtpserver_init_new(control))
        else:
            self._check(self._lib.smtpserver_load_properties(control, os.fsencode(settings)))
        # The callbacks are kept alive as long as the control may call them.
        self.__dict__["_callbacks"] = {
            "event": _native.EVENT_CALLBACK(self._event),
            "Message": _native.MESSAGE_STAGE_CALLBACK(
                lambda context, envelope, decision: self._stage("Message", envelope, decision)),
            "Login": _native.LOGIN_CALLBACK(self._login),
            _handlers.CLOSE: _native.CLOSE_CALLBACK(self._close)}
        for stage in _handlers.SESSION_STAGES:
            self._callbacks[stage.name] = _native.STAGE_CALLBACK(
                lambda context, request, decision, name=stage.name:
                self._stage(name, request, decision))
        cookie = c_uint32()
        self._check(self._lib.smtpserver_connect(control, self._callbacks["event"], None,
                                                 byref(cookie)))
        self.__dict__["_cookie"] = cookie
        for name in (*_handlers.STAGES, _handlers.STREAM):
            self._connect(name)

    # The six properties.
    ServerPort = attribute("ServerPort")
    Timeout = attribute("Timeout")
    MaxConnection = attribute("MaxConnection")
    IncommingPath = attribute("IncommingPath")
    SaveMessage = attribute("SaveMessage")
    LocalIP = attribute("LocalIP")

    # The events; a host overrides or assigns those it wants.
    def NewMailFile(self, path: str) -> None:
        """A message stored as a spool file (SaveMessage True): its path."""

    def NewMailData(self, sender: str, recipient: str, body: bytes) -> None:
        """A message received, once per recipient: the MAIL and RCPT arguments as sent (each
        byte the code point of the same value) and the message."""

    def Startup(self) -> None:
        """Listening has started."""

    def Shutdown(self) -> None:
        """Listening has stopped."""

    def Connections(self, sessions: int) -> None:
        """A session came or went: the number now open."""

    # The deciding handlers: connected only where a host gives them.
    def Message(self, envelope: _records.Envelope) -> Any:
        """A message has ended; nothing is replied or delivered until it is answered, now, from a
        coroutine, or later through a Later it returns (the session waits, bounded by Timeout;
        the others go on). None accepts it (the 250, then NewMailData or NewMailFile); a line
        refuses it: a 4xx or 5xx code, then a space and text ("550 No such user here"), 512 bytes
        at most, or several separated by "\n". Or a list of those, one per recipient of the
        envelope in its order: in an SMTP session they must agree (mixed: 451, nothing
        delivered). With a Stream taker and stream_use "instead", envelope.body is empty."""

    def Stream(self, envelope: _records.Envelope) -> Any:
        """A message's text begins (after the 354; envelope.body is empty): a taker for it, or
        None to leave it untaken. The taker's chunk(data) gets the message's bytes in order, as
        they arrive, dot-unstuffing done, and answers before it returns: None to go on, or a
        refusal line, after which it hears nothing more and the rest of the message is read and
        discarded; the client gets the line once the message has ended. Then, if the taker has
        them: end() once the whole message has come (before Message decides), settled(delivered)
        once it has been answered, or, instead of end(), abort(why) for a message that ended
        otherwise: "hangup", "timeout", "too-big", "closing", "failed" or "reset". A handler or
        chunk() that raises is logged, and the message refused with 451."""

    def Login(self, login: _records.Login) -> Any:
        """A login (AUTH PLAIN or LOGIN) to decide: True accepts it (235), False refuses it (535
        after a short delay). The answer may come now, from a coroutine, or later through a Later
        the handler returns; meanwhile the session waits and the others go on."""

    # The session's stages: connected only where a host gives them. Each is asked with a
    # Request and answers None to accept (the usual reply), or a refusal: a 4xx or 5xx line
    # ("550 No such user here"), or several separated by "\n"; now, from a coroutine, or later
    # through a Later it returns. Meanwhile the session waits (bounded by Timeout) and the
    # others go on; replies go out in the order of the commands.
    def Connect(self, request: _records.Request) -> Any:
        """A client connected, before it is counted or greeted. Refused: it gets the line instead
        of the greeting, and the connection ends."""

    def Greeting(self, request: _records.Request) -> Any:
        """HELO or EHLO (request.name). Refused: the earlier greeting, if any, stands."""

    def Sender(self, request: _records.Request) -> Any:
        """MAIL (request.argument, .path, .parameters). Refused: no transaction begins."""

    def Recipient(self, request: _records.Request) -> Any:
        """Each RCPT (request.argument, .path; .recipients accepted so far). Refused: the
        recipient is no part of the message (no copy, no NewMailData)."""

    def Data(self, request: _records.Request) -> Any:
        """DATA, before 354 (request.recipients: every accepted one). Refused: the transaction
        ends."""

    def Close(self, report: _records.Request) -> None:
        """A session whose Connect was asked has ended: report.how says how ("quit",
        "timeout", "hangup", "refused" or "closing")."""

    @property
    def stream_use(self) -> str:
        """How a Stream taker takes the message: "beside" (it is still held whole for the other
        handlers: Message's envelope.body and NewMailData's body) or "instead" (the taker is its
        only reader: both are empty, and no session holds a message whole, whatever its size)."""
        return self._stream_use

    @stream_use.setter
    def stream_use(self, use: str) -> None:
        if use not in _stream.USES:
            raise ValueError(f"stream_use {use!r}: it is 'beside' or 'instead'")
        self.__dict__["_stream_use"] = use
        self._connect(_handlers.STREAM)

    # Methods.
    def ServerListen(self) -> None:
        """Starts listening on LocalIP and ServerPort with the settings in force."""
        self._call(b"ServerListen")

    def ServerClose(self) -> None:
        """Stops listening and ends the sessions."""
        self._call(b"ServerClose")

    def ShowAbout(self) -> None:
        """Shows the About box (its texts on standard output without a display)."""
        self._call(b"ShowAbout")

    @property
    def listening_port(self) -> int:
        """The port really listened on since the last ServerListen (0: not listening)."""
        port = c_int32()
        self._check(self._lib.smtpserver_listening_port(self._control, byref(port)))
        return port.value

    @property
    def open_connections(self) -> int:
        """The connections open now: the sessions, and those from a trusted balancer still to
        send their PROXY header. Once listening has stopped, drained when it is 0."""
        count = c_int32()
        self._check(self._lib.smtpserver_open_connections(self._control, byref(count)))
        return count.value

    def save_settings(self, path: os.PathLike) -> None:
        """Writes the six properties into a JSON settings file, replacing it atomically."""
        self._check(self._lib.smtpserver_save_properties(self._control, os.fsencode(path)))

    def run(self, timeout: Optional[float] = None) -> Optional[signal.Signals]:
        """Runs the loop, and in it the handlers, on an asyncio loop of the server's own, until
        stop(), timeout seconds, SIGINT (Ctrl-C) or SIGTERM; returns the signal that ended it,
        else None. On the main thread, where the host left those two signals their defaults.
        A coroutine still under way when it returns goes on at the next run()."""
        self._check_thread("run()")
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            pass
        else:
            raise RuntimeError("run() inside a running asyncio loop: await serve() instead")
        if self._own_loop is None:
            self.__dict__["_own_loop"] = asyncio.new_event_loop()
        with _Signals() as signals:
            self._own_loop.run_until_complete(self._serve(timeout, _WAIT_MS, signals))
        return signals.caught

    async def serve(self, timeout: Optional[float] = None) -> None:
        """As run(), on the host's asyncio loop running on this thread, beside its other work:
        until stop() or timeout seconds (the host handles signals; cancelling ends it too)."""
        self._check_thread("serve()")
        await self._serve(timeout, _SHARED_WAIT_MS, None)

    def stop(self) -> None:
        """Ends run() or serve() after the current wait of the loop; from any thread."""
        self.__dict__["_stopping"] = True

    def close(self) -> None:
        """Ends the handlers under way (a login still waiting is refused), disconnects the events
        and releases the instance (listener and sessions close)."""
        if self._control is None:
            return
        for task in list(self._tasks):
            task.cancel()
        loop = self._own_loop
        if loop is not None and self._tasks:
            loop.run_until_complete(asyncio.gather(*self._tasks, return_exceptions=True))
        for decision in list(self._logins):
            self._answer_login(decision, 0)
        for decision in list(self._decisions):
            self._decisions.pop(decision)
            self._lib.smtpserver_stage_drop(decision)
        self._lib.smtpserver_disconnect(self._control, self._cookie)
        self._lib.smtpserver_release(self._control)
        self.__dict__["_control"] = None
        if loop is not None:
            loop.close()

    def __enter__(self) -> "Server":
        """with Server() as server: closed at the end of the block."""
        return self

    def __exit__(self, *_: Any) -> None:
        """Closes the server (close())."""
        self.close()

    def __getattr__(self, name: str) -> Any:
        """A name the class does not know: AttributeError naming the closest known one."""
        raise AttributeError(self._unknown(name))

    def __setattr__(self, name: str, value: Any) -> None:
        """A handler's name connects the handler; another name the class does not declare
        raises AttributeError naming the closest known one."""
        told = (_handlers.CLOSE, _handlers.STREAM)
        if name in _handlers.STAGES or name in _handlers.EVENTS or name in told:
            self.__dict__[name] = value
            if name in _handlers.STAGES or name in told:
                self._connect(name)
        elif name.startswith("_") or name in self._declared():
            object.__setattr__(self, name, value)
        else:
            raise AttributeError(self._unknown(name))

    def _get_property(self, prop: Property) -> Any:
        result = _native.Variant()
        self._check(self._lib.smtpserver_get(self._control, prop.name.encode(), byref(result)))
        try:
            return prop.value(result.value())
        finally:
            self._lib.smtpserver_variant_clear(byref(result))

    def _put_property(self, prop: Property, value: Any) -> None:
        variant = prop.variant(prop.name, value)
        self._check(self._lib.smtpserver_put(self._control, prop.name.encode(), byref(variant)))

    @classmethod
    def _declared(cls) -> set:
        names = set()
        for klass in cls.__mro__:
            names.update(vars(klass))
            names.update(getattr(klass, "__annotations__", {}))
        return names

    def _unknown(self, name: str) -> str:
        known = [n for n in self._declared() if not n.startswith("_")]
        close = difflib.get_close_matches(name, known, n=1, cutoff=0.6)
        hint = f"; did you mean {close[0]!r}?" if close else \
            f" (a subclass keeps one of its own by declaring it in its class body: {name}: list)"
        return f"{type(self).__name__} has no attribute {name!r}{hint}"

    # Inside.
    def _handler(self, name: str) -> Optional[Callable]:
        if name in self.__dict__:
            return self.__dict__[name]
        given = getattr(self._given, name, None)
        if given is not None:
            return given
        method = getattr(type(self), name)
        return getattr(self, name) if method is not getattr(Server, name) else None

    def _connect(self, name: str) -> None:
        """The C callback of a deciding handler connected while there is one: without, the
        component answers as it does for a host that decides nothing."""
        if name == _handlers.STREAM:
            wanted = self._handler(name) is not None
            given = self._takers.callbacks(self._stream_use) if wanted else None
            return self._check(self._lib.smtpserver_set_stream_callbacks(
                self._control, None if given is None else byref(given)))
        if name == _handlers.CLOSE or _handlers.STAGES[name].connect == _handlers.SET_STAGES:
            return self._connect_stages()
        wanted = self._handler(name) is not None
        callback = self._callbacks[name] if wanted else type(self._callbacks[name])()
        connect = getattr(self._lib, _handlers.STAGES[name].connect)
        self._check(connect(self._control, callback, None))

    def _connect_stages(self) -> None:
        """The session's stage callbacks, one struct: those without a handler NULL, and none at
        all without any, so that such a server is served as one that never heard of them."""
        names = [stage.name for stage in _handlers.SESSION_STAGES] + ["Message", _handlers.CLOSE]
        given = {name: self._handler(name) is not None for name in names}
        if not any(given.values()):
            return self._check(self._lib.smtpserver_set_stage_callbacks(self._control, None))
        fields = {name.lower(): self._callbacks[name] if given[name]
                  else type(self._callbacks[name])() for name in names}
        callbacks = _native.StageCallbacks(None, **fields)
        self._check(self._lib.smtpserver_set_stage_callbacks(self._control, byref(callbacks)))

    async def _serve(self, timeout: Optional[float], wait_ms: int,
                     signals: Optional[_Signals]) -> None:
        loop = asyncio.get_running_loop()
        self.__dict__.update(_loop=loop, _stopping=False)
        deadline = None if timeout is None else time.monotonic() + timeout
        handled = c_int32()
        while not self._stopping and not (signals and signals.caught):
            # Our own loop has nothing else to run while no coroutine of a handler is under way.
            wait = wait_ms if len(asyncio.all_tasks(loop)) <= 1 else _SHARED_WAIT_MS
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                wait = max(1, min(wait, int(left * 1000)))
            self._check(self._lib.smtpserver_run_once(wait, byref(handled)))
            failure = self._failure
            if failure is not None:
                self.__dict__["_failure"] = None
                raise failure
            await asyncio.sleep(0)

    def _spawn(self, coroutine: Any) -> None:
        task = self._loop.create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def _fatal(self, failure: BaseException) -> None:
        """Not an Exception (SystemExit, KeyboardInterrupt raised by a handler): run() raises
        it."""
        self.__dict__.update(_failure=failure, _stopping=True)

    def _guid(self, text: bytes) -> _native.Guid:
        guid = _native.Guid()
        self._check(self._lib.smtpserver_guid_parse(text, byref(guid)))
        return guid

    def _call(self, name: bytes) -> None:
        self._check(self._lib.smtpserver_call(self._control, name))

    def _check(self, status: int) -> None:
        if status < 0:
            raise SMTPServerError(status, self._lib.smtpserver_last_error().decode(
                errors="replace"))

    def _check_thread(self, what: str) -> None:
        if threading.get_ident() != self._thread:
            raise RuntimeError(f"{what} on another thread than the one that created the server")

    def _login(self, _context: Any, login: Any, decision: int) -> None:
        self._logins[decision] = True
        handler = self._handler("Login")
        if handler is None:  # as if it had none: refused
            return self._answer_login(decision, 0)
        self._runner.decide(_handlers.LOGIN, handler,
                            (_records.login(login.contents),),
                            lambda accepted: self._answer_login(decision, accepted))

    def _stage(self, name: str, request: Any, decision: int) -> None:
        self._decisions[decision] = True
        handler = self._handler(name)
        if handler is None:  # a handler object's gone since: as if it had none
            return self._answer_stage(decision, None)
        asked = _records.envelope if name == "Message" else _records.request
        self._runner.decide(_handlers.STAGES[name], handler, (asked(request.contents),),
                            lambda reply: self._answer_stage(decision, reply))

    def _answer_stage(self, decision: int, reply: Any) -> None:
        if not self._decisions.pop(decision, None):  # one answer each: the C side frees it
            return
        if reply is None:
            self._lib.smtpserver_stage_accept(decision)
        elif isinstance(reply, list):  # the message's, one per recipient
            texts = (_native.Text * len(reply))(*(_native.Text(ctypes.cast(c_char_p(each), c_void_p),
                                                               len(each)) if each else _native.Text()
                                                  for each in reply))
            self._lib.smtpserver_stage_answer_each(decision, texts, len(reply))
        else:
            self._lib.smtpserver_stage_refuse(decision, reply, len(reply))

    def _close(self, _context: Any, report: Any) -> None:
        handler = self._handler(_handlers.CLOSE)
        if handler is not None:
            how = _records.ENDS[report.contents.how]
            self._runner.tell(_handlers.CLOSE, handler,
                              _records.request(report.contents.facts.contents, how))

    def _answer_login(self, decision: int, accepted: int) -> None:
        if self._logins.pop(decision, None):  # one answer each: the C side frees it
            self._lib.smtpserver_login_answer(decision, accepted)

    def _event(self, _context: Any, dispid: int, args: Any, count: int) -> None:
        if not 1 <= dispid <= len(_handlers.EVENTS):
            return
        name = _handlers.EVENTS[dispid - 1]
        handler = self._handler(name)
        if handler is None:
            return
        values = [args[i].value() for i in range(count)]
        if name in ("NewMailFile", "NewMailData"):
            values[:2] = [value.decode("latin-1") for value in values[:2]]
        self._runner.tell(name, handler, *values)
