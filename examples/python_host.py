#!/usr/bin/env python3
"""A host in Python through the smtpserver module (the C interface, with ctypes): listens on
127.0.0.1 at the port given (0: the system picks one; default 2525) and prints each message it
receives, until Ctrl-C or SIGTERM.

python_host.py [--library path/to/libsmtpserver.so.1] [port]
"""
import argparse

import smtpserver


class PrintMail(smtpserver.Server):
    def NewMailData(self, sender, recipient, body):
        print(sender, recipient)
        print(body.decode("latin-1"), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", default=smtpserver.LIBRARY)
    parser.add_argument("port", type=int, nargs="?", default=2525)
    args = parser.parse_args()
    with PrintMail(args.library) as server:
        server.ServerPort = args.port
        server.LocalIP = "127.0.0.1"
        server.ServerListen()
        print("listening on", server.listening_port, flush=True)
        stopped_by = server.run()  # until SIGINT or SIGTERM
        server.ServerClose()
    print("stopped by", stopped_by.name, flush=True)


if __name__ == "__main__":
    try:
        main()
    except smtpserver.SMTPServerError as error:
        raise SystemExit(f"python_host: {error}")
