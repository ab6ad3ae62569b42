"""smtpserver - the SMTP receiving server component for Python hosts, over the C interface of its
control module (libsmtpserver.so.1), with ctypes only.

A host derives from Server and overrides the events it wants, as methods named as the events:

    class Host(smtpserver.Server):
        def NewMailData(self, sender, recipient, body):
            print(sender, recipient, len(body))

    host = Host()
    host.ServerPort = 2525
    host.LocalIP = "127.0.0.1"
    host.ServerListen()
    host.run()          # until Ctrl-C (KeyboardInterrupt) or stop()

The six properties are attributes of the same names. A call that fails raises SMTPServerError
with what failed and why. An event method runs on the thread that runs the loop; an exception it
raises ends run() and comes out of it. Every call is made on the thread that created the server.

Beside the five events, a host that overrides Message(envelope) hears each message once, with its
whole Envelope (the session's TLS protocol and cipher among it), before any reply: it returns
None to accept or a refusal line ("550 No such user here"). TLS is set with the tls attribute
(a TlsSettings) and taken at the next ServerListen:

    host.tls = smtpserver.TlsSettings("chain.pem", "key.pem", mode="implicit")
    host.reload_tls_certificate()   # the files read anew for new handshakes (on SIGHUP, say)

Behind load balancers, proxy_from lists their addresses or networks; each connection must then
begin with a PROXY header, and the client it names is the envelope's:

    host.proxy_from = ["127.0.0.1", "10.0.0.0/8"]
"""
import ctypes
import datetime
import os
import signal
import threading
import time
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_char_p, c_double, c_int32, c_int64,
                    c_size_t, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import NamedTuple

__all__ = ["Server", "SMTPServerError", "Envelope", "TlsSettings", "LIBRARY"]

LIBRARY = "libsmtpserver.so.1"  # found where the system finds libraries (or LD_LIBRARY_PATH)

_CLASS_ID = b"{940B161C-6B9D-453D-9FE8-063865BB7F03}"
_CLASS_FACTORY = b"{00000001-0000-0000-C000-000000000046}"
_VT_I2, _VT_BSTR, _VT_BOOL = 2, 8, 11
_PROPERTIES = {"ServerPort": _VT_I2, "Timeout": _VT_I2, "MaxConnection": _VT_I2,
               "IncommingPath": _VT_BSTR, "SaveMessage": _VT_BOOL, "LocalIP": _VT_BSTR}
_EVENTS = {1: "NewMailFile", 2: "NewMailData", 3: "Startup", 4: "Shutdown", 5: "Connections"}
_TLS_MODES = {"starttls": 0, "implicit": 1}  # SMTPSERVER_TLS_STARTTLS, SMTPSERVER_TLS_IMPLICIT
# What refuses a message whose Message method raised.
_LOCAL_ERROR = b"451 Requested action aborted: local error in processing"
# How long one wait of the loop lasts at most: Python sees Ctrl-C between two waits.
_WAIT_MS = 100


class SMTPServerError(Exception):
    """A call of the component failed: status is the C interface's code, the text says why."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class _Guid(Structure):
    _fields_ = [("data1", c_uint32), ("data2", c_uint16), ("data3", c_uint16),
                ("data4", c_uint8 * 8)]


class _Variant(Structure):
    _fields_ = [("type", c_uint16), ("integer", c_int32), ("number", c_double),
                ("text", c_void_p), ("length", c_size_t), ("owned", c_void_p)]

    def value(self):
        if self.type == _VT_BSTR:
            return ctypes.string_at(self.text, self.length) if self.length else b""
        if self.type == _VT_BOOL:
            return self.integer == -1
        return self.integer


_CALLBACK = CFUNCTYPE(None, c_void_p, c_int32, POINTER(_Variant), c_int32)


class TlsSettings(NamedTuple):
    """The server's TLS: without a certificate chain file the service is plaintext only."""
    certificate_chain_file: str = ""  # PEM: the server's certificate, then its intermediates
    key_file: str = ""                # PEM: its private key, without a passphrase
    mode: str = "starttls"            # or "implicit": encrypted before the greeting (port 465)
    required: bool = False            # MAIL, RCPT and DATA get 530 until the session is encrypted


class Envelope(NamedTuple):
    """One message as the Message event gives it. Texts are str, each byte the code point of the
    same value, as the client sent them; body is bytes."""
    session: int         # the session's identity within the server: 1, 2, ... as they began
    client_address: str
    client_port: int
    server_address: str  # where the client connected
    server_port: int
    greeting: str        # the argument of the session's latest HELO or EHLO
    extended: bool       # that greeting was EHLO
    sender: str          # the MAIL argument as sent, as NewMailData's sender
    sender_path: str
    parameters: list     # MAIL's (keyword, value) pairs, after EHLO only
    recipients: list     # (RCPT argument, path) pairs, in RCPT order
    received: datetime.datetime  # when its end was found (UTC)
    body: bytes
    user: str            # who logged in with AUTH in the session; "" when nobody did
    tls_protocol: str    # what the session's TLS handshake agreed on ("TLSv1.3"); "" in clear
    tls_cipher: str      # "TLS_AES_256_GCM_SHA384"; "" in clear


class _Text(Structure):
    _fields_ = [("text", c_void_p), ("length", c_size_t)]

    def bytes(self):
        return ctypes.string_at(self.text, self.length) if self.length else b""

    def str(self):
        return self.bytes().decode("latin-1")


class _Pair(Structure):  # smtpserver_parameter and smtpserver_recipient alike
    _fields_ = [("first", _Text), ("second", _Text)]


class _Envelope(Structure):
    _fields_ = [("session", c_uint64), ("client_address", _Text), ("client_port", c_int32),
                ("server_address", _Text), ("server_port", c_int32), ("greeting", _Text),
                ("extended", c_int32), ("sender", _Text), ("sender_path", _Text),
                ("parameters", POINTER(_Pair)), ("parameter_count", c_size_t),
                ("recipients", POINTER(_Pair)), ("recipient_count", c_size_t),
                ("received_ms", c_int64), ("body", _Text), ("user", _Text),
                ("tls_protocol", _Text), ("tls_cipher", _Text)]

    def envelope(self):
        def pairs(items, count):
            return [(items[i].first.str(), items[i].second.str()) for i in range(count)]
        return Envelope(
            self.session, self.client_address.str(), self.client_port, self.server_address.str(),
            self.server_port, self.greeting.str(), self.extended == 1, self.sender.str(),
            self.sender_path.str(), pairs(self.parameters, self.parameter_count),
            pairs(self.recipients, self.recipient_count),
            datetime.datetime.fromtimestamp(self.received_ms / 1000, datetime.timezone.utc),
            self.body.bytes(), self.user.str(), self.tls_protocol.str(), self.tls_cipher.str())


class _TlsSettings(Structure):
    _fields_ = [("certificate_chain_file", c_char_p), ("key_file", c_char_p), ("mode", c_int32),
                ("required", c_int32)]


_MESSAGE_CALLBACK = CFUNCTYPE(c_int32, c_void_p, POINTER(_Envelope), c_void_p, c_size_t)
_libraries = {}


def _load(path):
    if path in _libraries:
        return _libraries[path]
    lib = ctypes.CDLL(path)
    lib.smtpserver_last_error.restype = c_char_p
    lib.smtpserver_guid_parse.argtypes = [c_char_p, POINTER(_Guid)]
    lib.DllGetClassObject.argtypes = [POINTER(_Guid), POINTER(_Guid), POINTER(c_void_p)]
    lib.smtpserver_factory_create_instance.argtypes = [c_void_p, c_void_p, POINTER(c_void_p)]
    for name in ("smtpserver_factory_release", "smtpserver_release", "smtpserver_init_new"):
        getattr(lib, name).argtypes = [c_void_p]
    for name in ("smtpserver_load_properties", "smtpserver_save_properties",
                 "smtpserver_call"):
        getattr(lib, name).argtypes = [c_void_p, c_char_p]
    lib.smtpserver_get.argtypes = [c_void_p, c_char_p, POINTER(_Variant)]
    lib.smtpserver_put.argtypes = [c_void_p, c_char_p, POINTER(_Variant)]
    lib.smtpserver_listening_port.argtypes = [c_void_p, POINTER(c_int32)]
    lib.smtpserver_open_connections.argtypes = [c_void_p, POINTER(c_int32)]
    lib.smtpserver_connect.argtypes = [c_void_p, _CALLBACK, c_void_p, POINTER(c_uint32)]
    lib.smtpserver_disconnect.argtypes = [c_void_p, c_uint32]
    lib.smtpserver_set_message_callback.argtypes = [c_void_p, _MESSAGE_CALLBACK, c_void_p]
    lib.smtpserver_set_tls.argtypes = [c_void_p, POINTER(_TlsSettings)]
    lib.smtpserver_get_tls.argtypes = [c_void_p, POINTER(_TlsSettings)]
    lib.smtpserver_reload_tls_certificate.argtypes = [c_void_p]
    lib.smtpserver_set_proxy_from.argtypes = [c_void_p, POINTER(c_char_p), c_size_t]
    lib.smtpserver_get_proxy_from.argtypes = [c_void_p, POINTER(c_char_p), c_size_t,
                                              POINTER(c_size_t)]
    lib.smtpserver_run_once.argtypes = [c_int32, POINTER(c_int32)]
    lib.smtpserver_variant_clear.argtypes = [POINTER(_Variant)]
    lib.smtpserver_variant_clear.restype = None
    _libraries[path] = lib
    return lib


class _Interrupts(list):
    """While the loop runs, a signal that would raise KeyboardInterrupt (Ctrl-C, or another signal
    the host gave Python's default_int_handler) is only noted, and run() raises it between two
    turns: raised inside an event's callback, ctypes would print it and drop it."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __enter__(self):
        self.replaced = {}
        if threading.current_thread() is threading.main_thread():
            for number in self.SIGNALS:
                if signal.getsignal(number) is signal.default_int_handler:
                    self.replaced[number] = signal.signal(number, self._note)
        return self

    def _note(self, number, _frame):
        self.append(number)

    def __exit__(self, *_):
        for number, previous in self.replaced.items():
            signal.signal(number, previous)


class Server:
    """One instance of the component, on the thread that creates it."""

    def __init__(self, library=LIBRARY, settings=None):
        """library: the control module's path or name. settings: a JSON settings file to load
        (the defaults when it does not exist yet); without it the properties get their defaults.
        """
        object.__setattr__(self, "_lib", _load(library))
        object.__setattr__(self, "_control", None)
        object.__setattr__(self, "_failure", None)
        object.__setattr__(self, "_stopping", False)
        factory, control = c_void_p(), c_void_p()
        self._check(self._lib.DllGetClassObject(byref(self._guid(_CLASS_ID)),
                                                byref(self._guid(_CLASS_FACTORY)), byref(factory)))
        try:
            self._check(self._lib.smtpserver_factory_create_instance(factory, None, byref(control)))
        finally:
            self._lib.smtpserver_factory_release(factory)
        object.__setattr__(self, "_control", control)
        if settings is None:
            self._check(self._lib.smtpserver_init_new(control))
        else:
            self._check(self._lib.smtpserver_load_properties(control, str(settings).encode()))
        # Kept alive as long as the control may call it.
        object.__setattr__(self, "_callback", _CALLBACK(self._dispatch))
        cookie = c_uint32()
        self._check(self._lib.smtpserver_connect(control, self._callback, None, byref(cookie)))
        object.__setattr__(self, "_cookie", cookie)
        # Only a host that overrides Message has its messages wait for it.
        object.__setattr__(self, "_message_callback", _MESSAGE_CALLBACK(self._message))
        if type(self).Message is not Server.Message:
            self._check(self._lib.smtpserver_set_message_callback(
                control, self._message_callback, None))

    # The events; a host overrides those it wants.
    def NewMailFile(self, path):
        """A message stored as a spool file (SaveMessage True): its path, as str."""

    def NewMailData(self, sender, recipient, body):
        """A message received: the MAIL and RCPT arguments as sent (str, each byte the code
        point of the same value) and the message as bytes."""

    def Startup(self):
        """Listening has started."""

    def Shutdown(self):
        """Listening has stopped."""

    def Connections(self, sessions):
        """A session came or went: the number now open."""

    def Message(self, envelope):
        """A message has ended (an Envelope); nothing is replied or delivered until this returns.
        None accepts it (the 250, then NewMailData or NewMailFile); a line refuses it: a 4xx or
        5xx code, then a space and text ("550 No such user here"). An exception refuses it with
        451 and comes out of run()."""

    # Methods.
    def ServerListen(self):
        self._call(b"ServerListen")

    def ServerClose(self):
        self._call(b"ServerClose")

    def ShowAbout(self):
        self._call(b"ShowAbout")

    @property
    def listening_port(self):
        """The port really listened on since the last ServerListen."""
        port = c_int32()
        self._check(self._lib.smtpserver_listening_port(self._control, byref(port)))
        return port.value

    @property
    def open_connections(self):
        """The connections open now: the sessions, and those from a trusted balancer still to
        send their PROXY header. Once listening has stopped, drained when it is 0."""
        count = c_int32()
        self._check(self._lib.smtpserver_open_connections(self._control, byref(count)))
        return count.value

    @property
    def tls(self):
        """The TLS settings (a TlsSettings), taken at the next ServerListen, which fails naming
        the file and OpenSSL's reason for a certificate or key that cannot be used."""
        got = _TlsSettings()
        self._check(self._lib.smtpserver_get_tls(self._control, byref(got)))
        mode = next(name for name, number in _TLS_MODES.items() if number == got.mode)
        return TlsSettings(os.fsdecode(got.certificate_chain_file or b""),
                           os.fsdecode(got.key_file or b""), mode, got.required == 1)

    @tls.setter
    def tls(self, settings):
        settings = TlsSettings(*settings)
        if settings.mode not in _TLS_MODES:
            raise ValueError(f"TLS mode {settings.mode!r}: it is 'starttls' or 'implicit'")
        given = _TlsSettings(os.fsencode(settings.certificate_chain_file),
                             os.fsencode(settings.key_file), _TLS_MODES[settings.mode],
                             1 if settings.required else 0)
        self._check(self._lib.smtpserver_set_tls(self._control, byref(given)))

    def reload_tls_certificate(self):
        """Reads the certificate chain and key files of tls anew for the handshakes to come;
        sessions already encrypted keep theirs. A file that cannot be used raises SMTPServerError
        saying why, and the certificate in use stays."""
        self._check(self._lib.smtpserver_reload_tls_certificate(self._control))

    @property
    def proxy_from(self):
        """The load balancers (addresses or networks, as texts) whose connections begin with a
        PROXY header, taken at the next ServerListen; empty: none."""
        count = c_size_t()
        self._check(self._lib.smtpserver_get_proxy_from(self._control, None, 0, byref(count)))
        got = (c_char_p * count.value)()
        self._check(self._lib.smtpserver_get_proxy_from(self._control, got, count.value,
                                                        byref(count)))
        return [source.decode() for source in got]

    @proxy_from.setter
    def proxy_from(self, sources):
        given = (c_char_p * len(sources))(*(source.encode() for source in sources))
        self._check(self._lib.smtpserver_set_proxy_from(self._control, given, len(sources)))

    def save_settings(self, path):
        """Writes the six properties into a JSON settings file, replacing it atomically."""
        self._check(self._lib.smtpserver_save_properties(self._control, str(path).encode()))

    def run(self, timeout=None):
        """Runs the loop, and with it the events, until stop(), timeout seconds, or Ctrl-C
        (KeyboardInterrupt comes out of it). An exception raised by an event method ends it too
        and is raised here."""
        object.__setattr__(self, "_stopping", False)
        deadline = None if timeout is None else time.monotonic() + timeout
        handled = c_int32()
        with _Interrupts() as interrupted:
            self._run(deadline, handled, interrupted)

    def _run(self, deadline, handled, interrupted):
        while not self._stopping:
            if interrupted:
                raise KeyboardInterrupt
            wait = _WAIT_MS
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                wait = max(1, min(wait, int(left * 1000)))
            self._check(self._lib.smtpserver_run_once(wait, byref(handled)))
            if interrupted:
                raise KeyboardInterrupt
            failure = self._failure
            if failure is not None:
                object.__setattr__(self, "_failure", None)
                raise failure

    def stop(self):
        """From an event method (or between runs): run() returns after the current event."""
        object.__setattr__(self, "_stopping", True)

    def close(self):
        """Disconnects the events and releases the instance (listener and sessions close)."""
        if self._control is not None:
            self._lib.smtpserver_disconnect(self._control, self._cookie)
            self._lib.smtpserver_release(self._control)
            object.__setattr__(self, "_control", None)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    # The six properties as attributes.
    def __getattr__(self, name):
        if name not in _PROPERTIES:
            raise AttributeError(name)
        result = _Variant()
        self._check(self._lib.smtpserver_get(self._control, name.encode(), byref(result)))
        try:
            value = result.value()
        finally:
            self._lib.smtpserver_variant_clear(byref(result))
        return value.decode("latin-1") if isinstance(value, bytes) else value

    def __setattr__(self, name, value):
        kind = _PROPERTIES.get(name)
        if kind is None:
            return object.__setattr__(self, name, value)
        if kind == _VT_BSTR:
            data = value.encode("latin-1") if isinstance(value, str) else bytes(value)
            text = ctypes.create_string_buffer(data, len(data))
            variant = _Variant(type=kind, text=ctypes.cast(text, c_void_p), length=len(data))
        elif kind == _VT_BOOL and isinstance(value, bool):
            variant = _Variant(type=kind, integer=-1 if value else 0)  # only -1 is True
        else:
            variant = _Variant(type=_VT_I2, integer=int(value))
        self._check(self._lib.smtpserver_put(self._control, name.encode(), byref(variant)))

    # Inside.
    def _guid(self, text):
        guid = _Guid()
        self._check(self._lib.smtpserver_guid_parse(text, byref(guid)))
        return guid

    def _call(self, name):
        self._check(self._lib.smtpserver_call(self._control, name))

    def _check(self, status):
        if status < 0:
            raise SMTPServerError(status, self._lib.smtpserver_last_error().decode(
                errors="replace"))

    def _message(self, _context, envelope, reply, room):
        try:
            line = self.Message(envelope.contents.envelope())
            if line is None:
                return 0
            line = line.encode("latin-1") if isinstance(line, str) else bytes(line)
            if len(line) >= room:  # never cut short: a shorter line could say something else
                raise ValueError(f"Message: a refusal line of {len(line)} bytes; "
                                 f"{room - 1} at most")
        except BaseException as failure:  # as in _dispatch: run() raises it
            object.__setattr__(self, "_failure", failure)
            object.__setattr__(self, "_stopping", True)
            line = _LOCAL_ERROR
        ctypes.memmove(reply, line + b"\0", len(line) + 1)
        return 1

    def _dispatch(self, _context, dispid, args, count):
        try:
            values = [args[i].value() for i in range(count)]
            name = _EVENTS.get(dispid)
            if name == "NewMailFile":
                self.NewMailFile(values[0].decode("latin-1"))
            elif name == "NewMailData":
                self.NewMailData(values[0].decode("latin-1"), values[1].decode("latin-1"),
                                 values[2])
            elif name == "Connections":
                self.Connections(values[0])
            elif name is not None:
                getattr(self, name)()
        except BaseException as failure:  # Ctrl-C inside an event too: run() raises it
            object.__setattr__(self, "_failure", failure)
            object.__setattr__(self, "_stopping", True)
