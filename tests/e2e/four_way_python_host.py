#!/usr/bin/env python3
"""The four-way host through the Python module: takes mail for recipients @example.test and
refuses the rest at RCPT with 550 5.1.1, in a Recipient handler, with enhanced status codes on;
its Message handler accepts each message later (through a Later) once it has named its
recipients, and its Stream handler takes each message as it arrives. Prints the program's JSON
lines (Startup with its port, then each NewMailData) and its own (MessageStage, Stream, as
four_way_c_host.py) until SIGTERM.

Usage: four_way_python_host.py (the module and its library found as a user's Python finds them)
"""
import asyncio
import json

import smtpserver


def emit(**line):
    print(json.dumps(line), flush=True)


class Taker:
    def __init__(self):
        self.pieces = []

    def chunk(self, data):
        self.pieces.append(data)

    def settled(self, delivered):
        emit(event="Stream", body=b"".join(self.pieces).decode("latin-1"), delivered=delivered)


class FourWay(smtpserver.Server):
    def Recipient(self, request):
        if not request.path.lower().endswith("@example.test"):
            return "550 5.1.1 No such user here"  # the code only where negotiated
        return None

    def Message(self, envelope):
        emit(event="MessageStage", to=[path for _argument, path in envelope.recipients])
        later = smtpserver.Later()
        asyncio.get_running_loop().call_soon(later.answer, None)
        return later

    def Stream(self, envelope):
        return Taker()

    def NewMailData(self, sender, recipient, body):
        print(json.dumps({"event": "NewMailData", "from": sender, "to": recipient,
                          "body": body.decode("latin-1")}), flush=True)


def main():
    with FourWay() as server:
        server.ServerPort = 0
        server.LocalIP = "127.0.0.1"
        server.replies = smtpserver.ReplySettings(enhanced_status_codes=True,
                                                  server_name="python.example.test")
        server.ServerListen()
        print(json.dumps({"event": "Startup", "port": server.listening_port}), flush=True)
        server.run()  # until SIGTERM
        server.ServerClose()


if __name__ == "__main__":
    main()
