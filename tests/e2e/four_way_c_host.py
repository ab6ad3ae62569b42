#!/usr/bin/env python3
"""The four-way host through the C interface, with ctypes only (as control_host.py): takes mail
for recipients @example.test and refuses the rest at RCPT with 550 5.1.1, through a recipient
stage callback, with enhanced status codes on; the message stage accepts each message once it
has named its recipients, and the stream takes each message as it arrives (beside the whole
body). Prints the program's JSON lines (Startup with its port, then each NewMailData) and its own
(MessageStage with the recipients, Stream with the pieces joined and whether the message was
delivered) until SIGTERM.

Usage: four_way_c_host.py path/to/libsmtpserver.so
"""
import ctypes
import json
import signal
import sys
from ctypes import CFUNCTYPE, POINTER, Structure, byref, c_char_p, c_int32, c_size_t, c_uint64, \
    c_void_p

import control_host as c


class StageRequest(Structure):
    _fields_ = [("stage", c_int32), ("session", c_uint64), ("client_address", c.Text),
                ("client_port", c_int32), ("server_address", c.Text), ("server_port", c_int32),
                ("tls_protocol", c.Text), ("tls_cipher", c.Text), ("greeting", c.Text),
                ("extended", c_int32), ("user", c.Text), ("proxied", c_int32), ("name", c.Text),
                ("ehlo", c_int32), ("sender", c.Text), ("argument", c.Text), ("path", c.Text),
                ("parameters", POINTER(c.Pair)), ("parameter_count", c_size_t),
                ("recipients", POINTER(c.Pair)), ("recipient_count", c_size_t)]


STAGE = CFUNCTYPE(None, c_void_p, POINTER(StageRequest), c_void_p)
MESSAGE_STAGE = CFUNCTYPE(None, c_void_p, POINTER(c.Envelope), c_void_p)


class StageCallbacks(Structure):
    _fields_ = [("context", c_void_p), ("connect", STAGE), ("greeting", STAGE),
                ("sender", STAGE), ("recipient", STAGE), ("data", STAGE),
                ("message", MESSAGE_STAGE), ("close", c_void_p)]


BEGIN = CFUNCTYPE(c_int32, c_void_p, POINTER(c.Envelope), POINTER(c_void_p))
PIECE = CFUNCTYPE(c_int32, c_void_p, c_void_p, c_void_p, c_size_t, c_void_p, c_size_t)
TOLD = CFUNCTYPE(None, c_void_p, c_void_p)
TOLD_WITH = CFUNCTYPE(None, c_void_p, c_void_p, c_int32)


class StreamCallbacks(Structure):
    _fields_ = [("context", c_void_p), ("use", c_int32), ("begin", BEGIN), ("piece", PIECE),
                ("end", TOLD), ("settled", TOLD_WITH), ("abort", TOLD_WITH),
                ("release", TOLD)]


def emit(**line):
    print(json.dumps(line), flush=True)


def main():
    module = c.Module(sys.argv[1])
    lib = module.lib
    lib.smtpserver_set_stage_callbacks.argtypes = [c_void_p, POINTER(StageCallbacks)]
    lib.smtpserver_stage_accept.argtypes = [c_void_p]
    lib.smtpserver_stage_refuse.argtypes = [c_void_p, c_char_p, c_size_t]
    lib.smtpserver_set_replies.argtypes = [c_void_p, c_int32, c_char_p]
    lib.smtpserver_set_stream_callbacks.argtypes = [c_void_p, POINTER(StreamCallbacks)]
    control = c.create(module, "{940B161C-6B9D-453D-9FE8-063865BB7F03}")

    def recipient(_context, request, decision):
        if request.contents.path.bytes().lower().endswith(b"@example.test"):
            lib.smtpserver_stage_accept(decision)
        else:
            refusal = b"550 5.1.1 No such user here"  # the code only where negotiated
            lib.smtpserver_stage_refuse(decision, refusal, len(refusal))

    def message(_context, envelope, decision):
        e = envelope.contents
        emit(event="MessageStage",
             to=[e.recipients[i].second.bytes().decode("latin-1") for i in range(e.recipient_count)])
        lib.smtpserver_stage_accept(decision)

    takers = {}  # each message's pieces, under the number the C interface holds

    def begin(_context, _envelope, taker):
        key = len(takers) + 1
        takers[key] = []
        taker[0] = key
        return 0

    def piece(_context, key, text, length, _reply, _room):
        takers[key].append(ctypes.string_at(text, length))
        return 0

    def settled(_context, key, delivered):
        emit(event="Stream", body=b"".join(takers[key]).decode("latin-1"),
             delivered=delivered == 1)

    def on_event(_context, dispid, args, _count):
        if dispid == c.NEWMAILDATA:
            sender, to, body = (args[i].bytes().decode("latin-1") for i in range(3))
            print(json.dumps({"event": "NewMailData", "from": sender, "to": to, "body": body}),
                  flush=True)

    callbacks = StageCallbacks(None, STAGE(), STAGE(), STAGE(), STAGE(recipient), STAGE(),
                               MESSAGE_STAGE(message), None)
    module.ok(lib.smtpserver_set_stage_callbacks(control, byref(callbacks)), "stage callbacks")
    stream = StreamCallbacks(None, 0, BEGIN(begin), PIECE(piece), TOLD(), TOLD_WITH(settled),
                             TOLD_WITH(), TOLD())
    module.ok(lib.smtpserver_set_stream_callbacks(control, byref(stream)), "stream callbacks")
    events = c.CALLBACK(on_event)
    cookie = c.c_uint32()
    module.ok(lib.smtpserver_connect(control, events, None, byref(cookie)), "connect")
    c.put(module, control, "ServerPort", c.Variant(type=c.VT_I2, integer=0))
    module.ok(lib.smtpserver_set_replies(control, 1, b"c.example.test"), "replies")
    module.ok(lib.smtpserver_call(control, b"ServerListen"), "ServerListen")
    port = c_int32()
    module.ok(lib.smtpserver_listening_port(control, byref(port)), "listening port")
    print(json.dumps({"event": "Startup", "port": port.value}), flush=True)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    handled = c_int32()
    while not stopping:
        module.ok(lib.smtpserver_run_once(50, byref(handled)), "run_once")
    module.ok(lib.smtpserver_release(control), "release")


if __name__ == "__main__":
    main()
