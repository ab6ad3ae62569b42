#!/usr/bin/env python3
"""Runs one example host and sends it a message with Python's smtplib; checks it arrived.

example-client.py print_mail|spool_mover|python_host <work dir> <command...>

The port (0) is added to the command, and for spool_mover its spool and inbox directories.
"""
import os
import re
import smtplib
import subprocess
import sys
import threading
import time

BODY = "Subject: check\r\n\r\nfirst line\r\n.a line that began with a dot\r\n"


def main():
    kind, work, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    spool, inbox = os.path.join(work, "spool"), os.path.join(work, "inbox")
    args = command + ["0"]
    if kind == "spool_mover":
        os.makedirs(spool)
        os.makedirs(inbox)
        args += [spool, inbox]
    host = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(host.stdout), daemon=True)
    try:
        first = host.stdout.readline()
        port = int(re.fullmatch(r"listening on (\d+)\n", first).group(1))
        reader.start()
        with smtplib.SMTP("127.0.0.1", port, local_hostname="client.example") as client:
            client.sendmail("ann@example.org", ["bob@example.org"], BODY)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not arrived(kind, lines, inbox):
            time.sleep(0.05)
        if not arrived(kind, lines, inbox):
            sys.exit(f"example-client: {kind} did not receive the message; it printed {lines!r}")
        print(f"example-client: {kind} received the message from smtplib")
    finally:
        host.terminate()
        host.wait(10)


def arrived(kind, lines, inbox):
    # The sender's text as sent, with what smtplib adds after EHLO (its SIZE parameter).
    if kind in ("print_mail", "python_host"):
        return any(re.fullmatch(r"FROM:<ann@example\.org>( \S+)* TO:<bob@example\.org>\n", line)
                   for line in lines) and any(
            ".a line that began with a dot" in line for line in lines)
    names = os.listdir(inbox)
    if len(names) != 1:
        return False
    with open(os.path.join(inbox, names[0]), "rb") as f:
        data = f.read()
    # Sender line, recipient line, then the body as the client meant it, leading dot included.
    return re.fullmatch(rb"FROM:<ann@example\.org>( \S+)*\r\nTO:<bob@example\.org>\r\n" +
                        re.escape(BODY.encode()), data) is not None


if __name__ == "__main__":
    main()
