"""An example test of a Python host's handlers, under pytest: smtpserver.testing.Controller runs
the server on a thread of its own, on a port of the system's choice, and smtplib sends to it.

    SMTPSERVER_LIBRARY=path/to/libsmtpserver.so.1 python3 -m pytest test_python_host.py

(without SMTPSERVER_LIBRARY, the installed libsmtpserver1's library). The Recipient handler
refuses recipients outside @example.com at RCPT; the message goes to the others.
"""
import smtplib

import pytest

import smtpserver
from smtpserver.testing import Controller

USERS = {"bob": "correct horse"}


class Handler:
    """Logins of USERS are accepted; a message is taken only from a session that logged in."""

    def __init__(self):
        self.logins = []
        self.messages = []

    async def Login(self, login):
        self.logins.append((login.user, login.mechanism))
        return USERS.get(login.user) == login.password

    def Recipient(self, request):
        if not request.path.lower().endswith("@example.com"):
            return "550 No such user here"
        return None

    def Message(self, envelope):
        self.messages.append((envelope.user, envelope.sender_path,
                              [path for _, path in envelope.recipients], envelope.body))
        return None if envelope.user else "550 Log in first"


@pytest.fixture
def handler():
    return Handler()


@pytest.fixture
def server(handler):
    # AUTH in clear: on loopback, for the test only.
    auth = smtpserver.AuthSettings(offered=True, allowed_in_clear=True)
    with Controller(handler, auth=auth) as controller:
        yield controller


def test_a_login_the_handler_accepts_sends_mail(server, handler):
    with smtplib.SMTP(server.hostname, server.port, timeout=30) as client:
        client.login("bob", "correct horse")
        client.sendmail("a@example.com", ["b@example.com"], b"Subject: hi\r\n\r\nhello\r\n")
    assert handler.logins == [("bob", "PLAIN")]
    assert handler.messages == [("bob", "a@example.com", ["b@example.com"],
                                 b"Subject: hi\r\n\r\nhello")]


def test_a_login_the_handler_refuses_gets_535_and_its_message_550(server, handler):
    with smtplib.SMTP(server.hostname, server.port, timeout=30) as client:
        client.ehlo()
        client.user, client.password = "bob", "wrong"
        with pytest.raises(smtplib.SMTPAuthenticationError) as refused:
            client.auth("PLAIN", client.auth_plain)
        assert refused.value.smtp_code == 535
        with pytest.raises(smtplib.SMTPDataError) as not_taken:
            client.sendmail("a@example.com", ["b@example.com"], b"hello\r\n")
        assert not_taken.value.smtp_code == 550
    assert handler.logins == [("bob", "PLAIN")]
    assert handler.messages == [("", "a@example.com", ["b@example.com"], b"hello")]


def test_a_recipient_outside_example_com_is_refused_at_rcpt_and_the_others_get_it(server, handler):
    with smtplib.SMTP(server.hostname, server.port, timeout=30) as client:
        client.login("bob", "correct horse")
        refused = client.sendmail("a@example.com", ["eve@other.test", "b@example.com"],
                                  b"Subject: hi\r\n\r\nhello\r\n")
    assert refused == {"eve@other.test": (550, b"No such user here")}
    assert handler.messages == [("bob", "a@example.com", ["b@example.com"],
                                 b"Subject: hi\r\n\r\nhello")]
