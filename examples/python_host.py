#!/usr/bin/env python3
"""A host in Python through the control module's C interface (ctypes only): listens on
127.0.0.1 at the port given (0: the system picks one) and prints each message it receives.

python_host.py path/to/libsmtpserver.so [port]
"""
import ctypes
import sys
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_char_p, c_double, c_int32, c_size_t,
                    c_uint8, c_uint16, c_uint32, c_void_p)

CLASS_ID = b"{940B161C-6B9D-453D-9FE8-063865BB7F03}"
CLASS_FACTORY = b"{00000001-0000-0000-C000-000000000046}"
VT_I2, VT_BSTR = 2, 8
NEWMAILDATA = 2  # the event's dispatch id


class Guid(Structure):
    _fields_ = [("data1", c_uint32), ("data2", c_uint16), ("data3", c_uint16),
                ("data4", c_uint8 * 8)]


class Variant(Structure):
    _fields_ = [("type", c_uint16), ("integer", c_int32), ("number", c_double),
                ("text", c_void_p), ("length", c_size_t), ("owned", c_void_p)]

    def bytes(self):
        return ctypes.string_at(self.text, self.length) if self.length else b""


CALLBACK = CFUNCTYPE(None, c_void_p, c_int32, POINTER(Variant), c_int32)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.smtpserver_last_error.restype = c_char_p
    lib.smtpserver_connect.argtypes = [c_void_p, CALLBACK, c_void_p, POINTER(c_uint32)]
    for name in ("smtpserver_init_new", "smtpserver_factory_release"):
        getattr(lib, name).argtypes = [c_void_p]
    lib.smtpserver_factory_create_instance.argtypes = [c_void_p, c_void_p, POINTER(c_void_p)]
    lib.smtpserver_put.argtypes = [c_void_p, c_char_p, POINTER(Variant)]
    lib.smtpserver_call.argtypes = [c_void_p, c_char_p]
    lib.smtpserver_listening_port.argtypes = [c_void_p, POINTER(c_int32)]

    def ok(status):  # every call returns a status; the reason of a failure is kept aside
        if status != 0:
            sys.exit("python_host: " + lib.smtpserver_last_error().decode())

    def guid(text):
        g = Guid()
        ok(lib.smtpserver_guid_parse(text, byref(g)))
        return g

    factory, control = c_void_p(), c_void_p()
    ok(lib.DllGetClassObject(byref(guid(CLASS_ID)), byref(guid(CLASS_FACTORY)), byref(factory)))
    ok(lib.smtpserver_factory_create_instance(factory, None, byref(control)))
    ok(lib.smtpserver_factory_release(factory))
    ok(lib.smtpserver_init_new(control))
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 2525
    ok(lib.smtpserver_put(control, b"ServerPort", byref(Variant(type=VT_I2, integer=port))))
    address = c_char_p(b"127.0.0.1")
    ok(lib.smtpserver_put(control, b"LocalIP", byref(Variant(
        type=VT_BSTR, text=ctypes.cast(address, c_void_p), length=9))))

    def on_event(_context, dispid, args, _count):
        if dispid == NEWMAILDATA:
            sender, recipient, body = (args[i].bytes().decode("latin-1") for i in range(3))
            print(sender, recipient)
            print(body, flush=True)

    callback = CALLBACK(on_event)  # kept alive as long as the control may call it
    cookie = c_uint32()
    ok(lib.smtpserver_connect(control, callback, None, byref(cookie)))
    ok(lib.smtpserver_call(control, b"ServerListen"))
    listening = c_int32()
    ok(lib.smtpserver_listening_port(control, byref(listening)))
    print("listening on", listening.value, flush=True)
    ok(lib.smtpserver_run(-1))  # the loop, on this thread, until the process ends


if __name__ == "__main__":
    main()
