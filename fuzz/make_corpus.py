#!/usr/bin/env python3
"""Writes the seed corpus of session_fuzz: real dialogues in the script form of FuzzScript.h."""
import base64
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def op(code):
    return b"\xff" + bytes([code])


SPLIT = op(0)
HANG_UP = op(2)


def connect(client):
    return op(1 | client << 3)


def advance(half_seconds):
    return op(3 | half_seconds << 3)


def repeat(times64, byte):
    return op(4) + bytes([times64 - 1, ord(byte)])


def files(what):
    """0 all well, 1 to 6 create, write, flush, close, place, directory flush fail, 7 names taken."""
    return op(6 | what << 3)


def server(listen):
    """The host calls ServerListen (True) or ServerClose (False)."""
    return op(7 | (1 if listen else 0) << 3)


def settings(max_connection=0, timeout=0, spool=False, stages=False):
    """Indexes into {16, 0, 1, 2} and {10, 0, 1, 30} of FuzzScript.h; stages: the host's stage
    sink decides each RCPT ("nobody" refused) and each message ("hold" held until answered,
    "spam" refused)."""
    return op(5) + bytes([max_connection | timeout << 2 | (0x10 if spool else 0) |
                          (0x20 if stages else 0)])


def tls(offer, proxy="none"):
    """Right after settings(): the server's TLS, "none", "starttls", "required" or "implicit";
    and the PROXY header every client begins with: "none", "v1", "v2" or "local"."""
    return op(5) + bytes([["none", "starttls", "required", "implicit"].index(offer) |
                          ["none", "v1", "v2", "local"].index(proxy) << 2])


def auth(offer, required=False):
    """Right after tls(): AUTH offered "none", over "tls" only or in "clear" too; required."""
    return op(5) + bytes([["none", "tls", "clear"].index(offer) | (4 if required else 0)])


def answer():
    """The host answers the logins it holds: the password "secret" is accepted."""
    return op(5 | 3 << 3)


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


def handshake(succeeds=True):
    """The current client's handshake under way ends; one that no action ends never does."""
    return op(5 | (1 if succeeds else 2) << 3)


def lines(*texts):
    return b"".join(t.encode("latin-1") + b"\r\n" for t in texts)


def RCPTS(n):
    return [f"RCPT TO:<r{k}@y>" for k in range(1, n + 1)]


MESSAGE = lines("HELO client.example", "MAIL FROM:<alice@example.org>", "RCPT TO:<bob@example.net>",
                "DATA", "Subject: hello", "", "Hi Bob,", "..a stuffed dot", ".", "QUIT")

CORPUS = {
    "whole_session": MESSAGE,
    "whole_session_split": SPLIT.join([b"HE", b"LO x\r", b"\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDA",
                                       b"TA\r\nline one\r\n.", b"\r", b"\n", b"QUIT\r\n"]),
    "pipelined": lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "text", ".", "MAIL FROM:<c@x>",
                       "RCPT TO:<d@y>", "DATA", ".", "QUIT"),
    "two_clients": lines("HELO one", "MAIL FROM:<a@x>") + connect(1) +
                   lines("HELO two", "MAIL FROM:<c@x>", "RCPT TO:<d@y>", "DATA", "from two") +
                   connect(0) + lines("RCPT TO:<b@y>", "DATA", "from one", ".") + connect(1) +
                   lines(".", "QUIT") + connect(0) + lines("QUIT"),
    "timeout_mid_line": lines("HELO x") + b"MAIL FR" + advance(21) + connect(0) + lines("NOOP"),
    "timeout_mid_data": settings(timeout=2) + lines("DATA", "part") + advance(1) + lines("more") +
                        advance(1) + advance(2) + connect(0) + lines("DATA", "fresh", "."),
    "hang_up_mid_data": lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "unfinished") + HANG_UP +
                        connect(0) + lines("DATA", "second session", ".", "QUIT"),
    "rejected": settings(max_connection=2) + lines("HELO a") + connect(1) + lines("HELO b") +
                connect(2) + lines("HELO c") + connect(1) + lines("QUIT") + connect(2) +
                lines("HELO c again", "QUIT"),
    "long_lines": b"NOOP " + repeat(64, "a") + b"\r\n" + b"NOOP " + repeat(65, "b") + b"\r\n" +
                  b"NOOP " + repeat(64, "c") + b"\r" + SPLIT + b"\n" + lines("NOOP"),
    "long_line_split": b"HELO " + repeat(40, "x") + SPLIT + repeat(40, "y") + SPLIT +
                       b"\r" + SPLIT + b"\nNOOP\r\n",
    "line_endings": lines("DATA") + b"a\n.\nMAIL FROM:<evil>\r\nb\r\n.\nc\n.\r\nd\r.\re\r\r\n.\r\r\n" +
                    lines("f", ".", "NOOP"),
    "empty_messages": lines("DATA", ".", "DATA", "", ".", "DATA", "..", ".", "RSET"),
    "recipients": lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "RCPT TO:<c@y>", "RSET",
                        "RCPT TO:<d@y>", "DATA", "m", ".", "RCPT TO:<e@y>", "DATA", "n", "."),
    "many_recipients": lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "rcpt TO:<c@y>", "RCPT TO:<d@y>",
                             "DATA", "to three", ".", *RCPTS(101), "DATA", "to a hundred", ".",
                             "DATA", "to the last alone", ".", *RCPTS(2), "HELO x", "DATA", "."),
    "many_recipients_spool": settings(spool=True) +
                             lines("MAIL FROM:<a@x>", *RCPTS(3), "DATA", "three files", ".") +
                             files(5) + lines(*RCPTS(3), "DATA", "refused", ".") + files(0) +
                             files(7) + lines(*RCPTS(101), "DATA", "a hundred files", ".", "QUIT"),
    "odd_commands": lines("helo x", "Mail FROM:<A@X>", "EHLO x", " HELO", "", "HE\tLO", "NOOP arg",
                          "quit now"),
    "bare_line_ends": b"NOOP\nNOOP\rNOOP\r\r\n" + lines("HELO"),
    "spool": settings(spool=True) + MESSAGE,
    "spool_faults": settings(spool=True) + lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "one", ".") +
                    files(2) + lines("DATA", "two", ".") + files(6) + lines("DATA", "three", ".") +
                    files(0) + files(7) + lines("DATA", "four", ".", "QUIT"),
    "short_timeout_clients": settings(timeout=2, max_connection=1) + lines("HELO a") + connect(1) +
                             lines("HELO b") + advance(1) + connect(2) + advance(2) + connect(1) +
                             lines("NOOP") + advance(3),
    "restarts": lines("HELO a", "DATA", "half") + connect(1) + lines("MAIL FROM:<b@x>") +
                server(False) + connect(2) + lines("HELO c") + connect(0) + lines("more", ".") +
                server(True) + connect(0) + lines("DATA", "after", ".") + connect(1) +
                lines("QUIT"),
    "quit_behind_marker": lines("DATA", "x", ".", "QUIT", "NOOP") + connect(0) + lines("NOOP"),
    "extended_session": lines("EHLO client.example", "MAIL FROM:<a@x> BODY=8BITMIME SIZE=40",
                              "RCPT TO:<b@y>", "RCPT TO:<c@y>", "DATA") + "été\r\n.\r\n".encode() +
                        lines("MAIL FROM:<\"q >\"@x> SMTPUTF8 body=7bit", *RCPTS(101), "DATA",
                              "to a hundred", ".", "QUIT"),
    "extended_refusals": lines("EHLO", "EHLO  ", "ehlo x", "RCPT TO:<b@y>", "DATA",
                               "MAIL FROM:a@x", "MAIL FROM:<a@x> SIZE=", "MAIL FROM:<a@x> SIZE=1k",
                               "MAIL FROM:<a@x> SIZE=99999999999999999999",
                               "MAIL FROM:<a@x> SIZE=123456789012345678901",
                               "MAIL FROM:<a@x> SIZE=67108865", "MAIL FROM:<a@x> RET=HDRS",
                               "MAIL FROM:<a@x> BODY=7BIT BODY=7BIT", "MAIL FROM:<a@x> X=a=b",
                               "MAIL FROM:<a@x>", "MAIL FROM:<a@x>", "DATA", "RCPT TO:<>",
                               "RCPT TO:<b@y> NOTIFY=NEVER", "RCPT TO:<b@y>", "RSET", "DATA",
                               "HELO x", "MAIL plain SIZE=", "DATA", "m", "."),
    "extended_spool": settings(spool=True) +
                      lines("EHLO x", "MAIL FROM:<a@x> SIZE=10", *RCPTS(3), "DATA", "three", ".") +
                      files(5) + lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "refused", ".",
                                       "DATA") + files(0) + lines("QUIT"),
    "starttls": settings() + tls("starttls") +
                lines("EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "STARTTLS") + handshake() +
                lines("DATA", "after the reset: no transaction", ".", "EHLO x", "MAIL FROM:<a@x>",
                      "RCPT TO:<b@y>", "DATA", "encrypted", ".", "STARTTLS", "QUIT"),
    "starttls_injected": settings() + tls("starttls") +
                         lines("EHLO x", "STARTTLS", "MAIL FROM:<evil@x>", "RCPT TO:<evil@y>") +
                         SPLIT + lines("DATA", "never read") + handshake() +
                         lines("RCPT TO:<b@y>", "EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>",
                               "DATA", "m", ".", "QUIT"),
    "starttls_replies": settings() + tls("starttls") +
                        lines("STARTTLS now", "starttls ", "HELO x", "StartTLS") + handshake() +
                        lines("STARTTLS", "STARTTLS x", "HELO x", "QUIT") + connect(1) +
                        lines("STARTTLS") + handshake(False) + connect(1) + lines("NOOP"),
    "starttls_not_offered": lines("EHLO x", "STARTTLS", "MAIL FROM:<a@x>", "RCPT TO:<b@y>",
                                  "DATA", "in clear", ".", "QUIT"),
    "starttls_required": settings() + tls("required") +
                         lines("HELO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "NOOP",
                               "RSET", "EHLO x", "MAIL FROM:<a@x>", "STARTTLS") + handshake() +
                         lines("EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "m", ".",
                               "QUIT"),
    "starttls_abandoned": settings(timeout=2) + tls("starttls") + lines("EHLO x", "STARTTLS") +
                          connect(1) + lines("HELO other", "NOOP") + advance(1) +
                          lines("NOOP") + advance(1) + connect(0) + lines("STARTTLS") +
                          handshake() + lines("EHLO x") + advance(3) + connect(1) + lines("QUIT"),
    "handshake_countdown": settings(timeout=2) + tls("starttls") + lines("STARTTLS") + advance(1) +
                           handshake() + advance(1) + lines("NOOP") + advance(1) + advance(1) +
                           connect(0) + lines("STARTTLS") + advance(2),
    "implicit_tls": settings(max_connection=2) + tls("implicit") + lines("EHLO early") +
                    handshake() + lines("EHLO x", "STARTTLS", "MAIL FROM:<a@x>", "RCPT TO:<b@y>",
                                        "DATA", "m", ".") + connect(1) + handshake(False) +
                    connect(1) + connect(2) + lines("NOOP") + advance(21) + connect(2) +
                    handshake() + lines("QUIT") + connect(0) + lines("QUIT"),
    "auth_over_tls": settings() + tls("starttls") + auth("tls", required=True) +
                     lines("EHLO x", "AUTH PLAIN " + b64("\0bob\0secret"), "MAIL FROM:<a@x>",
                           "STARTTLS") + handshake() +
                     lines("EHLO x", "MAIL FROM:<a@x>", "AUTH PLAIN " + b64("\0bob\0secret"),
                           "AUTH LOGIN", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "hi", ".",
                           "QUIT"),
    "auth_in_clear": settings() + tls("none") + auth("clear") +
                     lines("EHLO x", "AUTH LOGIN", b64("bob"), b64("secret"), "MAIL FROM:<a@x>",
                           "RCPT TO:<b@y>", "DATA", "hi", ".") + SPLIT +
                     lines("AUTH PLAIN") + SPLIT + b"AGJv" + SPLIT + b"YgBzZWNyZXQ=\r\n",
    "auth_refusals": settings(timeout=3) + tls("none") + auth("clear") +
                     lines("HELO x", "AUTH PLAIN", "EHLO x", "AUTH", "AUTH CRAM-MD5",
                           "AUTH PLAIN a b", "AUTH PLAIN =", "AUTH PLAIN " + b64("bob\0secret"),
                           "AUTH LOGIN", "*", "AUTH PLAIN", "Ym9 i", "AUTH LOGIN", "",
                           "AUTH LOGIN " + b64("bob"), "", "MAIL FROM:<a@x>", "AUTH PLAIN",
                           "RSET", "AUTH PLAIN " + b64("\0bob\0guess"), "NOOP") + advance(2) +
                     lines("AUTH LOGIN", b64("bob"), b64("guess")) + advance(1) +
                     lines("NOOP") + advance(1) + lines("AUTH PLAIN " + b64("\0eve\0no")) +
                     lines("NOOP") + advance(2) + connect(1) +
                     lines("EHLO y", "AUTH PLAIN " + b64("\0bob\0guess")) + advance(1) +
                     HANG_UP + connect(0) + lines("QUIT"),
    "auth_late": settings() + tls("none") + auth("clear", required=True) +
                 lines("EHLO x", "AUTH PLAIN " + b64("\0late\0secret"), "MAIL FROM:<a@x>",
                       "RCPT TO:<b@y>", "DATA", "held", ".") + connect(1) +
                 lines("EHLO y", "AUTH LOGIN " + b64("drop"), b64("secret"),
                       "AUTH LOGIN " + b64("late"), b64("guess"), "NOOP") + connect(0) +
                 lines("NOOP") + answer() + connect(1) + advance(2) +
                 lines("AUTH PLAIN " + b64("\0late\0secret")) + advance(20) +
                 lines("MAIL FROM:<c@x>", "AUTH PLAIN " + b64("\0late\0guess")) + answer() +
                 advance(2) + lines("AUTH PLAIN " + b64("\0late\0x")) + HANG_UP + answer() +
                 connect(0) + lines("QUIT"),
    "proxy_v1": settings(max_connection=2) + tls("none", "v1") +
                lines("EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "m", ".") +
                connect(1) + lines("HELO y", "QUIT") + connect(2) + connect(1) + lines("NOOP") +
                advance(21) + connect(2) + lines("QUIT"),
    "proxy_v2_spool": settings(spool=True) + tls("starttls", "v2") +
                      lines("EHLO x", "STARTTLS") + handshake() +
                      lines("EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "m", ".") +
                      server(True) + connect(1) + lines("QUIT"),
    "proxy_local_implicit": settings(timeout=2) + tls("implicit", "local") + handshake() +
                            lines("HELO check", "QUIT") + connect(1) + advance(3) + connect(1) +
                            handshake(False) + connect(2) + handshake() + lines("NOOP"),
    "stages_recipients": settings(stages=True) +
                         lines("EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<nobody@y>", "RCPT TO:<b@y>",
                               "RCPT TO:<Nobody@y>", "RCPT TO:<nobody2@y>", "DATA", "hi", ".",
                               "MAIL FROM:<a@x>", "RCPT TO:<nobody@y>", "DATA", "RSET",
                               "HELO x", "MAIL FROM:<a@x>", "RCPT TO:<nobody@y>", "DATA",
                               "HELO x", "MAIL FROM:<c@x>", "DATA", "to the last", ".",
                               "RCPT TO:<nobody@y>", "RSET", "DATA", "again", ".", "QUIT"),
    "stages_messages": settings(timeout=2, stages=True) +
                       lines("EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "hold this",
                             ".", "NOOP") + answer() +
                       lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "RCPT TO:<c@y>", "DATA",
                             "hold spam", ".") + answer() +
                       lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "hold on", ".", "NOOP") +
                       advance(5) + answer() +
                       lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "spam", ".", "QUIT") +
                       connect(1) + lines("HELO y", "MAIL FROM:<a@x>", "RCPT TO:<c@y>", "DATA",
                                          "hold", ".") + connect(2) +
                       lines("HELO z", "MAIL FROM:<a@x>", "RCPT TO:<d@y>", "DATA", "m", ".") +
                       connect(1) + HANG_UP + answer() + connect(2) + lines("QUIT"),
    "bdat_chunks": lines("EHLO x", "MAIL FROM:<a@x> BODY=BINARYMIME", "RCPT TO:<b@y>",
                         "BDAT 7") + b"a\r\n.\r\nb" + SPLIT + b"BDAT 0\r\nBDAT 05 last\r\nc\nd\re" +
                   lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "BDAT 3") + b"x\r\n" + SPLIT +
                   b"BDAT 0 LAST\r\n" + lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "BDAT 4") +
                   b"part" + lines("RSET", "BDAT 2 LAST") + b"zz" + lines("QUIT"),
    "bdat_refusals": lines("HELO x", "BDAT 4", "EHLO x", "BDAT 6") + b"NOOP\r\n" +
                     lines("MAIL FROM:<a@x>", "BDAT 6 LAST") + b"QUIT\r\n" +
                     lines("RCPT TO:<b@y>", "BDAT 6 MORE") + b"RSET\r\n" +
                     lines("BDAT 10 LAST") + b"DATA\r\nQUIT" +
                     lines("MAIL FROM:<a@x>", "RCPT TO:<b@y>", "BDAT 2") + b"ab" +
                     lines("DATA", "BDAT 67108863", "NOOP") + connect(1) +
                     lines("EHLO y", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "BDAT 1x", "NOOP"),
    "bdat_then_data": settings(spool=True) +
                      lines("EHLO x", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "BDAT 3") + b"one" +
                      lines("DATA", "BDAT 18446744073709551615") + b"\r\n" +
                      lines("BDAT 0 LAST", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "BDAT 1") + b"x" +
                      files(5) + lines("BDAT 1 LAST") + b"y" + files(0) +
                      lines("EHLO x", "MAIL FROM:<a@x> BODY=BINARYMIME", "RCPT TO:<b@y>", "DATA",
                            "BDAT 18446744073709551616"),
    "auth_long_response": settings() + tls("none") + auth("clear") +
                          lines("EHLO x", "AUTH PLAIN") + repeat(192, "A") + b"\r\n" +
                          lines("AUTH PLAIN") + repeat(100, "Q") + SPLIT + repeat(92, "Q") +
                          b"\r\n" + lines("AUTH PLAIN") + repeat(192, "A") + b"AAAA\r\n" +
                          b"AUTH PLAIN " + repeat(64, "A") + b"\r\n" + lines("NOOP"),
}

if __name__ == "__main__":
    folder = os.path.join(HERE, "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in CORPUS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(CORPUS)} inputs to {folder}")
