#!/usr/bin/env python3
"""The four-way host through the Python module: takes mail for recipients @example.test and
refuses the rest at RCPT with 550 5.1.1, in a Recipient handler, with enhanced status codes on;
prints the program's JSON lines
(Startup with its port, then each NewMailData) until SIGTERM.

Usage: four_way_python_host.py (the module and its library found as a user's Python finds them)
"""
import json

import smtpserver


class FourWay(smtpserver.Server):
    def Recipient(self, request):
        if not request.path.lower().endswith("@example.test"):
            return "550 5.1.1 No such user here"  # the code only where negotiated
        return None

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
