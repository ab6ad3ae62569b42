#!/usr/bin/env python3
"""A host in another language: Python with ctypes only, driving the control module's C interface.

Registers the module into a temporary registry and unregisters it again, reads its version
data, creates the control through the class factory found by the registered class id, sets its
properties by dispatch, listens on a port the system picks, and receives two messages that
Python's smtplib sends from a thread while this thread runs the control's loop; then a third as
a spool file; then, over STARTTLS with a certificate of the shared test authority, a login it
decides and messages it reads whole through the message callback (the envelope, its user and
TLS) and refuses, and certificate reloads; refuses a call from another thread, and saves and
reloads the settings, through a JSON file and through a property store of its own that saves
whenever a property changes; last, a lock through the class factory keeps the module loaded.

Usage: control_host.py path/to/libsmtpserver.so
"""
import ctypes
import json
import os
import shutil
import smtplib
import sys
import tempfile
import threading
import time
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_char_p, c_double, c_int32, c_size_t,
                    c_int64, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)

import tls_harness

OK, FALSE = 0, 1
E_INVALIDARG = -2147024809         # 0x80070057
E_FILE = -2146828213               # 0x800A004B
E_CLASSNOTAVAILABLE = -2147221231  # 0x80040111
E_TYPEMISMATCH = -2147352571       # 0x80020005
E_REGISTERCLASS = -2147220991      # 0x80040201
E_WRONG_THREAD = -2147417842       # 0x8001010E
VT_I2, VT_BSTR, VT_BOOL = 2, 8, 11
METHOD, PROPERTYGET, PROPERTYPUT = 1, 2, 4
NEWMAILFILE, NEWMAILDATA, STARTUP, CONNECTIONS = 1, 2, 3, 5


class Guid(Structure):
    _fields_ = [("data1", c_uint32), ("data2", c_uint16), ("data3", c_uint16),
                ("data4", c_uint8 * 8)]


class Variant(Structure):
    _fields_ = [("type", c_uint16), ("integer", c_int32), ("number", c_double),
                ("text", c_void_p), ("length", c_size_t), ("owned", c_void_p)]

    def bytes(self):
        return ctypes.string_at(self.text, self.length) if self.length else b""


class VersionInfo(Structure):
    _fields_ = [("file_version", c_char_p), ("product_version", c_char_p),
                ("file_version_numbers", c_uint16 * 4), ("product_version_numbers", c_uint16 * 4),
                ("language_block", c_char_p), ("file_description", c_char_p),
                ("product_name", c_char_p), ("company_name", c_char_p),
                ("legal_copyright", c_char_p), ("comments", c_char_p),
                ("self_register", c_char_p)]


class TypeInfo(Structure):
    _fields_ = [("name", c_char_p), ("guid", Guid), ("kind", c_uint16), ("flags", c_uint16),
                ("members", c_int32)]


class MemberInfo(Structure):
    _fields_ = [("name", c_char_p), ("dispid", c_int32), ("kind", c_uint16), ("type", c_uint16),
                ("params", c_int32)]


DISPIDS = {b"ServerPort": 0x68030005, b"Timeout": 0x68030004, b"IncommingPath": 0x68030003,
           b"MaxConnection": 0x68030002, b"SaveMessage": 0x68030001, b"LocalIP": 0x68030000,
           b"ServerListen": 0x60030015, b"ServerClose": 0x60030016, b"ShowAbout": 0x6003001A}


CALLBACK = CFUNCTYPE(None, c_void_p, c_int32, POINTER(Variant), c_int32)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        lib = self.lib
        lib.smtpserver_last_error.restype = c_char_p
        lib.smtpserver_version.restype = POINTER(VersionInfo)
        lib.smtpserver_invoke.argtypes = [c_void_p, c_int32, c_uint16, POINTER(Variant), c_int32,
                                          POINTER(Variant)]
        lib.smtpserver_variant_set_string.argtypes = [POINTER(Variant), c_char_p, c_size_t]
        lib.smtpserver_connect.argtypes = [c_void_p, CALLBACK, c_void_p, POINTER(c_uint32)]
        for name in ("smtpserver_release", "smtpserver_init_new", "smtpserver_call",
                     "smtpserver_factory_release"):
            getattr(lib, name).argtypes = [c_void_p]
        lib.smtpserver_factory_create_instance.argtypes = [c_void_p, c_void_p, POINTER(c_void_p)]
        lib.smtpserver_get_dispid.argtypes = [c_void_p, c_char_p, POINTER(c_int32)]
        lib.smtpserver_listening_port.argtypes = [c_void_p, POINTER(c_int32)]
        lib.smtpserver_run_once.argtypes = [c_int32, POINTER(c_int32)]

    def ok(self, status, what):
        if status != OK:
            raise AssertionError("%s: status 0x%08X: %s" % (
                what, status & 0xFFFFFFFF, self.lib.smtpserver_last_error().decode()))

    def guid(self, text):
        g = Guid()
        self.ok(self.lib.smtpserver_guid_parse(text.encode(), byref(g)), "guid_parse " + text)
        return g


def registry_round_trip(module, directory, path):
    """Registering records the control; unregistering leaves the registry as it was."""
    registry = os.path.join(directory, "registry.json")
    os.environ["SMTPSERVER_REGISTRY"] = registry

    module.ok(module.lib.DllRegisterServer(), "DllRegisterServer, no registry yet")
    module.ok(module.lib.DllUnregisterServer(), "DllUnregisterServer")
    check(not os.path.exists(registry), "no registry before, none after")

    others = {"Other.Control/CLSID": {"": "{11111111-2222-3333-4444-555555555555}"},
              "CLSID/{11111111-2222-3333-4444-555555555555}/InprocServer32":
                  {"": "/usr/lib/libother.so", "ThreadingModel": "Both"}}
    with open(registry, "w") as f:
        json.dump(others, f)
    module.ok(module.lib.DllRegisterServer(), "DllRegisterServer")
    with open(registry) as f:
        keys = json.load(f)
    clsid = keys["Quennick.SMTPServer/CLSID"][""]
    entry = "CLSID/" + clsid
    check(keys[entry + "/InprocServer32"][""] == os.path.realpath(path), "module path")
    check(keys[entry + "/InprocServer32"]["ThreadingModel"] == "Apartment", "threading")
    check(keys[entry + "/ProgID"][""] == "Quennick.SMTPServer", "ProgID")
    check(int(keys[entry + "/MiscStatus/1"][""]) == 0x24591, "status flags")
    check(keys[entry + "/ToolboxBitmap32"][""].endswith(", 30000"), "toolbox bitmap")
    libid = keys[entry + "/TypeLib"][""]
    check(keys["TypeLib/%s/1.0" % libid][""] == "Zarvel SMTP Server OCX", "type library")
    check(keys["CLSID/{11111111-2222-3333-4444-555555555555}/InprocServer32"]["ThreadingModel"]
          == "Both", "another module's entries are kept")

    module.ok(module.lib.DllUnregisterServer(), "DllUnregisterServer")
    with open(registry) as f:
        check(json.load(f) == others, "unregistering leaves exactly the other entries")

    with open(registry, "w") as f:
        f.write("{not json")
    check(module.lib.DllRegisterServer() == E_REGISTERCLASS, "a broken registry is refused")
    check(registry.encode() in module.lib.smtpserver_last_error(), "the error names the file")
    with open(registry) as f:
        check(f.read() == "{not json", "and is left as it was")
    return clsid


def version_data(module):
    info = module.lib.smtpserver_version().contents
    check(info.file_version == b"1.00.0012" and info.product_version == b"1.00.0012", "versions")
    check(list(info.file_version_numbers) == [1, 0, 0, 12], "version numbers")
    check(info.language_block == b"040904B0", "language block")
    check(info.file_description == b"Zarvel SMTP Server OCX", "file description")
    check(info.self_register == b"OLESelfRegister", "self-registration entry")


def class_factory(module, clsid):
    iid = module.guid("{00000001-0000-0000-C000-000000000046}")
    factory = c_void_p()
    module.ok(module.lib.DllGetClassObject(byref(module.guid(clsid)), byref(iid), byref(factory)),
              "DllGetClassObject")
    return factory


def create(module, clsid, init=True):
    lib = module.lib
    iid = module.guid("{00000001-0000-0000-C000-000000000046}")
    other = module.guid("{6C621294-B635-4526-9BC0-08A21983DCD7}")
    check(lib.DllGetClassObject(byref(other), byref(iid), byref(c_void_p())) ==
          E_CLASSNOTAVAILABLE, "a factory only for our class id")
    if init:
        check(lib.DllCanUnloadNow() == OK, "nothing alive yet: may unload")
    factory = class_factory(module, clsid)
    control = c_void_p()
    module.ok(lib.smtpserver_factory_create_instance(factory, None, byref(control)),
              "CreateInstance")
    module.ok(lib.smtpserver_factory_release(factory), "factory release")
    check(lib.DllCanUnloadNow() == FALSE, "an instance alive: may not unload")
    if init:
        module.ok(lib.smtpserver_init_new(control), "InitNew")
    return control


def lock_holds_the_module(module, clsid):
    """A lock through a factory keeps the module loaded after the factory and every instance
    are gone; unlocking lets it go."""
    lib = module.lib
    lib.smtpserver_factory_lock_server.argtypes = [c_void_p, c_int32]
    for lock, unload in ((1, FALSE), (0, OK)):
        factory = class_factory(module, clsid)
        module.ok(lib.smtpserver_factory_lock_server(factory, lock), "LockServer %d" % lock)
        module.ok(lib.smtpserver_factory_release(factory), "factory release")
        check(lib.DllCanUnloadNow() == unload, "locked %d: may unload %s" % (lock, unload == OK))


def type_library(module, control):
    """Every member the library lists has the table's id, and its name, in any case, leads back."""
    lib = module.lib
    info = TypeInfo()
    module.ok(lib.smtpserver_typelib_type(0, byref(info)), "type 0")
    check(info.name == b"_SMTPServer" and info.members == 15, "the default interface")
    seen = set()
    for index in range(info.members):
        member = MemberInfo()
        module.ok(lib.smtpserver_typelib_member(0, index, byref(member)), "member %d" % index)
        check(DISPIDS[member.name] == member.dispid, "dispatch id of %r" % member.name)
        for spelling in (member.name, member.name.upper(), member.name.lower()):
            dispid = c_int32()
            module.ok(lib.smtpserver_get_dispid(control, spelling, byref(dispid)), "name")
            check(dispid.value == member.dispid, "%r leads back to its id" % spelling)
        seen.add(member.name)
    check(seen == set(DISPIDS), "every member of the tables is listed")


def put(module, control, name, variant):
    dispid = c_int32()
    module.ok(module.lib.smtpserver_get_dispid(control, name.encode(), byref(dispid)),
              "dispid of " + name)
    return module.lib.smtpserver_invoke(control, dispid.value, PROPERTYPUT, byref(variant), 1, None)


def run_loop(module, worker, waiting=lambda: False):
    """Runs the control's loop on this thread while worker (started) runs, and after it while
    waiting() says so; 30 seconds at most."""
    deadline = time.monotonic() + 30
    handled = c_int32()
    while time.monotonic() < deadline and (worker.is_alive() or waiting()):
        module.ok(module.lib.smtpserver_run_once(50, byref(handled)), "run_once")
    worker.join()


def send_two(port, messages, failures):
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as client:
            for sender, recipient, body in messages:
                client.sendmail(sender, [recipient], body)
    except Exception as e:  # reported by the main thread
        failures.append(e)


def receive(module, control):
    lib = module.lib
    check(put(module, control, "ServerPort", Variant(type=VT_I2, integer=0)) == OK, "port 0")
    check(put(module, control, "SaveMessage", Variant(type=VT_BOOL, integer=0)) == OK, "events")
    check(put(module, control, "ServerPort", Variant(type=VT_BSTR, text=ctypes.cast(
        c_char_p(b"abc"), c_void_p), length=3)) == E_TYPEMISMATCH, "a port of abc is refused")

    heard = []
    assigned = []

    def on_event(_context, dispid, args, count):
        values = [args[i] for i in range(count)]
        if dispid == CONNECTIONS:
            heard.append(("Connections", values[0].integer))
            if not assigned:  # the first time only: the component keeps what we assign
                values[0].integer = 41
                assigned.append(41)
        elif dispid == NEWMAILDATA:
            heard.append(("NewMailData", values[0].bytes(), values[1].bytes(), values[2].bytes()))
        elif dispid == STARTUP:
            heard.append(("Startup",))

    callback = CALLBACK(on_event)
    cookie = c_uint32()
    module.ok(lib.smtpserver_connect(control, callback, None, byref(cookie)), "connect")
    module.ok(lib.smtpserver_call(control, b"ServerListen"), "ServerListen")
    port = c_int32()
    module.ok(lib.smtpserver_listening_port(control, byref(port)), "listening port")
    check(port.value > 0, "the system chose a port")

    messages = [("alice@example.com", "bob@example.com",
                 b"Subject: one\r\n\r\nFirst message, \xe9 as one 8-bit byte.\r\n"),
                ("carol@example.com", "dave@example.com",
                 b"Subject: two\r\nX-Note:  two  spaces\r\n\r\nSecond\r\n\r\nmessage\r\n")]
    failures = []
    sender = threading.Thread(target=send_two, args=(port.value, messages, failures))
    sender.start()
    # The client is done when it has quit and the session's end has been counted.
    run_loop(module, sender, lambda: len(heard) < 5)
    check(not failures, "smtplib: %r" % failures)

    expected = [("Startup",), ("Connections", 1)]
    for sender_address, recipient, body in messages:
        # The end-of-data marker takes the message's last CR LF with it.
        # smtplib declares the size it was offered after EHLO; the argument is kept as sent.
        expected.append(("NewMailData", b"FROM:<%s> size=%d" % (sender_address.encode(), len(body)),
                         b"TO:<%s>" % recipient.encode(), body[:-2]))
    expected.append(("Connections", 40))  # 41 as the callback left it, less the session that quit
    check(heard == expected, "events:\n  heard    %r\n  expected %r" % (heard, expected))
    module.ok(lib.smtpserver_disconnect(control, cookie), "disconnect")
    return callback


def text(value):
    return Variant(type=VT_BSTR, text=ctypes.cast(c_char_p(value), c_void_p), length=len(value))


def spool_one(module, control, directory):
    """With SaveMessage True the message lands in a spool file, announced by NewMailFile; a
    callback that assigns to FileName moves nothing."""
    lib = module.lib
    check(put(module, control, "IncommingPath", text(directory.encode() + b"/")) == OK, "spool")
    check(put(module, control, "SaveMessage", Variant(type=VT_BOOL, integer=-1)) == OK, "files")
    # Listening afresh takes the spool directory, and counts sessions from 0 again: the count the
    # first callback left (40) would turn every client away.
    module.ok(lib.smtpserver_call(control, b"ServerListen"), "ServerListen again")
    port = c_int32()
    module.ok(lib.smtpserver_listening_port(control, byref(port)), "listening port")
    files = []

    def on_event(_context, dispid, args, _count):
        if dispid == NEWMAILFILE:
            files.append(args[0].bytes().decode())
            lib.smtpserver_variant_set_string(args[0], b"/nowhere", 8)

    callback = CALLBACK(on_event)
    cookie = c_uint32()
    module.ok(lib.smtpserver_connect(control, callback, None, byref(cookie)), "connect")
    body = b"Subject: three\r\n\r\nSpooled\r\n"
    failures = []
    sender = threading.Thread(target=send_two, args=(
        port.value, [("erin@example.com", "frank@example.com", body)], failures))
    sender.start()
    run_loop(module, sender, lambda: not files)
    check(not failures, "smtplib: %r" % failures)
    check(len(files) == 1 and os.path.dirname(files[0]) == directory, "one spool file: %r" % files)
    with open(files[0], "rb") as f:
        stored = f.read()
    check(stored == b"FROM:<erin@example.com> size=%d\r\nTO:<frank@example.com>\r\n" % len(body)
          + body,
          "the spool file holds sender, recipient and message: %r" % stored)
    check(not os.path.exists("/nowhere"), "assigning to FileName moved nothing")
    module.ok(lib.smtpserver_disconnect(control, cookie), "disconnect")


class Text(Structure):
    _fields_ = [("text", c_void_p), ("length", c_size_t)]

    def bytes(self):
        return ctypes.string_at(self.text, self.length) if self.length else b""


class Pair(Structure):  # smtpserver_parameter and smtpserver_recipient alike
    _fields_ = [("first", Text), ("second", Text)]


class Envelope(Structure):
    _fields_ = [("session", c_uint64), ("client_address", Text), ("client_port", c_int32),
                ("server_address", Text), ("server_port", c_int32), ("greeting", Text),
                ("extended", c_int32), ("sender", Text), ("sender_path", Text),
                ("parameters", POINTER(Pair)), ("parameter_count", c_size_t),
                ("recipients", POINTER(Pair)), ("recipient_count", c_size_t),
                ("received_ms", c_int64), ("body", Text), ("user", Text),
                ("tls_protocol", Text), ("tls_cipher", Text)]


class Login(Structure):
    _fields_ = [("session", c_uint64), ("client_address", Text), ("client_port", c_int32),
                ("server_address", Text), ("server_port", c_int32), ("tls_protocol", Text),
                ("tls_cipher", Text), ("greeting", Text), ("mechanism", Text), ("user", Text),
                ("authorization", Text), ("password", Text)]


class TlsSettings(Structure):
    _fields_ = [("certificate_chain_file", c_char_p), ("key_file", c_char_p), ("mode", c_int32),
                ("required", c_int32)]


class AuthSettings(Structure):
    _fields_ = [("offered", c_int32), ("allowed_in_clear", c_int32), ("required", c_int32)]


MESSAGE = CFUNCTYPE(c_int32, c_void_p, POINTER(Envelope), c_void_p, c_size_t)
LOGIN = CFUNCTYPE(None, c_void_p, POINTER(Login), c_void_p)
STARTTLS = 0  # SMTPSERVER_TLS_STARTTLS


def tls_settings(module, control):
    lib = module.lib
    got = TlsSettings()
    module.ok(lib.smtpserver_get_tls(control, byref(got)), "get_tls")
    return got.certificate_chain_file, got.key_file, got.mode, got.required


def encrypted(module, control, directory):
    """TLS and AUTH set through the C interface, a client over STARTTLS that logs in, the message
    callback reading each envelope whole (refusing one), and certificate reloads."""
    lib = module.lib
    lib.smtpserver_set_tls.argtypes = [c_void_p, POINTER(TlsSettings)]
    lib.smtpserver_get_tls.argtypes = [c_void_p, POINTER(TlsSettings)]
    lib.smtpserver_reload_tls_certificate.argtypes = [c_void_p]
    lib.smtpserver_set_auth.argtypes = [c_void_p, POINTER(AuthSettings)]
    lib.smtpserver_set_login_callback.argtypes = [c_void_p, LOGIN, c_void_p]
    lib.smtpserver_login_answer.argtypes = [c_void_p, c_int32]
    lib.smtpserver_set_message_callback.argtypes = [c_void_p, MESSAGE, c_void_p]
    # The files the control reads; a reload reads them anew.
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")

    def use(name):
        shutil.copy(tls_harness.path(name + ".pem"), cert)
        shutil.copy(tls_harness.path(name + ".key"), key)
    use("first")

    # Settings no client could use are refused, saying why, and leave the settings as they were.
    for refused, says in ((TlsSettings(None, None, STARTTLS, 1), b"no client could send mail"),
                          (TlsSettings(cert.encode(), None, STARTTLS, 0), b"go together"),
                          (TlsSettings(cert.encode(), key.encode(), 2, 0), b"mode is 2")):
        check(lib.smtpserver_set_tls(control, byref(refused)) == E_INVALIDARG, "refused")
        check(says in lib.smtpserver_last_error(), lib.smtpserver_last_error().decode())
        check(tls_settings(module, control) == (b"", b"", STARTTLS, 0), "no TLS, as it was")
    check(lib.smtpserver_reload_tls_certificate(control) == E_INVALIDARG
          and b"no certificate chain file" in lib.smtpserver_last_error(), "nothing to reload")
    settings = TlsSettings(cert.encode(), key.encode(), STARTTLS, 1)
    module.ok(lib.smtpserver_set_tls(control, byref(settings)), "set_tls")
    check(tls_settings(module, control) == (cert.encode(), key.encode(), STARTTLS, 1), "get_tls")
    module.ok(lib.smtpserver_set_auth(control, byref(AuthSettings(1, 0, 0))), "set_auth")

    logins, envelopes = [], []

    def on_login(_context, login, decision):
        request = login.contents
        good = request.user.bytes() == b"bob" and request.password.bytes() == b"secret"
        # The password stays here: only whether it was the right one is kept.
        logins.append((request.mechanism.bytes(), request.user.bytes(),
                       request.authorization.bytes(), good, request.greeting.bytes(),
                       request.tls_protocol.bytes(), request.tls_cipher.bytes()))
        module.ok(lib.smtpserver_login_answer(decision, 1 if good else 0), "login_answer")

    def on_message(_context, envelope, reply, room):
        e = envelope.contents
        envelopes.append({
            "session": e.session, "client": (e.client_address.bytes(), e.client_port),
            "server": (e.server_address.bytes(), e.server_port),
            "greeting": (e.greeting.bytes(), e.extended), "sender": e.sender.bytes(),
            "sender_path": e.sender_path.bytes(),
            "parameters": [(e.parameters[i].first.bytes(), e.parameters[i].second.bytes())
                           for i in range(e.parameter_count)],
            "recipients": [(e.recipients[i].first.bytes(), e.recipients[i].second.bytes())
                           for i in range(e.recipient_count)],
            "received_ms": e.received_ms, "body": e.body.bytes(), "user": e.user.bytes(),
            "tls": (e.tls_protocol.bytes(), e.tls_cipher.bytes())})
        if e.sender_path.bytes() != b"nobody@example.com":
            return 0
        line = b"550 No such user here\0"
        check(room > len(line), "room for a refusal line")
        ctypes.memmove(reply, line, len(line))
        return 1

    callbacks = (LOGIN(on_login), MESSAGE(on_message))
    module.ok(lib.smtpserver_set_login_callback(control, callbacks[0], None), "login callback")
    module.ok(lib.smtpserver_set_message_callback(control, callbacks[1], None), "message callback")
    check(put(module, control, "SaveMessage", Variant(type=VT_BOOL, integer=0)) == OK, "events")
    check(put(module, control, "LocalIP", text(b"127.0.0.1")) == OK, "loopback")
    module.ok(lib.smtpserver_call(control, b"ServerListen"), "ServerListen with TLS")
    port = c_int32()
    module.ok(lib.smtpserver_listening_port(control, byref(port)), "listening port")

    body = b"Subject: four\r\n\r\nOver TLS, from bob\r\n"
    seen = {}

    def client():
        with smtplib.SMTP("127.0.0.1", port.value, local_hostname="host.example",
                          timeout=10) as smtp:
            smtp.ehlo()
            seen["in clear"] = (smtp.has_extn("starttls"), smtp.has_extn("auth"),
                                smtp.mail("alice@example.com"))
            smtp.starttls(context=tls_harness.client_context())
            smtp.ehlo()
            seen["encrypted"] = (smtp.has_extn("starttls"),
                                 smtp.esmtp_features.get("auth", "").split())
            seen["tls"] = (smtp.sock.version().encode(), smtp.sock.cipher()[0].encode())
            seen["certificate"] = tls_harness.peer_name(smtp.sock)
            seen["client"] = smtp.sock.getsockname()
            smtp.login("bob", "secret")
            smtp.sendmail("alice@example.com", ["bob@example.com", "carol@example.com"], body)
            try:
                smtp.sendmail("nobody@example.com", ["bob@example.com"], b"x\r\n")
            except smtplib.SMTPDataError as refused:
                seen["refused"] = (refused.smtp_code, refused.smtp_error)

    def certificate():
        with smtplib.SMTP("127.0.0.1", port.value, timeout=10) as smtp:
            smtp.starttls(context=tls_harness.client_context())
            seen["certificate"] = tls_harness.peer_name(smtp.sock)

    def serve(work):
        failures = []

        def run():
            try:
                work()
            except Exception as e:  # reported by this thread
                failures.append(e)
        worker = threading.Thread(target=run)
        worker.start()
        run_loop(module, worker)
        check(not failures, "smtplib: %r" % failures)

    before = int(time.time() * 1000)
    serve(client)
    after = int(time.time() * 1000)
    check(seen["in clear"] == (True, False, (530, b"Must issue a STARTTLS command first")),
          "in clear: STARTTLS offered, AUTH not, and TLS required: %r" % (seen["in clear"],))
    check(seen["encrypted"] == (False, ["PLAIN", "LOGIN"]), "encrypted: %r" % (seen["encrypted"],))
    check(seen["certificate"] == "first", "the certificate set")
    check(logins == [(b"PLAIN", b"bob", b"", True, b"host.example") + seen["tls"]],
          "the login as the callback heard it: %r" % [entry[:3] for entry in logins])
    refused = seen.get("refused")
    check(refused == (550, b"No such user here"), "the refusal heard: %r" % (refused,))
    check(len(envelopes) == 2, "one envelope each: %r" % envelopes)
    first = envelopes[0]
    check(before <= first.pop("received_ms") <= after, "received within the session")
    # The end-of-data marker takes the message's last CR LF with it.
    expected = {"session": first["session"],
                "client": (b"127.0.0.1", seen["client"][1]), "server": (b"127.0.0.1", port.value),
                "greeting": (b"host.example", 1),
                "sender": b"FROM:<alice@example.com> size=%d" % len(body),
                "sender_path": b"alice@example.com", "parameters": [(b"size", b"%d" % len(body))],
                "recipients": [(b"TO:<bob@example.com>", b"bob@example.com"),
                               (b"TO:<carol@example.com>", b"carol@example.com")],
                "body": body[:-2], "user": b"bob", "tls": seen["tls"]}
    check(first == expected, "the envelope:\n  heard    %r\n  expected %r" % (first, expected))
    second = envelopes[1]
    check((second["session"], second["user"], second["tls"], second["body"])
          == (first["session"], b"bob", seen["tls"], b"x"), "the refused one: %r" % second)

    # A reload serves new handshakes; one that fails says why and keeps the certificate in use.
    use("second")
    module.ok(lib.smtpserver_reload_tls_certificate(control), "reload")
    serve(certificate)
    check(seen["certificate"] == "second", "the reloaded certificate")
    with open(cert, "w") as f:
        f.write("not a certificate\n")
    check(lib.smtpserver_reload_tls_certificate(control) == E_FILE, "a reload that fails")
    check(cert.encode() in lib.smtpserver_last_error(), lib.smtpserver_last_error().decode())
    serve(certificate)
    check(seen["certificate"] == "second", "the certificate in use stays")

    module.ok(lib.smtpserver_set_message_callback(control, MESSAGE(), None), "no message callback")
    module.ok(lib.smtpserver_set_login_callback(control, LOGIN(), None), "no login callback")
    module.ok(lib.smtpserver_set_tls(control, byref(TlsSettings(None, None, STARTTLS, 0))),
              "plaintext again")
    module.ok(lib.smtpserver_set_auth(control, byref(AuthSettings(0, 0, 0))), "no AUTH")


def another_thread_is_refused(module, control):
    """A call from a thread that did not create the control fails with a status."""
    got = []

    def call():
        value = Variant()
        got.append(module.lib.smtpserver_get(control, b"ServerPort", byref(value)))
        got.append(module.lib.smtpserver_last_error())

    worker = threading.Thread(target=call)
    worker.start()
    worker.join()
    check(got[0] == E_WRONG_THREAD and b"thread" in got[1], "another thread: %r" % got)


def saved_settings_come_back(module, control, clsid, directory):
    """Settings saved from one instance are the settings a new instance loads."""
    lib = module.lib
    lib.smtpserver_save_properties.argtypes = [c_void_p, c_char_p]
    lib.smtpserver_load_properties.argtypes = [c_void_p, c_char_p]
    path = os.path.join(directory, "settings.json").encode()
    check(put(module, control, "MaxConnection", Variant(type=VT_I2, integer=3)) == OK, "limit")
    module.ok(lib.smtpserver_save_properties(control, path), "save_properties")
    other = create(module, clsid, init=False)
    module.ok(lib.smtpserver_load_properties(other, path), "load_properties")
    value = Variant()
    module.ok(lib.smtpserver_get(other, b"MaxConnection", byref(value)), "get MaxConnection")
    check(value.type == VT_I2 and value.integer == 3, "the saved limit comes back")
    module.ok(lib.smtpserver_release(other), "release the second instance")


CHANGED = CFUNCTYPE(None, c_void_p, c_char_p)
STORE_READ = CFUNCTYPE(c_int32, c_void_p, c_char_p, POINTER(Variant))
STORE_WRITE = CFUNCTYPE(c_int32, c_void_p, c_char_p, POINTER(Variant), POINTER(Variant))


class PropertyStore(Structure):
    _fields_ = [("context", c_void_p), ("read", STORE_READ), ("write", STORE_WRITE)]


def a_store_of_our_own(module, control, clsid):
    """The change signal says when there is something to save; a dict is the property store."""
    lib = module.lib
    lib.smtpserver_set_property_changed.argtypes = [c_void_p, CHANGED, c_void_p]
    lib.smtpserver_read_properties.argtypes = [c_void_p, POINTER(PropertyStore)]
    lib.smtpserver_write_properties.argtypes = [c_void_p, POINTER(PropertyStore)]
    lib.smtpserver_variant_set_integer.argtypes = [POINTER(Variant), c_uint16, c_int32]
    saved = {}
    changed = []

    def write(_, name, value, _default):
        v = value.contents
        saved[name] = (v.type, v.bytes() if v.type == VT_BSTR else v.integer)
        return OK

    def read(_, name, value):
        if name not in saved:
            return OK  # the default stays
        kind, held = saved[name]
        if kind == VT_BSTR:
            return lib.smtpserver_variant_set_string(value, held, len(held))
        return lib.smtpserver_variant_set_integer(value, kind, held)

    def on_change(_, name):
        changed.append(name)
        module.ok(lib.smtpserver_write_properties(control, byref(store)), "save on change")

    callbacks = (CHANGED(on_change), STORE_READ(read), STORE_WRITE(write))
    store = PropertyStore(None, callbacks[1], callbacks[2])
    module.ok(lib.smtpserver_set_property_changed(control, callbacks[0], None), "on change")
    check(put(module, control, "IncommingPath", Variant(type=VT_BSTR)) == OK, "no path")
    check(put(module, control, "Timeout", Variant(type=VT_I2, integer=7)) == OK, "timeout")
    check(changed == [b"IncommingPath", b"Timeout"], "each put signalled: %r" % changed)
    check(saved[b"Timeout"] == (VT_I2, 7), "saved when signalled: %r" % saved)
    module.ok(lib.smtpserver_set_property_changed(control, CHANGED(), None), "no more signals")

    other = create(module, clsid, init=False)
    module.ok(lib.smtpserver_read_properties(other, byref(store)), "read_properties")
    value = Variant()
    module.ok(lib.smtpserver_get(other, b"Timeout", byref(value)), "get Timeout")
    check(value.integer == 7, "the stored timeout comes back")
    module.ok(lib.smtpserver_release(other), "release the third instance")


def main():
    path = sys.argv[1]
    module = Module(path)
    with tempfile.TemporaryDirectory() as directory:
        clsid = registry_round_trip(module, directory, path)
        version_data(module)
        control = create(module, clsid)
        type_library(module, control)
        keep = receive(module, control)
        spool_one(module, control, os.path.realpath(directory))
        encrypted(module, control, directory)
        another_thread_is_refused(module, control)
        saved_settings_come_back(module, control, clsid, directory)
        a_store_of_our_own(module, control, clsid)
        module.ok(module.lib.smtpserver_release(control), "release")
        del keep
        check(module.lib.DllCanUnloadNow() == OK, "the last object released: may unload")
        lock_holds_the_module(module, clsid)
    print("control host: registry, version, factory, dispatch, events, messages, spool, TLS, "
          "logins, envelopes, threads, settings, store, lock: ok")


if __name__ == "__main__":
    main()
