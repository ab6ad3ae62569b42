"""The control module's C interface (SMTPServerC.h) as ctypes declarations, and finding the
library itself."""
from __future__ import annotations

import ctypes
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_double, c_int32, c_int64, c_size_t,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from typing import Dict, Optional

LIBRARY = "libsmtpserver.so.1"
"""The control module's name, found where the system finds libraries (the libsmtpserver1 package
installs it there; LD_LIBRARY_PATH adds places). $SMTPSERVER_LIBRARY, when set, names the file
instead, as does a Server's library argument."""

CLASS_ID = b"{940B161C-6B9D-453D-9FE8-063865BB7F03}"
CLASS_FACTORY = b"{00000001-0000-0000-C000-000000000046}"
VT_I2, VT_BSTR, VT_BOOL = 2, 8, 11


class SMTPServerError(Exception):
    """A call of the component failed; the text says what and why, status is the C interface's
    code (negative)."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


class Guid(Structure):
    _fields_ = [("data1", c_uint32), ("data2", c_uint16), ("data3", c_uint16),
                ("data4", c_uint8 * 8)]


class Variant(Structure):
    _fields_ = [("type", c_uint16), ("integer", c_int32), ("number", c_double),
                ("text", c_void_p), ("length", c_size_t), ("owned", c_void_p)]

    def value(self):
        if self.type == VT_BSTR:
            return ctypes.string_at(self.text, self.length) if self.length else b""
        if self.type == VT_BOOL:
            return self.integer == -1
        return self.integer


class Text(Structure):
    _fields_ = [("text", c_void_p), ("length", c_size_t)]

    def bytes(self) -> bytes:
        return ctypes.string_at(self.text, self.length) if self.length else b""

    def str(self) -> str:
        """Each byte the code point of the same value, as the client sent it."""
        return self.bytes().decode("latin-1")

    def utf8(self) -> str:
        """As AUTH sends names and passwords; a byte that is no UTF-8 kept as a lone surrogate."""
        return self.bytes().decode("utf-8", "surrogateescape")


class Pair(Structure):  # smtpserver_parameter and smtpserver_recipient alike
    _fields_ = [("first", Text), ("second", Text)]


class Envelope(Structure):
    _fields_ = [("session", c_uint64), ("client_address", Text), ("client_port", c_int32),
                ("server_address", Text), ("server_port", c_int32), ("greeting", Text),
                ("extended", c_int32), ("sender", Text), ("sender_path", Text),
                ("parameters", POINTER(Pair)), ("parameter_count", c_size_t),
                ("recipients", POINTER(Pair)), ("recipient_count", c_size_t),
                ("received_ms", c_int64), ("body", Text), ("user", Text),
                ("tls_protocol", Text), ("tls_cipher", Text), ("tls_client_subject", Text),
                ("tls_client_verified", c_int32)]


class Login(Structure):
    _fields_ = [("session", c_uint64), ("client_address", Text), ("client_port", c_int32),
                ("server_address", Text), ("server_port", c_int32), ("tls_protocol", Text),
                ("tls_cipher", Text), ("greeting", Text), ("mechanism", Text), ("user", Text),
                ("authorization", Text), ("password", Text)]


class TlsSettings(Structure):
    _fields_ = [("certificate_chain_file", c_char_p), ("key_file", c_char_p), ("mode", c_int32),
                ("required", c_int32)]


class TlsChain(Structure):
    _fields_ = [("certificate_chain_file", c_char_p), ("key_file", c_char_p)]


class TlsOptions(Structure):
    _fields_ = [("more_chains", POINTER(TlsChain)), ("more_chain_count", c_size_t),
                ("chain_directory", c_char_p), ("client_ca_file", c_char_p),
                ("require_client_certificate", c_int32), ("groups", c_char_p),
                ("min_version", c_int32)]


class AuthSettings(Structure):
    _fields_ = [("offered", c_int32), ("allowed_in_clear", c_int32), ("required", c_int32)]


class ClientLimitSettings(Structure):
    _fields_ = [("sessions", c_uint32), ("connections_per_minute", c_uint32),
                ("messages_per_minute", c_uint32), ("recipients_per_minute", c_uint32),
                ("failed_logins_per_hour", c_uint32), ("ipv6_prefix", c_int32),
                ("table_size", c_uint32), ("exempt", POINTER(c_char_p)),
                ("exempt_count", c_size_t)]


class StageRequest(Structure):
    _fields_ = [("stage", c_int32), ("session", c_uint64), ("client_address", Text),
                ("client_port", c_int32), ("server_address", Text), ("server_port", c_int32),
                ("tls_protocol", Text), ("tls_cipher", Text), ("greeting", Text),
                ("extended", c_int32), ("user", Text), ("proxied", c_int32), ("name", Text),
                ("ehlo", c_int32), ("sender", Text), ("argument", Text), ("path", Text),
                ("parameters", POINTER(Pair)), ("parameter_count", c_size_t),
                ("recipients", POINTER(Pair)), ("recipient_count", c_size_t)]


class CloseReport(Structure):
    _fields_ = [("facts", POINTER(StageRequest)), ("how", c_int32)]


STAGE_CALLBACK = CFUNCTYPE(None, c_void_p, POINTER(StageRequest), c_void_p)
MESSAGE_STAGE_CALLBACK = CFUNCTYPE(None, c_void_p, POINTER(Envelope), c_void_p)
CLOSE_CALLBACK = CFUNCTYPE(None, c_void_p, POINTER(CloseReport))


class StageCallbacks(Structure):
    _fields_ = [("context", c_void_p), ("connect", STAGE_CALLBACK), ("greeting", STAGE_CALLBACK),
                ("sender", STAGE_CALLBACK), ("recipient", STAGE_CALLBACK),
                ("data", STAGE_CALLBACK), ("message", MESSAGE_STAGE_CALLBACK),
                ("close", CLOSE_CALLBACK)]


STREAM_BEGIN = CFUNCTYPE(c_int32, c_void_p, POINTER(Envelope), POINTER(c_void_p))
STREAM_PIECE = CFUNCTYPE(c_int32, c_void_p, c_void_p, c_void_p, c_size_t, c_void_p, c_size_t)
STREAM_TOLD = CFUNCTYPE(None, c_void_p, c_void_p)  # end and release
STREAM_TOLD_WITH = CFUNCTYPE(None, c_void_p, c_void_p, c_int32)  # settled and abort
STREAM_BESIDE, STREAM_INSTEAD = 0, 1
ABORTS = ("hangup", "timeout", "too-big", "closing", "failed", "reset")  # SMTPSERVER_ABORT_..., in order


class StreamCallbacks(Structure):
    _fields_ = [("context", c_void_p), ("use", c_int32), ("begin", STREAM_BEGIN),
                ("piece", STREAM_PIECE), ("end", STREAM_TOLD), ("settled", STREAM_TOLD_WITH),
                ("abort", STREAM_TOLD_WITH), ("release", STREAM_TOLD)]


EVENT_CALLBACK = CFUNCTYPE(None, c_void_p, c_int32, POINTER(Variant), c_int32)
MESSAGE_CALLBACK = CFUNCTYPE(c_int32, c_void_p, POINTER(Envelope), c_void_p, c_size_t)
LOGIN_CALLBACK = CFUNCTYPE(None, c_void_p, POINTER(Login), c_void_p)

_SIGNATURES = {
    "smtpserver_guid_parse": [c_char_p, POINTER(Guid)],
    "DllGetClassObject": [POINTER(Guid), POINTER(Guid), POINTER(c_void_p)],
    "smtpserver_factory_create_instance": [c_void_p, c_void_p, POINTER(c_void_p)],
    "smtpserver_factory_release": [c_void_p],
    "smtpserver_release": [c_void_p],
    "smtpserver_init_new": [c_void_p],
    "smtpserver_load_properties": [c_void_p, c_char_p],
    "smtpserver_save_properties": [c_void_p, c_char_p],
    "smtpserver_call": [c_void_p, c_char_p],
    "smtpserver_get": [c_void_p, c_char_p, POINTER(Variant)],
    "smtpserver_put": [c_void_p, c_char_p, POINTER(Variant)],
    "smtpserver_listening_port": [c_void_p, POINTER(c_int32)],
    "smtpserver_open_connections": [c_void_p, POINTER(c_int32)],
    "smtpserver_connect": [c_void_p, EVENT_CALLBACK, c_void_p, POINTER(c_uint32)],
    "smtpserver_disconnect": [c_void_p, c_uint32],
    "smtpserver_set_message_callback": [c_void_p, MESSAGE_CALLBACK, c_void_p],
    "smtpserver_set_login_callback": [c_void_p, LOGIN_CALLBACK, c_void_p],
    "smtpserver_login_answer": [c_void_p, c_int32],
    "smtpserver_set_auth": [c_void_p, POINTER(AuthSettings)],
    "smtpserver_set_tls": [c_void_p, POINTER(TlsSettings)],
    "smtpserver_get_tls": [c_void_p, POINTER(TlsSettings)],
    "smtpserver_set_tls_options": [c_void_p, POINTER(TlsOptions)],
    "smtpserver_get_tls_options": [c_void_p, POINTER(TlsOptions), POINTER(TlsChain), c_size_t],
    "smtpserver_reload_tls_certificate": [c_void_p],
    "smtpserver_set_proxy_from": [c_void_p, POINTER(c_char_p), c_size_t],
    "smtpserver_get_proxy_from": [c_void_p, POINTER(c_char_p), c_size_t, POINTER(c_size_t)],
    "smtpserver_set_stage_callbacks": [c_void_p, POINTER(StageCallbacks)],
    "smtpserver_stage_accept": [c_void_p],
    "smtpserver_stage_refuse": [c_void_p, c_char_p, c_size_t],
    "smtpserver_stage_drop": [c_void_p],
    "smtpserver_stage_answer_each": [c_void_p, POINTER(Text), c_size_t],
    "smtpserver_set_stream_callbacks": [c_void_p, POINTER(StreamCallbacks)],
    "smtpserver_set_limits": [c_void_p, c_uint64, c_uint32],
    "smtpserver_get_limits": [c_void_p, POINTER(c_uint64), POINTER(c_uint32)],
    "smtpserver_set_replies": [c_void_p, c_int32, c_char_p],
    "smtpserver_set_lmtp": [c_void_p, c_int32],
    "smtpserver_get_lmtp": [c_void_p, POINTER(c_int32)],
    "smtpserver_get_replies": [c_void_p, POINTER(c_int32), POINTER(c_char_p)],
    "smtpserver_run_once": [c_int32, POINTER(c_int32)],
    "smtpserver_variant_clear": [POINTER(Variant)],
    "smtpserver_client_limits_new": [POINTER(ClientLimitSettings), POINTER(c_void_p)],
    "smtpserver_client_limits_replace": [c_void_p, POINTER(ClientLimitSettings)],
    "smtpserver_client_limits_hits": [c_void_p, c_int32, POINTER(c_uint64)],
    "smtpserver_client_limits_release": [c_void_p],
    "smtpserver_set_client_limits": [c_void_p, c_void_p],
}
_libraries: Dict[str, ctypes.CDLL] = {}


class LibraryNotFound(OSError):
    """The control module could not be loaded; the text says where it was looked for."""


def load(library: Optional[str] = None) -> ctypes.CDLL:
    """The control module, loaded once per path: library, else $SMTPSERVER_LIBRARY, else
    LIBRARY where the system finds libraries."""
    path = library or os.environ.get("SMTPSERVER_LIBRARY") or LIBRARY
    if path in _libraries:
        return _libraries[path]
    try:
        lib = ctypes.CDLL(path)
    except OSError as failure:
        raise LibraryNotFound(
            f"the control module {path} cannot be loaded ({failure}); install the "
            f"libsmtpserver1 package, or name the file with $SMTPSERVER_LIBRARY or the "
            f"library argument") from None
    for name, arguments in _SIGNATURES.items():
        getattr(lib, name).argtypes = arguments
    lib.smtpserver_last_error.restype = c_char_p
    lib.smtpserver_variant_clear.restype = None
    _libraries[path] = lib
    return lib
